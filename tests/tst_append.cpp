// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Appending: where an appended message lands, the layout it is stored in, the
// separator line made for it, and that its bytes come back unchanged.

#include <morvane/mbox.h>

#include "separator.h"
#include "separatorline.h"
#include "testutil.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

namespace {

// Contents whose lines look like separators or like quoted ones: each must
// read back as it went in, and none may split its message in two.
const QList<std::pair<const char *, QByteArray>> trickyContents = {
    {"plain-with-lf", "Subject: a\n\nbody\n"},
    {"plain-without-lf", "Subject: a\n\nbody"},
    {"begins-with-from", "From a 10:00\nSubject: a\n\nbody\n"},
    {"begins-with-quoted-from", ">From a 10:00\nSubject: a\n\nx\n"},
    {"from-line-in-body", "Subject: a\n\nhi\nFrom x 10:00\nbye\n"},
    {"quoted-from-in-body", "Subject: a\n\n>From y\n>>From z 10:00\n"},
    {"gt-line-before-from", "Subject: a\n\na\n>\nFrom b 10:00\n>>\n>From c\n"},
    {"last-line-from-without-lf", "Subject: a\n\nx\nFrom "},
    {"last-line-quoted-from-without-lf", "Subject: a\n\nx\n>From 10:00"},
    {"empty-lines-then-from", "Subject: a\n\n\n\nFrom x 10:00\n\n"},
};

} // namespace

// The tests work on real files: most set up a MailboxDir, load an MBox on it, append, and compare
// both the returned entry and the bytes read back. Functions ending in _data supply the rows for
// the test of the same name, whose QFETCH types and names must match their columns.
class TestAppend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void firstOffset_data();
    void firstOffset();
    void secondOffset_data();
    void secondOffset();
    void emptyMessageIgnored();
    void roundTrip_data();
    void roundTrip();
    void roundTripMailbox();
    void separatorLine_data();
    void separatorLine();
    void separatorLineWithoutDate();
    void envelopeSeparatorLine_data();
    void envelopeSeparatorLine();
    void appendOnlyWritesWhatAFullLoadWrites_data();
    void appendOnlyWritesWhatAFullLoadWrites();
    void appendOnlyKnowsNoFileMessages();
};

void TestAppend::initTestCase()
{
    // emptyMessageIgnored() compares the library's debug output, which LogCapture would not see
    // with the category off.
    enableDebugLog();
}

void TestAppend::firstOffset_data()
{
    QTest::addColumn<bool>("createFile");
    QTest::addColumn<QByteArray>("existing");
    // What goes in front of the new separator line: exactly one empty line
    // between the file's last message and the new one, none in an empty file.
    QTest::addColumn<QByteArray>("lead");

    // The two rows differ in whether the file exists when load() runs; a path without a file has
    // to load like an empty mailbox.
    QTest::newRow("new-file") << false << QByteArray() << QByteArray();
    QTest::newRow("empty-file") << true << QByteArray() << QByteArray();
    // separator1 is 48 bytes long, so this file has 53 bytes and needs no lead. The next two have
    // 52 and 51 and need one and two LFs, so the new separator line starts at offset 53 in all
    // three.
    QTest::newRow("file-ending-in-empty-line") << true << separator1 + "abc\n\n" << QByteArray();
    QTest::newRow("file-ending-in-lf") << true << separator1 + "abc\n" << QByteArray("\n");
    QTest::newRow("file-without-final-lf") << true << separator1 + "abc" << QByteArray("\n\n");
}

// Checks the promised position before saving and the actual bytes after it. The separator line
// holds a time that the test does not know, so it is cut from the file by the entry's offset and
// size, checked for its form, and then used to build the expected file.
void TestAppend::firstOffset()
{
    QFETCH(bool, createFile);
    QFETCH(QByteArray, existing);
    QFETCH(QByteArray, lead);

    MailboxDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path();
    // Left out for the new-file row, so that load() meets a path that does not exist yet.
    if (createFile)
        QVERIFY(dir.write(existing));
    MBox mbox;
    QVERIFY(mbox.load(path));

    const QByteArray content = "Subject: first\n\nbody\n";
    const MBoxEntry entry = mbox.appendMessage(makeMessage(content));
    const quint64 n = quint64(existing.size());
    const quint64 expectedOffset = n + quint64(lead.size());
    QVERIFY2(entry.messageOffset() == expectedOffset,
             qPrintable(u"first append at "_s + QString::number(entry.messageOffset()) +
                        u", expected "_s + QString::number(expectedOffset)));
    // The size covers the content alone, neither the separator line nor the empty line behind it.
    QCOMPARE(entry.messageSize(), quint64(content.size()));
    QVERIFY(mbox.entries().endsWith(entry));

    // Stored as: the lead, separator line, content, empty line.
    QVERIFY(mbox.save());
    const QByteArray file = readFile(path);
    const QByteArray separator =
        file.mid(qsizetype(expectedOffset), qsizetype(entry.separatorSize()));
    QVERIFY2(isSeparatorLine(separator) && separator.endsWith('\n'),
             qPrintable(u"no separator line at the entry's offset: "_s + show(separator)));
    // Compares the whole file, so that a changed byte in the existing part or an extra one at the
    // end also fails the test.
    const QByteArray expectedFile = existing + lead + separator + content + '\n';
    QVERIFY2(file == expectedFile, qPrintable(u"file holds "_s + show(file)));
}

void TestAppend::secondOffset_data()
{
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<QByteArray>("firstContent");

    QTest::newRow("empty-file-content-with-lf") << QByteArray() << QByteArray("S: a\n\nx\n");
    QTest::newRow("empty-file-content-without-lf") << QByteArray() << QByteArray("S: a\n\nx");
    QTest::newRow("file-content-with-lf") << separator1 + "abc\n" << QByteArray("S: a\n\nx\n");
    QTest::newRow("file-content-without-lf") << separator1 + "abc\n" << QByteArray("S: a\n\nx");
}

// The second offset has to follow from the first entry while both are still pending. After save()
// and load() the entries returned earlier must still find their messages.
void TestAppend::secondOffset()
{
    QFETCH(QByteArray, existing);
    QFETCH(QByteArray, firstContent);

    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(existing));
    MBox mbox;
    QVERIFY(mbox.load(path));

    const MBoxEntry first = mbox.appendMessage(makeMessage(firstContent));
    const MBoxEntry second = mbox.appendMessage(makeMessage("S: b\n\ny\n"));
    // "S: a\n\nx\n" is 8 bytes and needs one LF for the empty line; "S: a\n\nx" is 7 and needs
    // two, one to end its last line and one for the empty line. Either way the second separator
    // line starts 9 bytes after the first content begins.
    const quint64 emptyLine = firstContent.endsWith('\n') ? 1 : 2;
    QCOMPARE(second.messageOffset(),
             first.messageOffset() + first.separatorSize() + first.messageSize() + emptyLine);
    // The second message has to be the last entry, so its index plus one is the count.
    QCOMPARE(mbox.entries().size(), mbox.entries().indexOf(second) + 1);

    QVERIFY(mbox.save());
    QVERIFY(mbox.load(path));
    // Entries have to compare equal although a loaded one may be a byte shorter, as roundTrip()
    // shows, so this checks where the messages are and not how long.
    QVERIFY2(mbox.entries().contains(first) && mbox.entries().contains(second),
             "after save and load the appended messages are not at their offsets");
    QCOMPARE(mbox.readRawMessage(second), QByteArray("S: b\n\ny\n"));
}

void TestAppend::emptyMessageIgnored()
{
    MailboxDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path();
    MBox mbox;
    QVERIFY(mbox.load(path));

    // Created after load(), so that messages logged while loading are not among those compared
    // below.
    LogCapture log;
    const MBoxEntry entry = mbox.appendMessage(std::make_shared<Parvex::Message>());
    QVERIFY2(!entry.isValid(), "a message without content gave a valid entry");
    QVERIFY(mbox.entries().isEmpty());
    const QString expected =
        u"Message added to folder ` \""_s + path + u"\" ' contains no data. Ignoring it."_s;
    // Compares the whole list: a second message fails the test just as a missing one does.
    QVERIFY2(log.lines() == QStringList{expected},
             qPrintable(u"debug messages: "_s + log.joined()));

    // Nothing went to the pending data: the next message is the file's first.
    const MBoxEntry next = mbox.appendMessage(makeMessage("S: a\n\nx\n"));
    // Offset 0 shows that the ignored message left neither a separator line nor an empty line
    // behind.
    QCOMPARE(next.messageOffset(), quint64(0));
    QVERIFY(mbox.save());
    QVERIFY(readFile(path).startsWith("From "));
}

void TestAppend::roundTrip_data()
{
    QTest::addColumn<QByteArray>("content");
    for (const auto &[name, content] : trickyContents)
        QTest::newRow(name) << content;
}

// Reads the same message three ways: from the pending data, from the saved file, and through the
// new index. "Subject: a\n\nbody\n" counts 17 bytes as appended and 16 once loaded; without its
// final LF it counts 16 both times, yet reads back with the LF.
void TestAppend::roundTrip()
{
    QFETCH(QByteArray, content);

    MailboxDir dir;
    const QString path = dir.path();
    // Starts from a file with one message, so that the appended one is the second entry and has a
    // neighbour in front of it.
    QVERIFY(dir.write(separator1 + "abc\n"));
    MBox mbox;
    QVERIFY(mbox.load(path));

    const MBoxEntry appended = mbox.appendMessage(makeMessage(content));
    QVERIFY(appended.isValid());
    // The layout adds one LF to content that does not end in one.
    const QByteArray expected = content.endsWith('\n') ? content : content + '\n';
    // Read before save(), so this comes from the pending data and shows that quoting is undone
    // there too.
    const QByteArray before = mbox.readRawMessage(appended);
    QVERIFY2(before == expected, qPrintable(u"before save: "_s + show(before)));

    QVERIFY(mbox.save());
    QVERIFY(mbox.load(path));
    const QList<MBoxEntry> entries = mbox.entries();
    // A third entry would mean that a body line starting with "From " was taken for a separator
    // line.
    QVERIFY2(entries.size() == 2, qPrintable(u"the file now holds "_s +
                                             QString::number(entries.size()) + u" entries"_s));
    const MBoxEntry loaded = entries.at(1);
    QCOMPARE(loaded.messageOffset(), appended.messageOffset());
    QCOMPARE(loaded.separatorSize(), appended.separatorSize());
    const QByteArray after = mbox.readRawMessage(loaded);
    QVERIFY2(after == expected, qPrintable(u"after save and load: "_s + show(after)));
    // Loading takes off the LF of the last line as well as the empty line.
    QCOMPARE(appended.messageSize() - loaded.messageSize(),
             quint64(content.endsWith('\n') ? 1 : 0));
}

// Puts all the contents into one mailbox, where a fault at the end of one message would show in
// the next. A separate MBox reads the result, so nothing kept in memory by the first can hide what
// is on disk.
void TestAppend::roundTripMailbox()
{
    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(separator1 + "abc\n\n"));
    MBox mbox;
    QVERIFY(mbox.load(path));
    // Nothing is saved in between, so all the messages are pending together and each offset builds
    // on the ones before.
    for (const auto &[name, content] : trickyContents)
        QVERIFY2(mbox.appendMessage(makeMessage(content)).isValid(), name);
    QVERIFY(mbox.save());

    MBox reloaded;
    QVERIFY(reloaded.load(path));
    const QList<MBoxEntry> entries = reloaded.entries();
    // The ten contents and the message already there make 11 entries; a split message would raise
    // the count and a swallowed separator line would lower it.
    QVERIFY2(entries.size() == trickyContents.size() + 1,
             qPrintable(u"the saved mailbox holds "_s + QString::number(entries.size()) +
                        u" entries instead of "_s + QString::number(trickyContents.size() + 1)));
    // The old last message keeps its bytes.
    QCOMPARE(reloaded.readRawMessage(entries.at(0)), QByteArray("abc\n"));
    // Entry 0 is the old message, so content i is found at entry i + 1.
    for (qsizetype i = 0; i < trickyContents.size(); ++i) {
        const auto &[name, content] = trickyContents.at(i);
        const QByteArray expected = content.endsWith('\n') ? content : content + '\n';
        const QByteArray got = reloaded.readRawMessage(entries.at(i + 1));
        QVERIFY2(got == expected,
                 qPrintable(QLatin1StringView(name) + u" read back as "_s + show(got)));
    }
}

void TestAppend::separatorLine_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("expected");

    // 11:20:30 at +0100 is 10:20:30 in UTC, the time expected in the rows that use this date.
    const QByteArray date = "Date: Thu, 01 Feb 2024 11:20:30 +0100\n";
    const QByteArray placeholder = QByteArray("From ") + placeholderSender;
    QTest::newRow("address-and-date-in-utc") << "From: Alice <alice@example.org>\n" + date
                                             << QByteArray("From alice@example.org Thu Feb 01 "
                                                           "10:20:30 2024\n");
    QTest::newRow("bare-address") << "From: alice@example.org\n" + date
                                  << QByteArray(
                                         "From alice@example.org Thu Feb 01 10:20:30 2024\n");
    QTest::newRow("first-of-two-addresses")
        << "From: a@example.org, b@example.net\n" + date
        << QByteArray("From a@example.org Thu Feb 01 10:20:30 2024\n");
    QTest::newRow("no-from-header")
        << "Subject: x\n" + date << placeholder + " Thu Feb 01 10:20:30 2024\n";
    QTest::newRow("empty-from-header")
        << "From: \n" + date << placeholder + " Thu Feb 01 10:20:30 2024\n";
    // The quoted local part is a legal address, but its space would split the sender in the
    // separator line, so the placeholder is expected.
    QTest::newRow("address-with-space")
        << "From: \"a b\"@example.org\n" + date << placeholder + " Thu Feb 01 10:20:30 2024\n";
    // 23:30 on 5 March at -0200 is 01:30 on 6 March in UTC: the weekday moves from Tue to Wed with
    // the date, and the day is padded to "06".
    QTest::newRow("day-with-two-digits")
        << QByteArray("From: a@example.org\nDate: Tue, 5 Mar 2024 23:30:00 -0200\n")
        << QByteArray("From a@example.org Wed Mar 06 01:30:00 2024\n");
    // The headers end in CRLF, yet the separator line must end in a bare LF.
    QTest::newRow("crlf-headers")
        << QByteArray("From: a@example.org\r\nDate: Thu, 01 Feb 2024 11:20:30 +0100\r\n")
        << QByteArray("From a@example.org Thu Feb 01 10:20:30 2024\n");
    // The address stands on the continuation line, so it is found only if the field is unfolded.
    QTest::newRow("folded-from-header") << "From: Alice\n <alice@example.org>\n" + date
                                        << QByteArray("From alice@example.org Thu Feb 01 "
                                                      "10:20:30 2024\n");
}

void TestAppend::separatorLine()
{
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, expected);

    MailboxDir dir;
    QVERIFY(dir.isValid());
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    // The empty line and the body take the line end of the headers, so that the message does not
    // mix the two kinds.
    const QByteArray lineEnd = headers.contains('\r') ? "\r\n" : "\n";
    const MBoxEntry entry = mbox.appendMessage(makeMessage(headers + lineEnd + "body" + lineEnd));
    QVERIFY(entry.isValid());

    // The header block of an entry begins with its separator line, so the line can be checked
    // without saving.
    const QByteArray got = mbox.readMessageHeaders(entry);
    // Keeps the LF, which separatorSize() counts too. Without an LF indexOf() gives -1 and the
    // line becomes empty, which fails the comparison.
    const QByteArray line = got.left(got.indexOf('\n') + 1);
    QVERIFY2(line == expected, qPrintable(u"separator line "_s + show(line)));
    QCOMPARE(entry.separatorSize(), quint64(expected.size()));
    QVERIFY(isSeparatorLine(line));
}

void TestAppend::envelopeSeparatorLine_data()
{
    QTest::addColumn<QByteArray>("sender");
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<QByteArray>("expected");

    // The envelope's date in another zone: the line is written in UTC.
    const QDateTime date(QDate(2023, 12, 24), QTime(18, 5, 9), QTimeZone(3600));
    // The expected lines are put together from halves: the sender and date of the message's own
    // headers, and the envelope's date, where 18:05:09 at one hour east of UTC becomes 17:05:09.
    const QByteArray headerSender = "From alice@example.org ";
    const QByteArray headerDate = "Thu Feb 01 10:20:30 2024\n";
    const QByteArray envelopeDate = "Sun Dec 24 17:05:09 2023\n";
    QTest::newRow("sender-and-date") << QByteArray("bounce@lists.example.net") << date
                                     << "From bounce@lists.example.net " + envelopeDate;
    // From here to the line-end row the sender cannot be used and the From header steps in, while
    // the envelope's date is still taken.
    QTest::newRow("empty-sender") << QByteArray() << date << headerSender + envelopeDate;
    QTest::newRow("sender-with-space")
        << QByteArray("bounce @example.net") << date << headerSender + envelopeDate;
    QTest::newRow("sender-with-tab")
        << QByteArray("bounce\t@example.net") << date << headerSender + envelopeDate;
    QTest::newRow("sender-with-control-byte")
        << QByteArray("bounce\x01@example.net") << date << headerSender + envelopeDate;
    // Written as it is, this sender would end the separator line early and leave its second half
    // as a header line of the message.
    QTest::newRow("sender-with-line-end")
        << QByteArray("bounce@example.net\nX-Injected: yes") << date << headerSender + envelopeDate;
    QTest::newRow("invalid-date") << QByteArray("bounce@lists.example.net") << QDateTime()
                                  << "From bounce@lists.example.net " + headerDate;
    // Neither part can be used, "a b" because of its space, so both halves come from the headers.
    QTest::newRow("neither") << QByteArray("a b") << QDateTime() << headerSender + headerDate;
}

// What a delivering program recorded wins over the headers, part by part,
// when it can stand in a separator line.
void TestAppend::envelopeSeparatorLine()
{
    QFETCH(QByteArray, sender);
    QFETCH(QDateTime, date);
    QFETCH(QByteArray, expected);

    MailboxDir dir;
    QVERIFY(dir.isValid());
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    const QByteArray message = "From: Alice <alice@example.org>\n"
                               "Date: Thu, 01 Feb 2024 11:20:30 +0100\n\nbody\n";
    const MBoxEntry entry = mbox.appendMessage(makeMessage(message), sender, date);
    QVERIFY(entry.isValid());
    QVERIFY(mbox.save());

    // The line is taken from the saved file here, whereas separatorLine() reads it from the
    // pending message.
    const QByteArray file = readFile(dir.path());
    const QByteArray line = file.left(file.indexOf('\n') + 1);
    QVERIFY2(line == expected, qPrintable(u"separator line "_s + show(line)));
    QCOMPARE(entry.separatorSize(), quint64(expected.size()));
    // The entry was handed out before save() and still has to read the message afterwards. The
    // headers must come back unchanged, whatever sender and date the envelope gave.
    QCOMPARE(mbox.readRawMessage(entry), message);
    MBox reloaded;
    QVERIFY(reloaded.load(dir.path()));
    // A single entry shows that no sender in the rows added a line that passes for another
    // separator.
    QCOMPARE(reloaded.entries().size(), 1);
}

void TestAppend::separatorLineWithoutDate()
{
    MailboxDir dir;
    QVERIFY(dir.isValid());
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));

    // Whole seconds: the line carries no fraction.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-999);
    // The time in the line falls between the two clock readings once the cut fraction is allowed
    // for. If the first reading is 12:00:05.800, the line says 12:00:05, which is below the
    // reading but above `before` at 12:00:04.801.
    const MBoxEntry entry = mbox.appendMessage(makeMessage("From: a@example.org\n\nbody\n"));
    const QDateTime after = QDateTime::currentDateTimeUtc();
    const QByteArray headers = mbox.readMessageHeaders(entry);
    // Leaves off the LF, unlike the other tests, because the pattern and the date parser want the
    // bare text.
    const QByteArray line = headers.left(headers.indexOf('\n'));

    static const QRegularExpression layout(
        u"^From a@example\\.org ([A-Z][a-z]{2} [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4})$"_s);
    const auto match = layout.match(QString::fromLatin1(line));
    QVERIFY2(match.hasMatch(), qPrintable(u"separator line "_s + show(line)));
    QDateTime stamp = QLocale::c().toDateTime(match.captured(1), u"ddd MMM dd HH:mm:ss yyyy"_s);
    // toDateTime() reads the text as local time. This relabels the same clock digits as UTC
    // without shifting them, which the comparison needs wherever the local zone is not UTC.
    stamp.setTimeSpec(Qt::UTC);
    QVERIFY2(stamp >= before && stamp <= after,
             qPrintable(u"the line's time "_s + stamp.toString(Qt::ISODate) +
                        u" is not the time of the call"_s));
}

void TestAppend::appendOnlyWritesWhatAFullLoadWrites_data()
{
    QTest::addColumn<QByteArray>("file");
    // Bytes another program appends between load() and save().
    QTest::addColumn<QByteArray>("grown");

    const QByteArray one = separator1 + "abc\n";
    // The first four rows vary how the file ends, which decides how many LFs go before the first
    // new message. In the last two the file changes after load(), so an ending seen at that time
    // no longer holds.
    QTest::newRow("empty-file") << QByteArray() << QByteArray();
    QTest::newRow("ends-with-empty-line") << QByteArray(one + '\n') << QByteArray();
    QTest::newRow("ends-with-lf") << one << QByteArray();
    QTest::newRow("ends-without-lf") << one.chopped(1) << QByteArray();
    QTest::newRow("grown-behind-lf") << one << QByteArray("more\n");
    // The file ended in an empty line when loaded but ends in "x" when saved, so LFs are needed
    // that were not needed before.
    QTest::newRow("grown-without-lf") << QByteArray(one + '\n') << QByteArray(separator1 + "x");
}

// A mailbox loaded for appending only stores its messages as one loaded
// whole does, and its entries name them where they landed.
void TestAppend::appendOnlyWritesWhatAFullLoadWrites()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, grown);
    // Two mailboxes with equal content take the same steps and differ only in how they are loaded;
    // the one loaded whole provides the expected bytes.
    MailboxDir whole(u"whole"_s);
    MailboxDir appendOnly(u"append-only"_s);
    QVERIFY(whole.write(file));
    QVERIFY(appendOnly.write(file));
    MBox full;
    MBox delivering;
    QVERIFY(full.load(whole.path()));
    QVERIFY(delivering.load(appendOnly.path(), MBox::AppendOnly));
    // Nothing of the file is indexed in this mode, so later on entries() lists only what was
    // appended.
    QVERIFY(delivering.entries().isEmpty());
    // The first content has a body line starting with "From " and ends in an LF; the second lacks
    // its final LF. Between them they need both the quoting and the added line end.
    const QByteArray first = "From: a@example.org\nSubject: one\n\nFrom here\n";
    const QByteArray second = "From: b@example.org\nSubject: two\n\nsecond";
    for (const QByteArray &content : {first, second}) {
        QVERIFY(full.appendMessage(makeMessage(content)).isValid());
        QVERIFY(delivering.appendMessage(makeMessage(content)).isValid());
    }
    // Rewriting the file with its old bytes plus `grown` stands in for another program's append;
    // the bytes seen by load() stay where they were.
    QVERIFY(writeFile(whole.path(), file + grown));
    QVERIFY(writeFile(appendOnly.path(), file + grown));
    QVERIFY(full.save());
    QVERIFY(delivering.save());

    const QByteArray bytes = readFile(appendOnly.path());
    // show() encodes each byte sequence differently, so comparing the texts is as strict as
    // comparing the bytes, and a failure prints legibly.
    QCOMPARE(show(bytes), show(readFile(whole.path())));
    MBox reloaded;
    QVERIFY(reloaded.load(appendOnly.path()));
    // Fetched after save(), because bytes added to the file in the meantime move the place where
    // the messages land.
    const QList<MBoxEntry> entries = delivering.entries();
    QCOMPARE(entries.size(), 2);
    QVERIFY(reloaded.entries().size() >= 2);
    // A full load also lists the messages that were in the file already, so only the last two are
    // compared.
    const QList<MBoxEntry> last = reloaded.entries().mid(reloaded.entries().size() - 2);
    for (qsizetype i = 0; i < 2; ++i) {
        // Sizes are left out of the comparison: a loaded entry does not count the final LF, while
        // an appended one does if its content had it.
        QCOMPARE(entries.at(i).messageOffset(), last.at(i).messageOffset());
        QCOMPARE(delivering.readRawMessage(entries.at(i)), reloaded.readRawMessage(last.at(i)));
    }
}

// In this mode, calls that need the index of the file have to fail or return nothing, while
// pending messages stay readable.
void TestAppend::appendOnlyKnowsNoFileMessages()
{
    MailboxDir dir;
    const QByteArray file = separator1 + "abc\n\n" + separator1 + "def\n\n";
    QVERIFY(dir.write(file));
    MBox mbox;
    QVERIFY(mbox.load(dir.path(), MBox::AppendOnly));
    QVERIFY(!mbox.locked());
    QVERIFY(mbox.entries().isEmpty());
    // Offset 0 is where the file's first message really starts, so the empty result comes from the
    // mode and not from a wrong position.
    QVERIFY(mbox.readRawMessage(MBoxEntry(0)).isEmpty());
    QVERIFY(mbox.readMessageHeaders(MBoxEntry(0)).isEmpty());
    QVERIFY(!mbox.purge({MBoxEntry(0)}));
    QCOMPARE(mbox.refresh(), MBox::RefreshResult::Failed);
    // A pending message reads as always.
    const MBoxEntry added = mbox.appendMessage(makeMessage("Subject: new\n\nbody\n"));
    QCOMPARE(mbox.readRawMessage(added), QByteArray("Subject: new\n\nbody\n"));
    // The message was appended but not saved, so the file must still hold its old bytes.
    QCOMPARE(readFile(dir.path()), file);
    // A load without the option indexes the file again.
    QVERIFY(mbox.load(dir.path()));
    // Two entries, both from the file: the pending message that was never saved is gone after the
    // new load().
    QCOMPARE(mbox.entries().size(), 2);
    QCOMPARE(mbox.readRawMessage(mbox.entries().at(1)), QByteArray("def\n"));
}

// Runs the tests without a GUI application, so they need no display. The class is declared in a
// source file, which is why the moc output has to be included at the end.
QTEST_GUILESS_MAIN(TestAppend)
#include "tst_append.moc"
