// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Tests of Parvex::Flags: the state mail programs write into a header
// block, one table per kind of header, malformed values included, read
// both from a header block alone and from a parsed message.

#include "testutil.h"
#include "toolrun.h"

#include <morvane/mbox.h>
#include <parvex/message.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// Most tests here are tables with the same four columns, judged by one shared check(). The file
// and mailbox tests have columns of their own, since their input does not fit into a row.
class TestParvexFlags : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void status_data();
    // QFETCH takes its values from the row of the test that is running, so check() works from any
    // slot whose table has the four columns. A failed check only leaves check() itself, which does
    // no harm while nothing follows the call.
    void status() { check(); }
    void mozilla_data();
    void mozilla() { check(); }
    void keywords_data();
    void keywords() { check(); }
    void gmailLabels_data();
    void gmailLabels() { check(); }
    void headerBlock_data();
    void headerBlock() { check(); }
    void programFiles_data();
    void programFiles();
    void programMailboxes_data();
    void programMailboxes();
    void toolListsFlags();
    void names();

private:
    // These two stand outside the slots section, otherwise Qt Test would run them as tests.
    static void addColumns();
    static void check();
};

// Has to be called before the first row is made. Each row then streams its values in this order
// and with exactly these types.
void TestParvexFlags::addColumns()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QStringList>("keywords");
    QTest::addColumn<QStringList>("labels");
}

// The same answer from the cheap reader of a header block and from a
// message parsed whole.
void TestParvexFlags::check()
{
    QFETCH(QByteArray, header);
    QFETCH(QStringList, flags);
    QFETCH(QStringList, keywords);
    QFETCH(QStringList, labels);

    // The block is passed as the row has it, mostly without a final line end and without an empty
    // line after it, so the reader has to accept the end of the data as the end of the last field.
    const Parvex::Flags fromBlock = Parvex::Flags::fromHeaders(header);
    // The names come in a fixed order, seen, answered, flagged, deleted, draft, whatever order the
    // header has them in, and the lists are compared position by position.
    QCOMPARE(fromBlock.flagNames(), flags);
    QCOMPARE(fromBlock.keywords(), keywords);
    QCOMPARE(fromBlock.labels(), labels);
    QCOMPARE(fromBlock.isEmpty(), flags.isEmpty() && keywords.isEmpty() && labels.isEmpty());

    // With CR LF line ends too.
    QCOMPARE(Parvex::Flags::fromHeaders(Parvex::LFtoCRLF(header)), fromBlock);

    Parvex::Message message;
    // A row that has its own empty line is used as it is, because another one would only end up in
    // the body. The others get an empty line and a short body to make a whole message.
    message.setContent(header + (header.contains("\n\n") ? "" : "\n\nbody\n"));
    message.parse();
    const Parvex::Flags fromMessage = message.flags();
    QCOMPARE(fromMessage.flagNames(), flags);
    QCOMPARE(fromMessage.keywords(), keywords);
    QCOMPARE(fromMessage.labels(), labels);
    QVERIFY(fromMessage == fromBlock);
}

void TestParvexFlags::status_data()
{
    addColumns();
    const QStringList none;
    // R gives seen. O adds nothing, as the next row shows, where it stands alone and the message
    // counts as unread.
    QTest::newRow("read-and-old") << QByteArray("Status: RO") << QStringList{u"seen"_s} << none
                                  << none;
    QTest::newRow("old-only-is-unread") << QByteArray("Status: O") << none << none << none;
    // The case of the letter matters in this header: R is seen, but r is answered.
    QTest::newRow("lower-r-is-replied")
        << QByteArray("Status: rO") << QStringList{u"answered"_s} << none << none;
    QTest::newRow("unknown-letters") << QByteArray("Status: XYZ 12") << none << none << none;
    QTest::newRow("empty") << QByteArray("Status:") << none << none << none;
    // The letters are gathered across the fold, so the R on the second line still counts.
    QTest::newRow("folded") << QByteArray("Status: O\n R") << QStringList{u"seen"_s} << none
                            << none;
    // A is answered, F flagged, T draft and D deleted. The expected list follows the fixed order
    // of the flags and so names deleted before draft although T comes first.
    QTest::newRow("x-status-all") << QByteArray("X-Status: AFTD")
                                  << QStringList{u"answered"_s, u"flagged"_s, u"deleted"_s,
                                                 u"draft"_s}
                                  << none << none;
    // Here lower-case letters mean nothing, unlike the r in Status.
    QTest::newRow("x-status-lower-case-ignored")
        << QByteArray("X-Status: aftd") << none << none << none;
    QTest::newRow("x-status-garbage") << QByteArray("X-Status: !?\x01\xff") << none << none << none;
    QTest::newRow("as-mutt-writes-both")
        << QByteArray("Status: RO\nX-Status: AF")
        << QStringList{u"seen"_s, u"answered"_s, u"flagged"_s} << none << none;
    // Field names match in any case, even though the letters in the values do not.
    QTest::newRow("name-case-insensitive") << QByteArray("STATUS: R\nx-status: D")
                                           << QStringList{u"seen"_s, u"deleted"_s} << none << none;
    // Only the first Status field is read, so the R in the second one does not make the message
    // seen.
    QTest::newRow("first-field-counts")
        << QByteArray("Status: O\nStatus: RO") << none << none << none;
}

// The value is a hexadecimal number whose bits are the flags: 1 is seen, 2 answered, 4 flagged and
// 8 deleted. So 0006 is 4 + 2, and 000b is 8 + 2 + 1.
void TestParvexFlags::mozilla_data()
{
    addColumns();
    const QStringList none;
    QTest::newRow("read") << QByteArray("X-Mozilla-Status: 0001") << QStringList{u"seen"_s} << none
                          << none;
    QTest::newRow("replied-marked") << QByteArray("X-Mozilla-Status: 0006")
                                    << QStringList{u"answered"_s, u"flagged"_s} << none << none;
    QTest::newRow("expunged") << QByteArray("X-Mozilla-Status: 0008") << QStringList{u"deleted"_s}
                              << none << none;
    // The bit 1000 has no system flag to go to and becomes a keyword, while the 1 beside it gives
    // seen as usual.
    QTest::newRow("forwarded-is-a-keyword")
        << QByteArray("X-Mozilla-Status: 1001") << QStringList{u"seen"_s}
        << QStringList{u"$Forwarded"_s} << none;
    QTest::newRow("lower-case-hex")
        << QByteArray("X-Mozilla-Status: 000b")
        << QStringList{u"seen"_s, u"answered"_s, u"deleted"_s} << none << none;
    QTest::newRow("other-bits-ignored")
        << QByteArray("X-Mozilla-Status: 0010") << none << none << none;
    // A malformed value is dropped whole. The 01 at its end must not be read as seen.
    QTest::newRow("malformed-not-hex")
        << QByteArray("X-Mozilla-Status: zz01") << none << none << none;
    // Number parsers often accept this prefix, and the result would then be seen. Only bare digits
    // count.
    QTest::newRow("malformed-0x-prefix")
        << QByteArray("X-Mozilla-Status: 0x01") << none << none << none;
    // Nine digits are refused even though the number would be just 1.
    QTest::newRow("malformed-too-long")
        << QByteArray("X-Mozilla-Status: 000000001") << none << none << none;
    QTest::newRow("malformed-inner-space")
        << QByteArray("X-Mozilla-Status: 00 01") << none << none << none;
    QTest::newRow("empty") << QByteArray("X-Mozilla-Status:") << none << none << none;
    QTest::newRow("status2-imap-deleted")
        << QByteArray("X-Mozilla-Status2: 00200000") << QStringList{u"deleted"_s} << none << none;
    // This label comes out among the keywords. The labels list is filled from X-Gmail-Labels alone
    // in these tables.
    QTest::newRow("status2-label")
        << QByteArray("X-Mozilla-Status2: 04000000") << none << QStringList{u"$label2"_s} << none;
    QTest::newRow("status2-new-ignored")
        << QByteArray("X-Mozilla-Status2: 00010000") << none << none << none;
    QTest::newRow("status2-malformed")
        << QByteArray("X-Mozilla-Status2: banana") << none << none << none;
    // The run of spaces after the last key must not yield empty keywords; the next row has nothing
    // but such spaces.
    QTest::newRow("keys-padded")
        << QByteArray("X-Mozilla-Keys: $label1 todo                                  ") << none
        << QStringList{u"$label1"_s, u"todo"_s} << none;
    QTest::newRow("keys-empty-padding")
        << QByteArray("X-Mozilla-Keys:                                         ") << none << none
        << none;
}

void TestParvexFlags::keywords_data()
{
    addColumns();
    const QStringList none;
    QTest::newRow("dovecot-spaces") << QByteArray("X-Keywords: $Junk NonJunk") << none
                                    << QStringList{u"$Junk"_s, u"NonJunk"_s} << none;
    // Commas separate as well as spaces, and a comma with a space after it still makes one break,
    // not an empty keyword.
    QTest::newRow("commas") << QByteArray("X-Keywords: a, b,c") << none
                            << QStringList{u"a"_s, u"b"_s, u"c"_s} << none;
    // A repeated keyword is kept at its first place only.
    QTest::newRow("duplicates-once")
        << QByteArray("X-Keywords: a a b a") << none << QStringList{u"a"_s, u"b"_s} << none;
    QTest::newRow("folded") << QByteArray("X-Keywords: a\n\tb") << none
                            << QStringList{u"a"_s, u"b"_s} << none;
    QTest::newRow("empty") << QByteArray("X-Keywords:   ") << none << none << none;
    // The Mozilla keys come first even though their field stands second in the block. k2 is in
    // both and is listed once, giving k1, k2, k3.
    QTest::newRow("with-mozilla-keys-in-order")
        << QByteArray("X-Keywords: k2 k3\nX-Mozilla-Keys: k1 k2") << none
        << QStringList{u"k1"_s, u"k2"_s, u"k3"_s} << none;
}

// Some labels also set a flag, but each label stays in the list with its own spelling, whether it
// does or not.
void TestParvexFlags::gmailLabels_data()
{
    addColumns();
    const QStringList none;
    QTest::newRow("opened-is-seen")
        << QByteArray("X-Gmail-Labels: Inbox,Opened,Important") << QStringList{u"seen"_s} << none
        << QStringList{u"Inbox"_s, u"Opened"_s, u"Important"_s};
    // Both labels are kept in the list, but Unread overrules Opened and the message is not seen.
    QTest::newRow("unread-wins") << QByteArray("X-Gmail-Labels: Opened,Unread") << none << none
                                 << QStringList{u"Opened"_s, u"Unread"_s};
    QTest::newRow("starred-draft")
        << QByteArray("X-Gmail-Labels: Starred,Draft") << QStringList{u"flagged"_s, u"draft"_s}
        << none << QStringList{u"Starred"_s, u"Draft"_s};
    // Trash does not mean deleted here; the message only carries the label.
    QTest::newRow("sent-and-trash-are-no-flags") << QByteArray("X-Gmail-Labels: Sent,Trash") << none
                                                 << none << QStringList{u"Sent"_s, u"Trash"_s};
    // The match ignores case, while the list keeps the labels as they were written.
    QTest::newRow("system-labels-case-insensitive")
        << QByteArray("X-Gmail-Labels: opened,STARRED") << QStringList{u"seen"_s, u"flagged"_s}
        << none << QStringList{u"opened"_s, u"STARRED"_s};
    // A comma inside quotes belongs to the label, and the quotes themselves are removed.
    QTest::newRow("quoted-comma") << QByteArray("X-Gmail-Labels: \"Work, 2024\",Sent") << none
                                  << none << QStringList{u"Work, 2024"_s, u"Sent"_s};
    // In the header itself this reads \" twice inside a quoted label. Such a quote does not end
    // the label, and the backslash is dropped.
    QTest::newRow("escaped-quote") << QByteArray("X-Gmail-Labels: \"say \\\"hi\\\"\", x") << none
                                   << none << QStringList{u"say \"hi\""_s, u"x"_s};
    QTest::newRow("encoded-word") << QByteArray(
                                         "X-Gmail-Labels: =?UTF-8?Q?F=C3=A9rias?=,Category Updates")
                                  << none << none
                                  << QStringList{u"F\u00e9rias"_s, u"Category Updates"_s};
    QTest::newRow("raw-utf8") << QByteArray("X-Gmail-Labels: F\xc3\xa9rias") << none << none
                              << QStringList{u"F\u00e9rias"_s};
    // Items are trimmed, and those left empty are dropped, so the comma at the end adds no label.
    QTest::newRow("spaces-and-empty-items")
        << QByteArray("X-Gmail-Labels:  a , ,b ,") << none << none << QStringList{u"a"_s, u"b"_s};
    // A quote that is never closed runs to the end of the value, so the comma after "open" becomes
    // part of the label.
    QTest::newRow("malformed-unterminated-quote")
        << QByteArray("X-Gmail-Labels: x,\"open, y") << none << none
        << QStringList{u"x"_s, u"open, y"_s};
    // The fold leaves a space before Opened. It must be gone before the label is compared, or the
    // message would not count as seen.
    QTest::newRow("folded") << QByteArray("X-Gmail-Labels: Inbox,\n Opened")
                            << QStringList{u"seen"_s} << none
                            << QStringList{u"Inbox"_s, u"Opened"_s};
    QTest::newRow("empty") << QByteArray("X-Gmail-Labels:") << none << none << none;
}

void TestParvexFlags::headerBlock_data()
{
    addColumns();
    const QStringList none;
    QTest::newRow("separator-line-skipped")
        << QByteArray("From a@example.org Mon Jan  1 00:00:00 2024\nStatus: RO")
        << QStringList{u"seen"_s} << none << none;
    // Reading stops at the first empty line, so lines in the body that look like state fields give
    // nothing.
    QTest::newRow("body-not-read")
        << QByteArray("Subject: x\n\nStatus: RO\nX-Keywords: k\n") << none << none << none;
    // The second line begins with a space and so belongs to the Subject, whatever it looks like.
    // The X-Status after it is a field again.
    QTest::newRow("continuation-of-other-field-not-taken")
        << QByteArray("Subject: x\n Status: R\nX-Status: F") << QStringList{u"flagged"_s} << none
        << none;
    // Each source adds to the others and none takes away: seen comes from the 0001, although
    // Status has only O, flagged from Starred, and draft from T.
    QTest::newRow("sources-add-up")
        << QByteArray("Status: O\nX-Mozilla-Status: 0001\nX-Gmail-Labels: Starred\n"
                      "X-Keywords: k\nX-Status: T")
        << QStringList{u"seen"_s, u"flagged"_s, u"draft"_s} << QStringList{u"k"_s}
        << QStringList{u"Starred"_s};
    QTest::newRow("none") << QByteArray("Subject: no flags here") << none << none << none;
}

// These rows name whole message files, so the table has a file column instead of the header and
// cannot go through check().
void TestParvexFlags::programFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QStringList>("keywords");
    QTest::addColumn<QStringList>("labels");

    QTest::newRow("thunderbird") << u"thunderbird.eml"_s << QStringList{u"seen"_s, u"answered"_s}
                                 << QStringList{u"$Forwarded"_s, u"$label2"_s, u"$label1"_s,
                                                u"todo"_s}
                                 << QStringList{};
    QTest::newRow("takeout") << u"takeout.eml"_s << QStringList{u"seen"_s, u"flagged"_s}
                             << QStringList{}
                             << QStringList{u"Archived"_s,    u"Important"_s,
                                            u"Opened"_s,      u"Work, 2024"_s,
                                            u"F\u00e9rias"_s, u"Category Updates"_s,
                                            u"Starred"_s};
    // This row and the next expect no state at all, which an empty input would satisfy as well.
    // The test therefore first makes sure that the file was read.
    QTest::newRow("python-composed-none")
        << u"python-email.eml"_s << QStringList{} << QStringList{} << QStringList{};
    QTest::newRow("mutt-composed-none")
        << u"mutt.eml"_s << QStringList{} << QStringList{} << QStringList{};
}

void TestParvexFlags::programFiles()
{
    QFETCH(QString, file);
    QFETCH(QStringList, flags);
    QFETCH(QStringList, keywords);
    QFETCH(QStringList, labels);

    const QByteArray raw = TestUtil::readFile(QStringLiteral(MORVANE_TEST_DATA "/mime/") + file);
    QVERIFY(!raw.isEmpty());
    Parvex::Message message;
    message.setContent(raw);
    message.parse();
    // Both readers must give the same answer. fromHeaders() gets the whole message here, body
    // included, and has to stop by itself at the empty line.
    for (const Parvex::Flags &got : {message.flags(), Parvex::Flags::fromHeaders(raw)}) {
        QCOMPARE(got.flagNames(), flags);
        QCOMPARE(got.keywords(), keywords);
        QCOMPARE(got.labels(), labels);
    }
}

// Each row stands for a whole mailbox: the outer list has one entry per message in file order, and
// the inner one holds what that message carries. An empty inner list is a message without any, and
// must not be left out.
void TestParvexFlags::programMailboxes_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QList<QStringList>>("flags");
    QTest::addColumn<QList<QStringList>>("keywords");

    // Flags set through doveadm (make-dovecot-mbox.sh).
    QTest::newRow("dovecot") << u"dovecot.mbox"_s
                             << QList<QStringList>{{u"seen"_s, u"answered"_s},
                                                   {u"flagged"_s, u"draft"_s},
                                                   {u"seen"_s, u"deleted"_s}}
                             << QList<QStringList>{{}, {u"$Work"_s, u"Later"_s}, {}};
    // Flags set in mutt's index and synced (make-mutt-mbox.sh); mutt keeps
    // no deleted flag in the file.
    QTest::newRow("mutt") << u"mutt.mbox"_s
                          << QList<QStringList>{{u"seen"_s, u"answered"_s},
                                                {u"seen"_s, u"flagged"_s},
                                                {}}
                          << QList<QStringList>{{}, {}, {}};
}

// What a mail program wrote into an mbox when it synced the flags it was
// given, read through the library as a mail program would: from the header
// blocks alone and from the parsed messages.
void TestParvexFlags::programMailboxes()
{
    QFETCH(QString, file);
    QFETCH(QList<QStringList>, flags);
    QFETCH(QList<QStringList>, keywords);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"INBOX"_s);
    // The mailbox is opened from a copy in a temporary directory, so nothing done to it can touch
    // the test data.
    QVERIFY(QFile::copy(QStringLiteral(MORVANE_TEST_DATA "/mime/") + file, path));
    Morvane::MBox mbox;
    QVERIFY2(mbox.load(path), qPrintable(mbox.errorString()));
    const QList<Morvane::MBoxEntry> entries = mbox.entries();
    // Checked before the loop because the loop runs over the entries and uses the same index in
    // both expected lists.
    QCOMPARE(entries.size(), flags.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const Parvex::Flags fromBlock =
            Parvex::Flags::fromHeaders(mbox.readMessageHeaders(entries.at(i)));
        QCOMPARE(fromBlock.flagNames(), flags.at(i));
        QCOMPARE(fromBlock.keywords(), keywords.at(i));
        const std::unique_ptr<Parvex::Message> message = mbox.readMessage(entries.at(i));
        QVERIFY(message);
        // The names and keywords of the block were checked just above, so comparing the two
        // objects is enough for the parsed message.
        QVERIFY(message->flags() == fromBlock);
    }
}

// mboxtool list --json carries the flags; the plain listing keeps its
// seven fields.
void TestParvexFlags::toolListsFlags()
{
    const QString tool = QStringLiteral(MORVANE_MBOXTOOL);
    // The path is empty when the build has no mboxtool, and the test is then skipped rather than
    // failed.
    if (tool.isEmpty())
        QSKIP("mboxtool is not built");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"INBOX"_s);
    QVERIFY(QFile::copy(QStringLiteral(MORVANE_TEST_DATA "/mime/dovecot.mbox"), path));

    const TestUtil::RunResult json = TestUtil::runProgram(tool, {u"list"_s, u"--json"_s, path});
    QVERIFY2(json.finished && json.exitCode == 0, qPrintable(TestUtil::describe(json)));
    // The output has one JSON object per line. Trimming removes the last line end, which would
    // otherwise give an empty fourth entry.
    const QList<QByteArray> lines = json.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    // The second message of the Dovecot mailbox is the one with both flags and keywords, as in the
    // dovecot row of programMailboxes_data().
    const QJsonObject second = QJsonDocument::fromJson(lines.at(1)).object();
    QCOMPARE(second.value(u"flags"_s).toArray(),
             QJsonArray::fromStringList({u"flagged"_s, u"draft"_s}));
    QCOMPARE(second.value(u"keywords"_s).toArray(),
             QJsonArray::fromStringList({u"$Work"_s, u"Later"_s}));
    QCOMPARE(second.value(u"labels"_s).toArray(), QJsonArray());
    QCOMPARE(QJsonDocument::fromJson(lines.at(0)).object().value(u"flags"_s).toArray(),
             QJsonArray::fromStringList({u"seen"_s, u"answered"_s}));

    const TestUtil::RunResult plain = TestUtil::runProgram(tool, {u"list"_s, path});
    QVERIFY2(plain.finished && plain.exitCode == 0, qPrintable(TestUtil::describe(plain)));
    // Seven fields means six tabs in every line, so a new property must not be added to this form
    // of the listing.
    for (const QByteArray &line : plain.out.trimmed().split('\n'))
        QCOMPARE(line.split('\t').size(), 7);
}

void TestParvexFlags::names()
{
    QCOMPARE(Parvex::Flags::flagName(Parvex::Flags::Seen), u"seen"_s);
    QCOMPARE(Parvex::Flags::flagName(Parvex::Flags::Draft), u"draft"_s);
    QVERIFY(Parvex::Flags::flagName(Parvex::Flags::NoFlag).isEmpty());
    // The fields come in an unusual order, and D stands before A. The set of flags has to be the
    // same all the same, with D as deleted and not draft.
    const Parvex::Flags flags = Parvex::Flags::fromHeaders("X-Status: DA\nStatus: R\n");
    QCOMPARE(flags.systemFlags(),
             Parvex::Flags::Seen | Parvex::Flags::Answered | Parvex::Flags::Deleted);
    QVERIFY(flags.testFlag(Parvex::Flags::Deleted));
    QVERIFY(!flags.testFlag(Parvex::Flags::Flagged));
    // NoFlag never counts as set. A plain test that all asked bits are present would say yes for
    // zero bits.
    QVERIFY(!flags.testFlag(Parvex::Flags::NoFlag));
    QVERIFY(Parvex::Flags().isEmpty());
    QVERIFY(Parvex::Flags() != flags);
}

QTEST_GUILESS_MAIN(TestParvexFlags)

#include "tst_parvexflags.moc"
