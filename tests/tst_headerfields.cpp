// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// "mboxtool list" and makeSeparatorLine() take their few fields straight
// from the header block, without parsing a message. What they make must be
// byte for byte what the full parse made (kept in support/slowpaths), and
// what the library's message reader reads from each message: on
// generated mailboxes of small and large messages, on every fuzzer seed,
// and on header blocks built to be awkward.

#include "fromquoting.h"
#include "mailgen.h"
#include "mboxgen.h"
#include "separatorline.h"
#include "slowpaths.h"
#include "toolrun.h"

#include <parvex/content.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <string>

using namespace Morvane;

namespace {

const QString toolPath = QStringLiteral(MORVANE_MBOXTOOL);

// Odd header blocks: flags in every form the flag reader knows, folded and
// repeated fields, CR LF, empty and white-space values, encoded words, raw
// 8-bit text, controls, names with white space before the colon, lines
// that are no field, years the ISO form cannot write.
QList<QByteArray> awkwardMessages()
{
    return {
        "From: \"A, B\" <a@example.org>, c@example.org\nDate: Thu, 01 Feb 2024 11:20:30 "
        "+0100\nSubject: =?UTF-8?B?w6l0w6k=?= and =?ISO-8859-1?Q?caf=E9?=\n\nbody\n",
        "Subject: plain\n\tfolded with a tab\n  and spaces\nFrom: x@example.org\n\n",
        "From: first@example.org\nFrom: second@example.org\nSubject: one\nSubject: two\n\n",
        "From: A\r\n <a@example.org>\r\nDate: Mon, 1 Jan 2024 00:00:00 GMT\r\nSubject: "
        "crlf\r\n\r\n",
        "Subject:\nFrom:   \nDate: \n\n",
        "Subject : spaced name\nFROM : upper@example.org\ndate:Tue, 2 Jan 2024 3:4:5 -0500\n\n",
        "Subject: caf\xc3\xa9 raw UTF-8\nFrom: Zo\xc3\xab <z@example.org>\n\n",
        "Subject: caf\xe9 raw Latin-1\nFrom: \xe9 <e@example.org>\n\n",
        "Subject: a\x01"
        "b\x7f"
        "c\tend\nFrom: <>\n\n",
        "Subject: broken =?UTF-8?Q?not ended\nFrom: undisclosed-recipients:;\n\n",
        "not a field\nSubject: after junk\n continued\nFrom: j@example.org\n\n",
        "Date: Sat, 1 Jan 10000 00:00:00 +0000\nSubject: far\n\n",
        "Date: 31 Dec 0001 23:59:59 +0100\nSubject: early\n\n",
        "Date: not a date at all\nSubject: =?utf-8?q?=E2=82=AC?=\n\n",
        "Status: RO\nX-Status: AF\nX-Keywords: $Forwarded, Work\nSubject: flags\n\n",
        "X-Mozilla-Status: 8001\nX-Mozilla-Status2: 10000000\nX-Mozilla-Keys: a b\n"
        "X-Gmail-Labels: Opened,Starred,\"Deep, Label\"\n\n",
        "Status: O\nStatus: R\nX-Keywords: one,\n two\n\n",
        "Subject: no body and no end",
        "\nbody only\n",
    };
}

// Every code point but the surrogates as raw UTF-8, in Subject fields: one
// with the controls (which the decoder reads and JSON escapes), one
// without controls, quotes and backslashes (taken as they stand), and names,
// keywords and labels with quotes and backslashes.
QList<QByteArray> everyCharacterMessages()
{
    QString controls;
    QString plain;
    for (char32_t c = 1; c <= 0x10ffff; c += (c < 0x10000 ? 1 : 0x1000)) {
        if ((c >= 0xd800 && c < 0xe000) || c == '\n' || c == '\r')
            continue;
        const QString text = QString::fromUcs4(&c, 1);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
            controls += text;
        else
            plain += text;
    }
    return {
        "Subject: " + controls.toUtf8() + "\nFrom: \"A \\\"q\\\" \\\\ b\" <a\\b@example.org>\n\n",
        "Subject: " + plain.toUtf8() + "\nFrom: " + plain.left(40).toUtf8() +
            " <p@example.org>\n\n",
        "Subject: \"quoted\" \\ back\nX-Keywords: say\"hi\" a\\b\nX-Gmail-Labels: "
        "\"a\\\"b\",c\\d\n\n",
        "Subject: \xf0\x9f\x98\x80 astral, and a lone \xed\xa0\x80 surrogate\n\n",
    };
}

QByteArray storedMailbox(const QList<QByteArray> &contents)
{
    QByteArray mailbox;
    for (const QByteArray &content : contents) {
        mailbox += "From sender@example.org Mon Jan  1 00:00:00 2024\n";
        mailbox += quoteFromLines(content);
        mailbox += content.endsWith('\n') ? "\n" : "\n\n";
    }
    return mailbox;
}

QList<QByteArray> fuzzSeeds(QStringList *names)
{
    QList<QByteArray> seeds;
    QDirIterator it(QStringLiteral(MORVANE_FUZZ_CORPUS), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        seeds.append(file.readAll());
        names->append(QDir(QStringLiteral(MORVANE_FUZZ_CORPUS)).relativeFilePath(file.fileName()));
    }
    return seeds;
}

QByteArray generatedMailbox(std::uint64_t averageSize, int count)
{
    MorvaneBench::MailGenerator generator(1, averageSize);
    std::string out;
    for (int i = 0; i < count; ++i)
        generator.appendStoredMessage(out);
    return QByteArray(out.data(), qsizetype(out.size()));
}

// The messages of a stored mailbox, without separator lines and quoting.
QList<QByteArray> messagesOf(const QByteArray &mailbox, int limit)
{
    QList<QByteArray> messages;
    qsizetype pos = 0;
    while (pos < mailbox.size() && messages.size() < limit) {
        const qsizetype start = mailbox.indexOf('\n', pos) + 1;
        qsizetype next = mailbox.indexOf("\n\nFrom ", start);
        next = next < 0 ? mailbox.size() : next + 2;
        QByteArray message = mailbox.mid(start, next - start);
        message.truncate(unquoteFromLines(message.data(), message.size()));
        messages.append(message);
        pos = next;
    }
    return messages;
}

} // namespace

class TestHeaderFields : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstFieldValues_data();
    void firstFieldValues();
    void listing_data();
    void listing();
    void listingAsMessageReaderReadsIt_data();
    void listingAsMessageReaderReadsIt();
    void separatorLine_data();
    void separatorLine();
};

void TestHeaderFields::firstFieldValues_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("present");

    QTest::newRow("first-of-two-counts")
        << QByteArray("A: 1\nB: x\na: 2\n") << QByteArray("a") << QByteArray("1") << true;
    QTest::newRow("folded-lines-joined-white-space-kept")
        << QByteArray("S: one\r\n\ttwo\n  three\nT: x\n") << QByteArray("S")
        << QByteArray("one\ttwo  three") << true;
    QTest::newRow("lone-cr-kept") << QByteArray("S: a\rb\r\r\n") << QByteArray("S")
                                  << QByteArray("a\rb") << true;
    QTest::newRow("empty-value-present")
        << QByteArray("S:  \nT: x\n") << QByteArray("S") << QByteArray("") << true;
    QTest::newRow("empty-value-at-end-present")
        << QByteArray("S:") << QByteArray("S") << QByteArray("") << true;
    QTest::newRow("white-space-before-colon")
        << QByteArray("S \t: v\n") << QByteArray("s") << QByteArray("v") << true;
    QTest::newRow("stops-at-empty-line")
        << QByteArray("A: 1\n\nS: body\n") << QByteArray("S") << QByteArray() << false;
    QTest::newRow("stops-at-empty-crlf-line")
        << QByteArray("A: 1\r\n\r\nS: body\n") << QByteArray("S") << QByteArray() << false;
    QTest::newRow("separator-line-passed-over")
        << QByteArray("From a@b Mon Jan  1 00:00:00 2024\n x\nFrom: c@d\n") << QByteArray("From")
        << QByteArray("c@d") << true;
    QTest::newRow("no-colon-line-and-its-continuation-skipped")
        << QByteArray("junk\n S: no\nS: yes\n") << QByteArray("S") << QByteArray("yes") << true;
    QTest::newRow("prefix-of-a-name-is-not-the-name")
        << QByteArray("Subjects: no\nSubject: yes\n") << QByteArray("Subject") << QByteArray("yes")
        << true;
}

void TestHeaderFields::firstFieldValues()
{
    QFETCH(QByteArray, block);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QFETCH(bool, present);

    const QByteArray found = Parvex::HeaderParsing::firstFieldValue(block, name);
    QCOMPARE(found, value);
    QCOMPARE(!found.isNull(), present);
    // Asked for with others, in one pass, the answer is the same.
    const QList<QByteArray> several =
        Parvex::HeaderParsing::firstFieldValues(block, {"Other", name, "A"});
    QCOMPARE(several.at(1), found);
    QCOMPARE(several.at(1).isNull(), found.isNull());
}

void TestHeaderFields::listing_data()
{
    QTest::addColumn<QByteArray>("mailbox");
    // --separators loose, --no-content-length
    QTest::addColumn<bool>("loose");
    QTest::addColumn<bool>("contentLength");
    const auto row = [](const QString &name, const QByteArray &mailbox, bool loose = false,
                        bool contentLength = true) {
        QTest::newRow(qPrintable(name)) << mailbox << loose << contentLength;
    };

    // More messages than one batch of the threads' work, so that the order
    // across batches and chunks is checked too.
    row(QStringLiteral("generated-small-messages"), generatedMailbox(975, 9000));
    row(QStringLiteral("generated-large-messages"), generatedMailbox(53200, 150));
    row(QStringLiteral("awkward-header-blocks"), storedMailbox(awkwardMessages()));
    row(QStringLiteral("every-character-and-json-escape"), storedMailbox(everyCharacterMessages()));
    // The flags are read from the whole block; its first line is no
    // separator line in front of the first message.
    row(QStringLiteral("flag-field-before-first-separator"),
        "Status: RO\nSubject: in front\n\n" + storedMailbox(awkwardMessages()));
    row(QStringLiteral("folded-flag-field-before-first-separator"),
        "X-Keywords: one,\n two\n\n" + storedMailbox(awkwardMessages()));
    // A file of CR-only line ends is one line; a CR LF file is read in lines.
    row(QStringLiteral("cr-only-file"),
        storedMailbox(awkwardMessages()).replace("\r", "").replace('\n', '\r'));
    row(QStringLiteral("cr-only-file-one-message"),
        storedMailbox({awkwardMessages().at(14)}).replace('\n', '\r'));
    row(QStringLiteral("crlf-file"),
        storedMailbox(awkwardMessages()).replace("\r", "").replace("\n", "\r\n"));
    QDirIterator data(QStringLiteral(MORVANE_TEST_DATA), {QStringLiteral("*.mbox")}, QDir::Files,
                      QDirIterator::Subdirectories);
    while (data.hasNext()) {
        QFile file(data.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        row(QStringLiteral("test-data-") +
                QDir(QStringLiteral(MORVANE_TEST_DATA)).relativeFilePath(file.fileName()),
            file.readAll());
    }
    QStringList names;
    const QList<QByteArray> seeds = fuzzSeeds(&names);
    row(QStringLiteral("fuzz-seeds-as-messages"), storedMailbox(seeds));
    for (qsizetype i = 0; i < seeds.size(); ++i)
        row(QStringLiteral("fuzz-seed-file-") + names.at(i), seeds.at(i));
    QRandomGenerator random(29);
    for (int round = 0; round < 20; ++round)
        row(QStringLiteral("generated-irregular-%1").arg(round), generateMailbox(random));
    // The dialect options change the index, and so the header blocks.
    for (int round = 0; round < 4; ++round) {
        row(QStringLiteral("generated-irregular-loose-separators-%1").arg(round),
            generateMailbox(random), true);
        row(QStringLiteral("generated-irregular-no-content-length-%1").arg(round),
            generateMailbox(random), false, false);
    }
    row(QStringLiteral("content-length-loose-separators"),
        storedMailbox(awkwardMessages()).replace("\nFrom sender", "\n\nFrom sender"), true);
}

void TestHeaderFields::listing()
{
    QFETCH(QByteArray, mailbox);
    QFETCH(bool, loose);
    QFETCH(bool, contentLength);
    if (toolPath.isEmpty())
        QSKIP("mboxtool is not built (MORVANE_BUILD_TOOLS is off)");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fileName = dir.filePath(QStringLiteral("mbox"));
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(mailbox) == mailbox.size());
    file.close();

    for (const bool json : {false, true}) {
        const QByteArray expected = TestUtil::slowListing(fileName, json, loose, contentLength);
        QStringList arguments{QStringLiteral("list")};
        if (json)
            arguments << QStringLiteral("--json");
        if (loose)
            arguments << QStringLiteral("--separators") << QStringLiteral("loose");
        if (!contentLength)
            arguments << QStringLiteral("--no-content-length");
        const TestUtil::RunResult run = TestUtil::runProgram(toolPath, arguments << fileName);
        if (expected.isNull()) {
            // Not a mailbox: nothing is listed, and the tool says so.
            QVERIFY2(run.finished && run.exitCode != 0 && run.out.isEmpty(),
                     qPrintable(TestUtil::describe(run)));
            continue;
        }
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(TestUtil::describe(run)));
        if (run.out != expected) {
            const QList<QByteArray> got = run.out.split('\n');
            const QList<QByteArray> want = expected.split('\n');
            for (qsizetype i = 0; i < std::min(got.size(), want.size()); ++i)
                QCOMPARE(got.at(i), want.at(i));
            QCOMPARE(got.size(), want.size());
        }
    }
}

void TestHeaderFields::listingAsMessageReaderReadsIt_data()
{
    QTest::addColumn<QByteArray>("mailbox");

    // Header blocks the message parser reads line by line, as the listing
    // does: no line that is no field.
    QList<QByteArray> regular;
    for (const QByteArray &message : awkwardMessages()) {
        bool irregular = false;
        (void)Parvex::HeaderParsing::firstFieldValues(message, {"X"}, &irregular);
        if (!irregular && !message.startsWith('\n'))
            regular.append(message);
    }
    QTest::newRow("generated-small-messages") << generatedMailbox(975, 3000);
    QTest::newRow("generated-large-messages") << generatedMailbox(53200, 60);
    QTest::newRow("generated-crlf") << generatedMailbox(975, 500).replace("\n", "\r\n");
    QTest::newRow("regular-awkward-header-blocks") << storedMailbox(regular);
    QTest::newRow("every-character") << storedMailbox(everyCharacterMessages());
}

void TestHeaderFields::listingAsMessageReaderReadsIt()
{
    QFETCH(QByteArray, mailbox);
    if (toolPath.isEmpty())
        QSKIP("mboxtool is not built (MORVANE_BUILD_TOOLS is off)");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fileName = dir.filePath(QStringLiteral("mbox"));
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(mailbox) == mailbox.size());
    file.close();

    for (const bool json : {false, true}) {
        const QByteArray expected = TestUtil::messageReaderListing(fileName, json);
        QVERIFY(!expected.isEmpty());
        QStringList arguments{QStringLiteral("list")};
        if (json)
            arguments << QStringLiteral("--json");
        const TestUtil::RunResult run = TestUtil::runProgram(toolPath, arguments << fileName);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(TestUtil::describe(run)));
        const QList<QByteArray> got = run.out.split('\n');
        const QList<QByteArray> want = expected.split('\n');
        for (qsizetype i = 0; i < std::min(got.size(), want.size()); ++i)
            QCOMPARE(got.at(i), want.at(i));
        QCOMPARE(got.size(), want.size());
    }
}

void TestHeaderFields::separatorLine_data()
{
    QTest::addColumn<QByteArray>("content");

    const QList<QByteArray> awkward = awkwardMessages();
    for (qsizetype i = 0; i < awkward.size(); ++i)
        QTest::newRow(qPrintable(QStringLiteral("awkward-%1").arg(i))) << awkward.at(i);
    QStringList names;
    const QList<QByteArray> seeds = fuzzSeeds(&names);
    for (qsizetype i = 0; i < seeds.size(); ++i)
        QTest::newRow(qPrintable(QStringLiteral("fuzz-seed-") + names.at(i))) << seeds.at(i);
    const QList<QByteArray> generated = messagesOf(generatedMailbox(2000, 400), 400);
    for (qsizetype i = 0; i < generated.size(); ++i)
        QTest::newRow(qPrintable(QStringLiteral("generated-%1").arg(i))) << generated.at(i);
    QRandomGenerator random(2029);
    for (int round = 0; round < 200; ++round) {
        QTest::newRow(qPrintable(QStringLiteral("generated-irregular-%1").arg(round)))
            << generateContent(random);
    }
}

void TestHeaderFields::separatorLine()
{
    QFETCH(QByteArray, content);

    // Without an envelope, with an unusable one and with a usable one.
    const QList<std::pair<QByteArray, QDateTime>> envelopes = {
        {QByteArray(), QDateTime()},
        {QByteArray("has space@example.org"), QDateTime()},
        {QByteArray("env@example.org"), QDateTime(QDate(2020, 2, 29), QTime(1, 2, 3), Qt::UTC)},
    };
    for (const auto &[sender, date] : envelopes) {
        // A line without a date carries the time of the call, which may
        // tick between two calls.
        const QByteArray before = TestUtil::slowSeparatorLine(content, sender, date);
        const QByteArray line = makeSeparatorLine(content, sender, date);
        const QByteArray after = TestUtil::slowSeparatorLine(content, sender, date);
        if (line != after)
            QCOMPARE(line, before);
    }
}

QTEST_GUILESS_MAIN(TestHeaderFields)
#include "tst_headerfields.moc"
