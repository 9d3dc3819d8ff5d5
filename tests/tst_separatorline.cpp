// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Separator lines built from the header forms real mail carries: the sender
// is the first usable From address, the date the Date header in UTC, and
// whatever the headers hold the result is one separator line.

#include "separator.h"
#include "separatorline.h"

#include <QDateTime>
#include <QTest>

using namespace Morvane;

namespace {

// Builds header blocks row by row, passes each to Morvane::makeSeparatorLine() and takes the
// returned line apart into sender and date. A row names the content, the sender expected and the
// date expected; an empty date switches the check from an exact text to a window around the call.
// Rows without a usable sender expect this constant, and a test of its own checks the form of that
// address.
const QByteArray placeholder(placeholderSender);

// Percent-encodes whatever is neither unreserved nor in the list, so a stray CR or LF shows as %0D
// or %0A in a failure message instead of breaking it up. A percent sign becomes %25, which keeps
// the text unambiguous.
QByteArray printable(const QByteArray &bytes)
{
    return bytes.toPercentEncoding(" :>,.@-<\"()");
}

} // namespace

class TestSeparatorLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void placeholderIsReservedAndUsable();
    void makeSeparatorLine_data();
    void makeSeparatorLine();
};

void TestSeparatorLine::placeholderIsReservedAndUsable()
{
    // The top-level domain .invalid is reserved and never registered, so the address cannot belong
    // to a real mailbox.
    QVERIFY2(placeholder.endsWith(".invalid"), "the placeholder's domain is not reserved");
    // Spaces divide the separator line into its parts, so one inside the sender would shift where
    // the date begins.
    QVERIFY2(!placeholder.contains(' ') && placeholder.contains('@'),
             "the placeholder is not a bare address: " + placeholder);
}

void TestSeparatorLine::makeSeparatorLine_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("sender");
    // Empty: the line must carry the time of the call.
    QTest::addColumn<QByteArray>("date");

    const QByteArray date("Date: Thu, 01 Feb 2024 11:20:30 +0100\n");
    // The same instant as the header above: 11:20:30 at +0100 is 10:20:30 in UTC.
    const QByteArray utc("Thu Feb 01 10:20:30 2024");
    // The leading LF follows the LF that ends the last header, which makes the empty line that
    // closes the header block.
    const QByteArray body("\nbody\n");

    QTest::newRow("offset-date-converted-to-utc")
        << QByteArray("From: A <a@example.org>\n" + date + body) << QByteArray("a@example.org")
        << utc;
    QTest::newRow("bare-address") << QByteArray("From: a@example.org\n" + date + body)
                                  << QByteArray("a@example.org") << utc;
    QTest::newRow("two-senders-first-counts")
        << QByteArray("From: First <first@example.org>, second@example.net\n" + date + body)
        << QByteArray("first@example.org") << utc;
    QTest::newRow("no-from-header")
        << QByteArray("Subject: x\n" + date + body) << placeholder << utc;
    QTest::newRow("from-without-address")
        << QByteArray("From: undisclosed-recipients:;\n" + date + body) << placeholder << utc;
    QTest::newRow("empty-from") << QByteArray("From:\n" + date + body) << placeholder << utc;
    // A quoted local part may hold a space, but written out it would split the sender in two, so
    // the placeholder is expected although an address is there.
    QTest::newRow("space-in-quoted-local-part")
        << QByteArray("From: \"a b\"@example.org\n" + date + body) << placeholder << utc;
    QTest::newRow("tab-in-quoted-local-part")
        << QByteArray("From: Tab <\"a\tb\"@example.org>\n" + date + body) << placeholder << utc;
    QTest::newRow("cr-in-quoted-local-part")
        << QByteArray("From: \"a\rz\"@example.org\n" + date + body) << placeholder << utc;
    // The letter after the escape must not be a hex digit: \x takes in all that follow, so a b in
    // place of the z would give the one byte 0x1b.
    QTest::newRow("control-byte-in-quoted-local-part")
        << QByteArray("From: \"a\x01z\"@example.org\n" + date + body) << placeholder << utc;
    QTest::newRow("del-in-quoted-local-part")
        << QByteArray("From: \"a\x7fz\"@example.org\n" + date + body) << placeholder << utc;
    // Decoded, =20 would put a space into the address. Taken as raw bytes it holds none and can
    // stand in the line.
    QTest::newRow("encoded-word-in-address-kept-raw")
        << QByteArray("From: X <=?UTF-8?Q?a=20b?=@example.org>\n" + date + body)
        << QByteArray("=?UTF-8?Q?a=20b?=@example.org") << utc;
    QTest::newRow("encoded-display-name-keeps-address")
        << QByteArray("From: =?UTF-8?B?w6lsw6hu?= <elen@example.org>\n" + date + body)
        << QByteArray("elen@example.org") << utc;
    QTest::newRow("folded-from") << QByteArray("From: Alice Example\n <alice@example.org>\n" +
                                               date + body)
                                 << QByteArray("alice@example.org") << utc;
    // The empty line comes right after Date, so the only From of this content lies in the body.
    QTest::newRow("from-in-body-ignored")
        << QByteArray(date + "\nFrom: body@example.org\n") << placeholder << utc;
    QTest::newRow("crlf-header-block")
        << QByteArray(
               "From: a@example.org\r\nDate: Thu, 01 Feb 2024 11:20:30 +0100\r\n\r\nbody\r\n")
        << QByteArray("a@example.org") << utc;
    QTest::newRow("header-block-without-body")
        << QByteArray("From: a@example.org\n" + date) << QByteArray("a@example.org") << utc;
    // EST is five hours behind UTC, so 05:20:30 gives 10:20:30; PDT in the next row is seven
    // behind, and 03:20:30 gives the same.
    QTest::newRow("zone-est") << QByteArray("From: a@x.org\nDate: Thu, 01 Feb 2024 05:20:30 EST\n")
                              << QByteArray("a@x.org") << utc;
    QTest::newRow("zone-pdt") << QByteArray("From: a@x.org\nDate: Thu, 01 Feb 2024 03:20:30 PDT\n")
                              << QByteArray("a@x.org") << utc;
    QTest::newRow("zone-gmt") << QByteArray("From: a@x.org\nDate: Thu, 01 Feb 2024 10:20:30 GMT\n")
                              << QByteArray("a@x.org") << utc;
    // 00:30 at +0100 is 23:30 UTC of the day before, so the weekday and the day of the month must
    // change along with the hour.
    QTest::newRow("conversion-crosses-midnight")
        << QByteArray("From: a@x.org\nDate: Fri, 02 Feb 2024 00:30:00 +0100\n")
        << QByteArray("a@x.org") << QByteArray("Thu Feb 01 23:30:00 2024");
    QTest::newRow("day-below-ten-has-two-digits")
        << QByteArray("From: a@x.org\nDate: Mon, 5 Feb 2024 09:08:07 +0000\n")
        << QByteArray("a@x.org") << QByteArray("Mon Feb 05 09:08:07 2024");
    QTest::newRow("no-date-header") << QByteArray("From: a@x.org\nSubject: x\n" + body)
                                    << QByteArray("a@x.org") << QByteArray();
    // A Date that cannot be parsed counts like a missing one: the row expects the time of the
    // call.
    QTest::newRow("broken-date") << QByteArray("From: a@x.org\nDate: sometime last week\n" + body)
                                 << QByteArray("a@x.org") << QByteArray();
    QTest::newRow("empty-content") << QByteArray() << placeholder << QByteArray();
}

void TestSeparatorLine::makeSeparatorLine()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, sender);
    QFETCH(QByteArray, date);

    const QDateTime before = QDateTime::currentDateTimeUtc();
    // The qualification is needed: inside this class the bare name finds the test slot, which
    // takes no argument.
    const QByteArray line = Morvane::makeSeparatorLine(content);
    const QDateTime after = QDateTime::currentDateTimeUtc();

    QVERIFY2(isSeparatorLine(line), "not a separator line: " + printable(line));
    QVERIFY2(line.endsWith('\n') && line.count('\n') == 1,
             "not exactly one LF, at the end: " + printable(line));
    // The space after the sender is part of the match; without it a longer address that merely
    // begins with the expected one would pass.
    const QByteArray head = "From " + sender + ' ';
    QVERIFY2(line.startsWith(head), "expected the sender " + sender + " in " + printable(line));
    // Removing the head and the final LF leaves the date alone.
    const QByteArray written = line.mid(head.size()).chopped(1);
    if (!date.isEmpty()) {
        QVERIFY2(written == date, "date " + written + ", expected " + date);
        return;
    }
    QDateTime when = QDateTime::fromString(QString::fromLatin1(written),
                                           QStringLiteral("ddd MMM dd HH:mm:ss yyyy"));
    QVERIFY2(when.isValid(), "the date does not parse back: " + written);
    // The text names no zone, so the parsed value counts as local time. This relabels the same
    // clock reading as UTC without converting it; otherwise the comparison would be off by the
    // local offset.
    when.setTimeSpec(Qt::UTC);
    // The line holds whole seconds.
    QVERIFY2(when >= before.addSecs(-1) && when <= after.addSecs(1),
             "date " + written + " is not the time of the call, " +
                 before.toString(Qt::ISODate).toLatin1());
}

QTEST_GUILESS_MAIN(TestSeparatorLine)
#include "tst_separatorline.moc"
