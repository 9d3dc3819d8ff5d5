// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Tests of Parvex, the MIME component: bytes in and out unchanged, header
// block splitting, and the header questions the mailbox asks (sender, date,
// subject) on the forms real mail carries.

#include <parvex/message.h>

#include <QTest>
#include <QThread>
#include <QTimeZone>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// A message with the given header lines and a short body, parsed.
std::unique_ptr<Parvex::Message> parsedMessage(const QByteArray &header)
{
    // The header comes in without its last line end: of the two line feeds added here the first
    // ends the last field and the second is the empty line that separates the body. parse() has to
    // run before the message is handed out, as from() and the other getters find no field until
    // then.
    auto message = std::make_unique<Parvex::Message>();
    message->setContent(header + "\n\nbody\n");
    message->parse();
    return message;
}

// The offset counts seconds east of UTC, so zones to the west are negative: -0530 is -(5 * 3600 +
// 1800), which is -19800.
QDateTime offsetDateTime(int y, int mo, int d, int h, int mi, int s, int offsetSecs)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::OffsetFromUTC, offsetSecs);
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// is not a test itself: it fills the table for the slot of the same name, which then runs once for
// each row.
class TestParvex : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Keep this slot first. An earlier test that parsed a message would use up the one-time
    // initialisation on a single thread, and the race this test wants would no longer take place.
    void concurrentFirstUse();

    void encodedContentRoundTrip_data();
    void encodedContentRoundTrip();
    void encodedContentFromParts_data();
    void encodedContentFromParts();

    void crlfToLf_data();
    void crlfToLf();
    void lfToCrlf_data();
    void lfToCrlf();
    void extractHeaderAndBody_data();
    void extractHeaderAndBody();

    void from_data();
    void from();
    void headerLookup_data();
    void headerLookup();
    void date_data();
    void date();
    void subject_data();
    void subject();
    void missingHeaders();
    void createdHeaders();
    void headersAnswerAfterParse();
};

// Runs first so that GMime's one-time initialisation happens under contention.
void TestParvex::concurrentFirstUse()
{
    constexpr int threadCount = 8;
    std::vector<std::unique_ptr<QThread>> threads;
    // The threads hold a reference to this counter, so it has to outlive them. It is atomic
    // because several of them may add to it at the same moment.
    QAtomicInt correct = 0;
    for (int i = 0; i < threadCount; ++i) {
        // The worker makes no Qt Test check of its own; it only counts a good result, and the test
        // thread compares the total at the end. The quoted comma in the sender must not split it
        // into two addresses, so a half-ready parser would show up as a wrong list.
        threads.emplace_back(QThread::create([&correct] {
            auto message =
                parsedMessage("From: \"Doe, J\" <j@x.org>\nDate: 1 Jan 2024 10:00 +0100");
            const auto *from = message->from(Parvex::DontCreate);
            const auto *date = message->date(Parvex::DontCreate);
            // The null checks stand before the calls, so a header that was not found lowers the
            // count instead of crashing the thread.
            if (from && from->addresses() == QList<QByteArray>{"j@x.org"} && date &&
                !date->isEmpty()) {
                correct.ref();
            }
        }));
    }
    // Starting is a loop of its own, after all threads exist, to bring the first calls into the
    // parser as close together as possible.
    for (auto &thread : threads) {
        thread->start();
    }
    // Waiting for every thread comes before the counter is read, which is why a relaxed load is
    // enough below.
    for (auto &thread : threads) {
        QVERIFY(thread->wait(30000));
    }
    QCOMPARE(correct.loadRelaxed(), threadCount);
}

// The head keeps the line end of its last field, and the empty line between head and body belongs
// to neither. The rows differ in line ends, in what is left out and in bytes that are not text.
void TestParvex::encodedContentRoundTrip_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("lf") << QByteArray("From: a@x\nSubject: s\n\nline 1\nline 2\n")
                        << QByteArray("From: a@x\nSubject: s\n") << QByteArray("line 1\nline 2\n");
    QTest::newRow("crlf") << QByteArray("From: a@x\r\nSubject: s\r\n\r\nline 1\r\nline 2\r\n")
                          << QByteArray("From: a@x\r\nSubject: s\r\n")
                          << QByteArray("line 1\r\nline 2\r\n");
    QTest::newRow("no-final-lf") << QByteArray("From: a@x\n\nlast line")
                                 << QByteArray("From: a@x\n") << QByteArray("last line");
    QTest::newRow("no-body") << QByteArray("From: a@x\n\n") << QByteArray("From: a@x\n")
                             << QByteArray();
    // Without an empty line all of the input is head. Its head and body equal those of the row
    // before, yet the encoded form must not gain an empty line here and must keep it there, so
    // head and body alone cannot decide the output.
    QTest::newRow("no-empty-line") << QByteArray("From: a@x\nSubject: s\n")
                                   << QByteArray("From: a@x\nSubject: s\n") << QByteArray();
    // A last field without a line end stays without one, in the head and in the encoded form.
    QTest::newRow("no-empty-line-no-final-lf")
        << QByteArray("From: a@x") << QByteArray("From: a@x") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray();
    // The single line feed is already the separator, so head and body are both empty, but the
    // encoded form is one line feed and not nothing as in the row above.
    QTest::newRow("only-empty-line") << QByteArray("\n") << QByteArray() << QByteArray();
    QTest::newRow("empty-line-first")
        << QByteArray("\nbody\n") << QByteArray() << QByteArray("body\n");
    // Of the four line feeds after the field, the first ends it, the second is the separator, and
    // the other two open the body and have to stay.
    QTest::newRow("body-keeps-blank-lines")
        << QByteArray("A: b\n\n\n\nx\n\n") << QByteArray("A: b\n") << QByteArray("\n\nx\n\n");
    // The length 9 is needed because the bytes hold a NUL, where the constructor would otherwise
    // stop counting. The lone CR inside X-Lone is part of the value and not a line end.
    QTest::newRow("folded-and-odd-bytes") << QByteArray("Subject: a\n\tb  \nX-Lone: cr\rhere\n\n") +
                                                 QByteArray("\xff\xfe\0tail\r\n", 9)
                                          << QByteArray("Subject: a\n\tb  \nX-Lone: cr\rhere\n")
                                          << QByteArray("\xff\xfe\0tail\r\n", 9);
    // The separator is a CR LF after a line that ends in a plain LF, so each line end has to be
    // judged by itself and not by the first one seen.
    QTest::newRow("mixed-line-ends") << QByteArray("A: b\r\nC: d\n\r\nx\ny\r\n")
                                     << QByteArray("A: b\r\nC: d\n") << QByteArray("x\ny\r\n");
    // The message neither adds nor removes the quoting of mbox files: a body line that begins with
    // "From " gets no ">" and an existing ">" stays.
    QTest::newRow("from-line-in-body")
        << QByteArray("A: b\n\nFrom here\n>From there\n") << QByteArray("A: b\n")
        << QByteArray("From here\n>From there\n");
}

void TestParvex::encodedContentRoundTrip()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);

    Parvex::Message message;
    message.setContent(raw);
    message.parse();
    QCOMPARE(message.head(), head);
    QCOMPARE(message.body(), body);

    // The LF form is the input with each CR LF turned into LF and nothing else changed, so it can
    // be checked against the raw bytes, whatever line ends they had.
    const QByteArray lf = message.encodedContent(Parvex::LF);
    QCOMPARE(lf, Parvex::CRLFtoLF(raw));
    // Called without an argument, encodedContent() gives the LF form.
    QCOMPARE(message.encodedContent(), lf);

    // The expected bytes are built from the LF form and not from the raw input, because input with
    // mixed line ends has to come out with CR LF throughout.
    const QByteArray crlf = message.encodedContent(Parvex::CRLF);
    QCOMPARE(crlf, Parvex::LFtoCRLF(lf));
    // This way back holds for the rows above. It would not for a row with CR CR LF: its LF form
    // still contains a CR LF, which LFtoCRLF() leaves alone and CRLFtoLF() then shortens.
    QCOMPARE(Parvex::CRLFtoLF(crlf), lf);

    // A second message made from the bytes gives the same bytes again, as a
    // message moved from one mailbox to another must.
    Parvex::Message copy;
    copy.setContent(lf);
    copy.parse();
    QCOMPARE(copy.encodedContent(), lf);
}

// Here the message is put together from a head and a body rather than from one block of bytes, so
// encodedContent() must supply the separator itself. The expected column is the LF form; the test
// derives the CR LF form from it.
void TestParvex::encodedContentFromParts_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("head-with-lf") << QByteArray("From: a@x\n") << QByteArray("b\n")
                                  << QByteArray("From: a@x\n\nb\n");
    // A missing line end is added before the separator: "From: a@x", LF, LF, then the body.
    // Without it the separator would only end the field and the body would run on into the head.
    QTest::newRow("head-without-lf")
        << QByteArray("From: a@x") << QByteArray("b\n") << QByteArray("From: a@x\n\nb\n");
    QTest::newRow("head-crlf") << QByteArray("From: a@x\r\n") << QByteArray("b\r\n")
                               << QByteArray("From: a@x\n\nb\n");
    // The CR at the end is no line end, so it stays when the LF is added after it. Turning CR LF
    // into LF has to happen before the parts are joined; afterwards the CR and the added LF would
    // look like one line end and the CR would be lost.
    QTest::newRow("head-ending-in-cr")
        << QByteArray("From: a@x\r") << QByteArray("b\n") << QByteArray("From: a@x\r\n\nb\n");
    // The separator is written even when no body follows it.
    QTest::newRow("head-only") << QByteArray("From: a@x\n") << QByteArray()
                               << QByteArray("From: a@x\n\n");
    // An empty head needs no line end of its own, so exactly one line feed stands before the body,
    // not two.
    QTest::newRow("body-only") << QByteArray() << QByteArray("b\n") << QByteArray("\nb\n");
    // With both parts empty the separator is left out too, and the result is empty.
    QTest::newRow("nothing") << QByteArray() << QByteArray() << QByteArray();
}

void TestParvex::encodedContentFromParts()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);

    Parvex::Message message;
    // The old content is there to be replaced: none of it may turn up in the result.
    message.setContent("Old: header\n\nold body\n");
    // The order matters: setHead() empties the body, so a body set before it would be lost.
    message.setHead(head);
    QVERIFY2(message.body().isEmpty(), "setHead() must empty the body");
    message.setBody(body);
    message.parse();
    // head() and body() give back the parts exactly as they were set, CR LF and missing line ends
    // included. Only encodedContent() evens them out.
    QCOMPARE(message.head(), head);
    QCOMPARE(message.body(), body);
    QCOMPARE(message.encodedContent(Parvex::LF), expected);
    QCOMPARE(message.encodedContent(Parvex::CRLF), Parvex::LFtoCRLF(expected));
}

void TestParvex::crlfToLf_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("no-line-ends") << QByteArray("abc") << QByteArray("abc");
    QTest::newRow("lf-unchanged") << QByteArray("a\nb\n") << QByteArray("a\nb\n");
    QTest::newRow("crlf") << QByteArray("a\r\nb\r\n") << QByteArray("a\nb\n");
    QTest::newRow("lone-cr-kept") << QByteArray("a\rb\r") << QByteArray("a\rb\r");
    // Only the CR directly before the LF goes. The result again ends in CR LF and must not be
    // converted a second time in the same call.
    QTest::newRow("cr-cr-lf") << QByteArray("a\r\r\n") << QByteArray("a\r\n");
    // LF followed by CR is not a line end pair, so both bytes stay.
    QTest::newRow("lf-cr") << QByteArray("a\n\rb") << QByteArray("a\n\rb");
    QTest::newRow("crlf-crlf") << QByteArray("\r\n\r\n") << QByteArray("\n\n");
    // The lengths are given because of the NUL: five bytes go in, and four come out once the CR is
    // gone.
    QTest::newRow("nul-bytes") << QByteArray("a\0\r\nb", 5) << QByteArray("a\0\nb", 4);
}

void TestParvex::crlfToLf()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(Parvex::CRLFtoLF(input), expected);
}

void TestParvex::lfToCrlf_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("lf") << QByteArray("a\nb\n") << QByteArray("a\r\nb\r\n");
    // An LF that already follows a CR is left alone, so text with CR LF line ends can be passed
    // through again without its CRs doubling.
    QTest::newRow("crlf-unchanged") << QByteArray("a\r\nb") << QByteArray("a\r\nb");
    // The first LF has no byte before it to look at, and the second follows an LF. Both still need
    // a CR.
    QTest::newRow("leading-lf") << QByteArray("\n\n") << QByteArray("\r\n\r\n");
    QTest::newRow("lone-cr-kept") << QByteArray("a\rb") << QByteArray("a\rb");
}

void TestParvex::lfToCrlf()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(Parvex::LFtoCRLF(input), expected);
}

void TestParvex::extractHeaderAndBody_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("lf") << QByteArray("A: b\nC: d\n\nbody\n") << QByteArray("A: b\nC: d\n")
                        << QByteArray("body\n");
    QTest::newRow("crlf") << QByteArray("A: b\r\n\r\nbody\r\n") << QByteArray("A: b\r\n")
                          << QByteArray("body\r\n");
    QTest::newRow("first-empty-line-counts")
        << QByteArray("A: b\n\nx\n\ny\n") << QByteArray("A: b\n") << QByteArray("x\n\ny\n");
    QTest::newRow("no-empty-line")
        << QByteArray("A: b\nC: d") << QByteArray("A: b\nC: d") << QByteArray();
    // A line holding just a space continues the field above it. Taking it for the separator would
    // push "C: d" into the body.
    QTest::newRow("white-space-line-is-not-empty")
        << QByteArray("A: b\n \nC: d\n\nx") << QByteArray("A: b\n \nC: d\n") << QByteArray("x");
    // A CR makes an empty line only together with an LF right after it. Here another CR follows,
    // so the head goes on to the next empty line.
    QTest::newRow("lone-cr-line-is-not-empty")
        << QByteArray("A: b\n\r\rC\n\nx") << QByteArray("A: b\n\r\rC\n") << QByteArray("x");
    QTest::newRow("empty-line-at-start")
        << QByteArray("\r\nbody") << QByteArray() << QByteArray("body");
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray();
    // The input ends right after the CR, so the look for a following LF has to stop at the end of
    // the data. The CR then stays in the header.
    QTest::newRow("trailing-cr") << QByteArray("A: b\n\r") << QByteArray("A: b\n\r")
                                 << QByteArray();
}

void TestParvex::extractHeaderAndBody()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, body);

    // Both results start out filled, so that a row with an empty header or body shows that the
    // function really clears them.
    QByteArray gotHeader("stale");
    QByteArray gotBody("stale");
    Parvex::HeaderParsing::extractHeaderAndBody(content, gotHeader, gotBody);
    QCOMPARE(gotHeader, header);
    QCOMPARE(gotBody, body);
}

// Addresses and names run side by side, one entry in each for every mailbox, with an empty name
// where the header gives none. The display string is the name of the first mailbox or, without
// one, its address.
void TestParvex::from_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QList<QByteArray>>("addresses");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("display");

    QTest::newRow("bare") << QByteArray("From: a@x.org") << QList<QByteArray>{"a@x.org"}
                          << QStringList{QString()} << u"a@x.org"_s;
    QTest::newRow("angle-addr") << QByteArray("From: <a@x.org>") << QList<QByteArray>{"a@x.org"}
                                << QStringList{QString()} << u"a@x.org"_s;
    QTest::newRow("display-name") << QByteArray("From: Jo Smith <jo@x.org>")
                                  << QList<QByteArray>{"jo@x.org"} << QStringList{u"Jo Smith"_s}
                                  << u"Jo Smith"_s;
    QTest::newRow("folded") << QByteArray("From: Jo\n Smith\n\t<jo@x.org>")
                            << QList<QByteArray>{"jo@x.org"} << QStringList{u"Jo Smith"_s}
                            << u"Jo Smith"_s;
    // The value ends in a CR so that the line feed added by parsedMessage() completes a CR LF. The
    // separator after it is a plain LF.
    QTest::newRow("folded-crlf") << QByteArray("From: Jo Smith\r\n <jo@x.org>\r")
                                 << QList<QByteArray>{"jo@x.org"} << QStringList{u"Jo Smith"_s}
                                 << u"Jo Smith"_s;
    QTest::newRow("encoded-utf8-b")
        << QByteArray("From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <jm@example.org>")
        << QList<QByteArray>{"jm@example.org"} << QStringList{u"J\u00fcrgen M\u00fcller"_s}
        << u"J\u00fcrgen M\u00fcller"_s;
    QTest::newRow("encoded-latin1-q")
        << QByteArray("From: =?ISO-8859-1?Q?Andr=E9_Pirard?= <pirard@x.be>")
        << QList<QByteArray>{"pirard@x.be"} << QStringList{u"Andr\u00e9 Pirard"_s}
        << u"Andr\u00e9 Pirard"_s;
    // The comma inside the quotes does not separate two mailboxes, and the quotes are not part of
    // the name.
    QTest::newRow("quoted-with-comma")
        << QByteArray("From: \"Doe, John\" <john@x.org>") << QList<QByteArray>{"john@x.org"}
        << QStringList{u"Doe, John"_s} << u"Doe, John"_s;
    // A comment after a bare address serves as its name. In the next row there is a name before
    // the address already, so the comment is dropped.
    QTest::newRow("comment-name") << QByteArray("From: john@x.org (John Doe)")
                                  << QList<QByteArray>{"john@x.org"} << QStringList{u"John Doe"_s}
                                  << u"John Doe"_s;
    QTest::newRow("comment-in-angle-addr")
        << QByteArray("From: Jo (work) <jo@x.org>") << QList<QByteArray>{"jo@x.org"}
        << QStringList{u"Jo"_s} << u"Jo"_s;
    // The members of a group are listed like other mailboxes and the name of the group is lost, so
    // the display string falls back to the first address.
    QTest::newRow("group") << QByteArray("From: undisclosed: a@x, b@y;")
                           << QList<QByteArray>{"a@x", "b@y"} << QStringList{QString(), QString()}
                           << u"a@x"_s;
    // The header exists but names no mailbox: from() still returns an object, and its lists and
    // display string are empty.
    QTest::newRow("empty-group") << QByteArray("From: undisclosed-recipients:;")
                                 << QList<QByteArray>{} << QStringList{} << QString();
    QTest::newRow("two-addresses-first-counts")
        << QByteArray("From: \"B\" <b@y>, a@x") << QList<QByteArray>{"b@y", "a@x"}
        << QStringList{u"B"_s, QString()} << u"B"_s;
    QTest::newRow("upper-case-name") << QByteArray("FROM: a@x") << QList<QByteArray>{"a@x"}
                                     << QStringList{QString()} << u"a@x"_s;
    QTest::newRow("lower-case-name") << QByteArray("from: a@x") << QList<QByteArray>{"a@x"}
                                     << QStringList{QString()} << u"a@x"_s;
    QTest::newRow("space-before-colon") << QByteArray("From : a@x") << QList<QByteArray>{"a@x"}
                                        << QStringList{QString()} << u"a@x"_s;
    QTest::newRow("first-from-counts")
        << QByteArray("From: first@x\nFrom: second@y") << QList<QByteArray>{"first@x"}
        << QStringList{QString()} << u"first@x"_s;
    // The bytes C3 BC are valid UTF-8 and are read as such. The single FC of the next row is not,
    // and is read as Latin-1, so both give the same name.
    QTest::newRow("raw-8bit-utf8-name")
        << QByteArray("From: M\xc3\xbcller <m@x.de>") << QList<QByteArray>{"m@x.de"}
        << QStringList{u"M\u00fcller"_s} << u"M\u00fcller"_s;
    QTest::newRow("raw-8bit-latin1-name")
        << QByteArray("From: M\xfcller <m@x.de>") << QList<QByteArray>{"m@x.de"}
        << QStringList{u"M\u00fcller"_s} << u"M\u00fcller"_s;
    QTest::newRow("empty-value") << QByteArray("From:") << QList<QByteArray>{} << QStringList{}
                                 << QString();
    QTest::newRow("null-address") << QByteArray("From: <>") << QList<QByteArray>{} << QStringList{}
                                  << QString();
    // The time in this line contains colons, so cutting at the first colon would make a field out
    // of it. It must be skipped, while "From :" in the row above with a space before the colon
    // still counts as the field.
    QTest::newRow("separator-line-is-no-field")
        << QByteArray("From someone@x Mon Jan  1 12:00:00 2024\nFrom: a@x")
        << QList<QByteArray>{"a@x"} << QStringList{QString()} << u"a@x"_s;
}

void TestParvex::from()
{
    QFETCH(QByteArray, header);
    QFETCH(QList<QByteArray>, addresses);
    QFETCH(QStringList, names);
    QFETCH(QString, display);

    const auto message = parsedMessage(header);
    const auto *from = message->from(Parvex::DontCreate);
    QVERIFY2(from, "the From header was not found");
    QCOMPARE(from->addresses(), addresses);
    QCOMPARE(from->displayNames(), names);
    QCOMPARE(from->displayString(), display);
}

// The raw value is unfolded and trimmed but not decoded. Unfolding removes just the line end and
// keeps the white space after it, so "one", LF, two spaces and "two" become "one  two".
void TestParvex::headerLookup_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("rawValue");

    QTest::newRow("exact") << QByteArray("X-Thing: v") << QByteArray("X-Thing") << QByteArray("v");
    QTest::newRow("case-insensitive")
        << QByteArray("x-THING: v") << QByteArray("X-Thing") << QByteArray("v");
    QTest::newRow("first-counts") << QByteArray("X-A: 1\nX-B: 2\nx-a: 3") << QByteArray("X-A")
                                  << QByteArray("1");
    QTest::newRow("unfolded-white-space-kept")
        << QByteArray("Subject: one\n  two\n\tthree") << QByteArray("Subject")
        << QByteArray("one  two\tthree");
    QTest::newRow("leading-and-trailing-space-trimmed")
        << QByteArray("Subject:   padded   ") << QByteArray("Subject") << QByteArray("padded");
    QTest::newRow("no-space-after-colon")
        << QByteArray("Subject:tight") << QByteArray("Subject") << QByteArray("tight");
    QTest::newRow("colon-in-value")
        << QByteArray("Subject: Re: a: b") << QByteArray("Subject") << QByteArray("Re: a: b");
    QTest::newRow("value-on-next-line")
        << QByteArray("Subject:\n next line") << QByteArray("Subject") << QByteArray("next line");
}

void TestParvex::headerLookup()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, rawValue);

    const auto message = parsedMessage(header);
    const auto *found = message->headerByType(name);
    QVERIFY2(found, "the header was not found");
    QCOMPARE(found->rawValue(), rawValue);
    // The name may come back in the case the message used, so it is compared without regard to
    // case.
    QVERIFY(found->name().compare(name, Qt::CaseInsensitive) == 0);
    // Asking in lower case must find the very same object, not an equal copy, since pointers are
    // compared here.
    QCOMPARE(message->headerByType(name.toLower()), found);
}

void TestParvex::date_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QDateTime>("expected"); // invalid: the header is empty

    QTest::newRow("numeric-zone-east") << QByteArray("Mon, 1 Jan 2024 12:34:56 +0200")
                                       << offsetDateTime(2024, 1, 1, 12, 34, 56, 7200);
    QTest::newRow("numeric-zone-west-half-hour")
        << QByteArray("Tue, 2 Jan 2024 08:00:00 -0530")
        << offsetDateTime(2024, 1, 2, 8, 0, 0, -(5 * 3600 + 1800));
    QTest::newRow("zone-gmt") << QByteArray("Mon, 1 Jan 2024 12:00:00 GMT")
                              << offsetDateTime(2024, 1, 1, 12, 0, 0, 0);
    QTest::newRow("zone-ut") << QByteArray("Mon, 1 Jan 2024 12:00:00 UT")
                             << offsetDateTime(2024, 1, 1, 12, 0, 0, 0);
    QTest::newRow("zone-est") << QByteArray("Mon, 1 Jan 2024 12:00:00 EST")
                              << offsetDateTime(2024, 1, 1, 12, 0, 0, -5 * 3600);
    QTest::newRow("zone-pdt") << QByteArray("Mon, 1 Jul 2024 12:00:00 PDT")
                              << offsetDateTime(2024, 7, 1, 12, 0, 0, -7 * 3600);
    QTest::newRow("zone-comment") << QByteArray("Mon, 1 Jan 2024 12:00:00 -0800 (PST)")
                                  << offsetDateTime(2024, 1, 1, 12, 0, 0, -8 * 3600);
    QTest::newRow("comment-inside") << QByteArray("Mon, 1 Jan 2024 (a comment) 12:00:00 +0000")
                                    << offsetDateTime(2024, 1, 1, 12, 0, 0, 0);
    // A two-digit year needs a century: 99 becomes 1999, and 05 in the next row becomes 2005.
    QTest::newRow("two-digit-year-90s") << QByteArray("Fri, 31 Dec 99 23:59:59 +0000")
                                        << offsetDateTime(1999, 12, 31, 23, 59, 59, 0);
    QTest::newRow("two-digit-year-2000s")
        << QByteArray("Sat, 1 Jan 05 10:00:00 +0100") << offsetDateTime(2005, 1, 1, 10, 0, 0, 3600);
    QTest::newRow("no-day-name") << QByteArray("1 Jan 2024 12:00:00 +0100")
                                 << offsetDateTime(2024, 1, 1, 12, 0, 0, 3600);
    QTest::newRow("no-seconds") << QByteArray("Mon, 1 Jan 2024 12:00 +0100")
                                << offsetDateTime(2024, 1, 1, 12, 0, 0, 3600);
    // This form carries no zone and has the year at the end. The time is taken as UTC.
    QTest::newRow("asctime-form") << QByteArray("Mon Jan  1 12:00:00 2024")
                                  << offsetDateTime(2024, 1, 1, 12, 0, 0, 0);
    QTest::newRow("folded") << QByteArray("Mon, 1 Jan 2024\n 12:00:00 +0000")
                            << offsetDateTime(2024, 1, 1, 12, 0, 0, 0);
    QTest::newRow("broken-garbage") << QByteArray("garbage") << QDateTime();
    QTest::newRow("broken-number") << QByteArray("12345") << QDateTime();
    QTest::newRow("broken-out-of-range") << QByteArray("32 Foo 2024 25:61:61 +9999") << QDateTime();
    // Each number is within its own range, so only a check against the calendar finds the date
    // invalid. It must not roll over into March.
    QTest::newRow("broken-no-such-day")
        << QByteArray("Fri, 30 Feb 2024 12:00:00 +0000") << QDateTime();
    QTest::newRow("empty") << QByteArray() << QDateTime();
}

void TestParvex::date()
{
    QFETCH(QByteArray, value);
    QFETCH(QDateTime, expected);

    const auto message = parsedMessage("Date: " + value);
    const auto *date = message->date(Parvex::DontCreate);
    QVERIFY2(date, "the Date header was not found");
    // For an unreadable value the header object still exists, but it is empty and its time
    // invalid. The comparisons further down would mean nothing then, hence the return.
    if (!expected.isValid()) {
        QVERIFY2(date->isEmpty(), qPrintable(date->dateTime().toString(Qt::ISODate)));
        QVERIFY(!date->dateTime().isValid());
        return;
    }
    QVERIFY2(!date->isEmpty(), "a valid date was taken for empty");
    const QDateTime got = date->dateTime();
    QCOMPARE(got, expected);
    // Comparing two QDateTime values compares the moment only: 12:00 +0100 equals 11:00 UTC. The
    // offset the sender wrote therefore needs a check of its own.
    QCOMPARE(got.offsetFromUtc(), expected.offsetFromUtc());
    // Qt keeps a zero offset as Qt::UTC; any other stays a fixed offset.
    QCOMPARE(got.timeSpec(), expected.offsetFromUtc() == 0 ? Qt::UTC : Qt::OffsetFromUTC);
}

void TestParvex::subject_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << QByteArray("plain text") << u"plain text"_s;
    QTest::newRow("utf8-q-and-latin1-q")
        << QByteArray("=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= und =?ISO-8859-1?Q?=E9t=E9?=")
        << u"Gr\u00fc\u00dfe und \u00e9t\u00e9"_s;
    // White space between two encoded words, the fold included, is dropped. Around the plain word
    // in the row above it is kept.
    QTest::newRow("adjacent-words-joined")
        << QByteArray("=?UTF-8?B?SGVsbG8g?=\n =?UTF-8?B?V29ybGQ=?=") << u"Hello World"_s;
    QTest::newRow("lower-case-charset") << QByteArray("=?utf-8?b?w6k=?=") << u"\u00e9"_s;
    QTest::newRow("raw-utf8") << QByteArray("caf\xc3\xa9") << u"caf\u00e9"_s;
    // E9 alone is not valid UTF-8, so the value is read as Latin-1, as with the sender names.
    QTest::newRow("raw-latin1") << QByteArray("caf\xe9") << u"caf\u00e9"_s;
    QTest::newRow("unknown-charset-kept-readable") << QByteArray("=?x-unknown?Q?abc?=") << u"abc"_s;
}

void TestParvex::subject()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, expected);

    const auto message = parsedMessage("Subject: " + value);
    const auto *subject = message->subject(Parvex::DontCreate);
    QVERIFY2(subject, "the Subject header was not found");
    QCOMPARE(subject->asUnicodeString(), expected);
}

void TestParvex::missingHeaders()
{
    const auto message = parsedMessage("X-Other: 1");
    QCOMPARE(message->from(Parvex::DontCreate), nullptr);
    QCOMPARE(message->date(Parvex::DontCreate), nullptr);
    QCOMPARE(message->subject(Parvex::DontCreate), nullptr);
    QCOMPARE(message->headerByType("From"), nullptr);

    // This message was never given any content, and parse() has to cope with that too.
    Parvex::Message empty;
    empty.parse();
    QCOMPARE(empty.from(Parvex::DontCreate), nullptr);
    QCOMPARE(empty.date(Parvex::DontCreate), nullptr);
    QVERIFY(empty.encodedContent().isEmpty());
}

void TestParvex::createdHeaders()
{
    const auto message = parsedMessage("X-Other: 1");
    // Kept to show further down that asking for headers does not change the encoded bytes.
    const QByteArray before = message->encodedContent();

    auto *from = message->from(Parvex::Create);
    QVERIFY(from);
    QVERIFY(from->addresses().isEmpty());
    QVERIFY(from->displayString().isEmpty());
    // The header just made is kept in the message: a lookup that creates nothing now finds the
    // same object.
    QCOMPARE(message->from(Parvex::DontCreate), from);

    // Without an argument date() creates a missing header, and so does subject() below.
    auto *date = message->date();
    QVERIFY(date);
    QVERIFY(date->isEmpty());
    QVERIFY(!date->dateTime().isValid());

    auto *subject = message->subject();
    QVERIFY(subject);
    QVERIFY(subject->isEmpty());
    QVERIFY(subject->asUnicodeString().isEmpty());

    QCOMPARE(message->encodedContent(), before);

    // parse() starts afresh: what was made is gone.
    message->parse();
    QCOMPARE(message->from(Parvex::DontCreate), nullptr);
}

void TestParvex::headersAnswerAfterParse()
{
    Parvex::Message message;
    message.setContent("From: a@x\n\n");
    // Setting the content does not fill the header fields; the lookup gives null until parse() has
    // run.
    QCOMPARE(message.from(Parvex::DontCreate), nullptr);
    message.parse();
    QVERIFY(message.from(Parvex::DontCreate));

    // setHead() replaces the fields once parsed again.
    message.setHead("From: b@y\nDate: 1 Jan 2024 00:00:00 +0000\n");
    message.parse();
    QCOMPARE(message.from(Parvex::DontCreate)->addresses(), QList<QByteArray>{"b@y"});
    QVERIFY(!message.date(Parvex::DontCreate)->isEmpty());
    // The new head already ends in a line feed, so just the empty line is added, and no body
    // follows it.
    QCOMPARE(message.encodedContent(),
             QByteArray("From: b@y\nDate: 1 Jan 2024 00:00:00 +0000\n\n"));
}

// Gives the test a main() with a QCoreApplication, so it needs no display. The moc file is
// included below because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestParvex)

#include "tst_parvex.moc"
