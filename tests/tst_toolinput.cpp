// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// What mboxtool does with input a user hands it by mistake: special files as
// mailbox, message file or copy target, standard input that does not end or
// is too large, bytes in front of the first separator line, and header
// blocks too large to list. Every run has a time limit: a FIFO that were
// opened or a device that were read would hang the tool, and that counts as
// a failure, not as a hung test.

#include "filekinds.h"
#include "testutil.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace Qt::StringLiterals;
using namespace TestUtil;

namespace {

// Runs mboxtool as a child process and compares its exit code, output and error text, and the
// mailbox bytes afterwards, with what each case expects. Every test works in a MailboxDir of its
// own and starts the tool through run(), which applies one time limit to all runs. Tables carry
// placeholders such as {box} or {special}, filled in once the directory exists. If the tool is not
// an executable file, initTestCase() skips the whole class.
const QString toolPath = QStringLiteral(MORVANE_MBOXTOOL);
// Far more than any of these runs needs, even under the sanitizers.
constexpr int runTimeout = 10000;

const QByteArray message = "From: Alice <alice@example.org>\nSubject: hello\n\nbody\n";
// The second LF after "first" is the empty line between two messages, not part of the first one.
// No such line follows "second", so an append has to add it.
const QByteArray mailbox =
    separator1 + "Subject: one\n\nfirst\n\n" + separator2 + "Subject: two\n\nsecond\n";

using Result = RunResult;

// Runs the tool with `input` on standard input, or with the file
// `inputFile` as standard input when it is set.
Result run(const QStringList &arguments, const QByteArray &input = {},
           const QString &inputFile = {})
{
    RunOptions options;
    options.input = input;
    options.inputFile = inputFile;
    options.timeoutMs = runTimeout;
    return runProgram(toolPath, arguments, options);
}

// Each name serves as part of the row name, as the file name for kinds made in the test directory
// and as the key in makeSpecial(). A new kind needs a branch there, or it ends up as a dangling
// symlink.
const QStringList specialKinds = {u"fifo"_s,      u"dev-null"_s, u"dev-zero"_s,
                                  u"directory"_s, u"socket"_s,   u"dangling-symlink"_s};

} // namespace

class TestToolInput : public QObject
{
    Q_OBJECT

private:
    // The special file of kind `kind` in `dir`, and what the tool calls it.
    std::pair<QString, QString> makeSpecial(const QString &kind, const MailboxDir &dir)
    {
        const QString path = dir.filePath(kind);
        // An empty path means that the file could not be made; the caller then skips the row
        // instead of failing it.
        if (kind == u"fifo"_s)
            return {::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 ? path : QString(),
                    u"a FIFO"_s};
        if (kind == u"dev-null"_s)
            return {u"/dev/null"_s, u"a character device"_s};
        if (kind == u"dev-zero"_s)
            return {u"/dev/zero"_s, u"a character device"_s};
        if (kind == u"directory"_s)
            return {QDir().mkdir(path) ? path : QString(), u"a directory"_s};
        if (kind == u"socket"_s) {
            // Kept in a member because the object has to outlive this function: the tool runs
            // against the socket only after the return.
            m_socket = std::make_unique<SocketFile>(path);
            return {m_socket->isValid() ? path : QString(), u"a socket"_s};
        }
        // Reached by whatever kind matched nothing above. The target "missing" is never created,
        // so the test can tell from its existence whether the tool wrote through the link.
        return {QFile::link(dir.filePath(u"missing"_s), path) ? path : QString(),
                u"a symbolic link to a missing file"_s};
    }

    std::unique_ptr<SocketFile> m_socket;

private Q_SLOTS:
    void initTestCase()
    {
        if (toolPath.isEmpty() || !QFileInfo(toolPath).isExecutable())
            QSKIP("mboxtool is not built (MORVANE_BUILD_TOOLS is off)");
    }
    // Runs after each data row, so a socket made for one row is gone before the next begins.
    void cleanup() { m_socket.reset(); }

    void specialFileRefused_data();
    void specialFileRefused();
    void standardInput_data();
    void standardInput();
    void messageFileOverMaxSize();
    void badMaxSize_data();
    void badMaxSize();
    void junkRoundTrip_data();
    void junkRoundTrip();
    void hugeHeaderBlockListed();
    void listFindsFieldsLikeParser();
};

void TestToolInput::specialFileRefused_data()
{
    QTest::addColumn<QString>("kind");
    // {special} is the special file, {box} a good mailbox, {what} what the
    // special file is ("a FIFO").
    QTest::addColumn<QStringList>("arguments");
    // The message without the leading "mboxtool: " and the final LF, which the test adds.
    QTest::addColumn<QString>("said");
    QTest::addColumn<int>("exitCode");

    // The tool looks at a mailbox before any lock is taken beside it, and at
    // a message file; a copy onto the special file is the library's refusal.
    const QString mailboxRefused = u"{special}: is {what}, not a mailbox"_s;
    // Ways to name the special file on the command line. Only appending to it and copying onto it
    // expect 73; the others, delete included, expect 66.
    const struct
    {
        QStringList arguments;
        // Goes into the row name, where it tells apart the two uses of append and the two of copy.
        const char *role;
        QString said;
        int exitCode;
    } uses[] = {
        {{u"count"_s, u"{special}"_s}, "mailbox", mailboxRefused, 66},
        {{u"list"_s, u"{special}"_s}, "mailbox", mailboxRefused, 66},
        {{u"show"_s, u"{special}"_s, u"1"_s}, "mailbox", mailboxRefused, 66},
        {{u"headers"_s, u"{special}"_s, u"1"_s}, "mailbox", mailboxRefused, 66},
        {{u"append"_s, u"{special}"_s}, "mailbox", mailboxRefused, 73},
        {{u"delete"_s, u"{special}"_s, u"1"_s}, "mailbox", mailboxRefused, 66},
        {{u"copy"_s, u"{special}"_s, u"{dir}/copy"_s}, "mailbox", mailboxRefused, 66},
        {{u"append"_s, u"{box}"_s, u"{special}"_s},
         "message",
         u"{special}: is {what}, not a message file"_s,
         66},
        {{u"copy"_s, u"{box}"_s, u"{special}"_s},
         "copy-target",
         u"Cannot copy mbox file {box} to {special}: {special} exists already ({what}), and a "
         u"copy never replaces a file"_s,
         73},
    };
    // Every kind is paired with every use: 6 kinds and 9 uses give 54 rows, named like
    // "fifo-as-message-of-append".
    for (const QString &kind : specialKinds) {
        for (const auto &use : uses) {
            QTest::addRow("%s-as-%s-of-%s", qPrintable(kind), use.role,
                          qPrintable(use.arguments.first()))
                << kind << use.arguments << use.said << use.exitCode;
        }
    }
}

void TestToolInput::specialFileRefused()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    QFETCH(int, exitCode);

    MailboxDir dir;
    QVERIFY(dir.write(mailbox));
    const auto [special, what] = makeSpecial(kind, dir);
    if (special.isEmpty())
        QSKIP("cannot make this kind of file here");
    // Taken before the run and compared after it, to show that the refusal left the special file
    // as it was.
    const QString before = snapshot(special);
    // QFETCH made a local copy, so filling in the paths leaves the table alone. Arguments without
    // a placeholder, such as "count", pass unchanged.
    for (QString &argument : arguments)
        argument.replace(u"{special}"_s, special)
            .replace(u"{box}"_s, dir.path())
            .replace(u"{dir}"_s, dir.dirPath());

    // A message on standard input, so that append has one to add.
    const Result result = run(arguments, message);
    // For a FIFO given to count this becomes "mboxtool: <path>: is a FIFO, not a mailbox" and an
    // LF. The comparison is with the whole error output, so an additional warning fails the test
    // as well.
    const QByteArray expected = (u"mboxtool: "_s +
                                 said.replace(u"{special}"_s, special)
                                     .replace(u"{what}"_s, what)
                                     .replace(u"{box}"_s, dir.path()) +
                                 u"\n"_s)
                                    .toUtf8();
    QVERIFY2(result.finished && result.exitCode == exitCode && result.out.isEmpty() &&
                 result.err == expected,
             qPrintable(describe(result)));
    QVERIFY2(snapshot(special) == before, qPrintable(u"now "_s + snapshot(special)));
    QCOMPARE(readFile(dir.path()), mailbox);
    // Only the rows that copy from the special file name this target; the refusal must come before
    // it is created.
    QVERIFY2(!QFileInfo::exists(dir.filePath(u"copy"_s)), "a copy was made");
    QVERIFY2(!QFileInfo::exists(dir.filePath(u"missing"_s)), "the dangling link was followed");
}

void TestToolInput::standardInput_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("input");
    // Standard input from this file instead of `input`.
    QTest::addColumn<QString>("inputFile");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("error");

    // %1 stands for the bound in bytes, also when the option was given with a suffix. Rows fill it
    // in on a copy, since replace() changes the array it is called on.
    const QByteArray tooLarge =
        "mboxtool: standard input: message larger than %1 bytes (see --max-size), nothing "
        "appended\n";
    QTest::newRow("pipe-that-ends") << QStringList() << message << QString() << 0 << QByteArray();
    // The bound is inclusive: the message has 53 bytes, so 53 accepts it and 52 in the next row
    // refuses it.
    QTest::newRow("exactly-max-size")
        << QStringList{u"--max-size"_s, QString::number(message.size())} << message << QString()
        << 0 << QByteArray();
    QTest::newRow("one-byte-over-max-size")
        << QStringList{u"--max-size"_s, QString::number(message.size() - 1)} << message << QString()
        << 65 << QByteArray(tooLarge).replace("%1", QByteArray::number(message.size() - 1));
    QTest::newRow("pipe-beyond-max-size")
        << QStringList{u"--max-size"_s, u"1K"_s} << message + QByteArray(4096, 'x') << QString()
        << 65 << QByteArray(tooLarge).replace("%1", "1024");
    // /dev/zero never reports an end, so the tool can only finish by giving up once the bound is
    // passed; 1M is 1048576 bytes.
    QTest::newRow("endless-input-stops-at-max-size")
        << QStringList{u"--max-size"_s, u"1M"_s} << QByteArray() << u"/dev/zero"_s << 65
        << QByteArray(tooLarge).replace("%1", "1048576");
    QTest::newRow("empty-input") << QStringList() << QByteArray() << u"/dev/null"_s << 65
                                 << QByteArray("mboxtool: standard input: empty message, nothing "
                                               "appended\n");
}

void TestToolInput::standardInput()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, input);
    QFETCH(QString, inputFile);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, error);

    MailboxDir dir;
    QVERIFY(dir.write(mailbox));
    // The options are global ones and stand in front of the command name.
    const Result result = run(options + QStringList{u"append"_s, dir.path()}, input, inputFile);
    QVERIFY2(result.finished && result.exitCode == exitCode && result.err == error,
             qPrintable(describe(result)));
    if (exitCode == 0) {
        // The tool prints the number of the new message: two were there, so this is the third.
        QCOMPARE(result.out, QByteArray("3\n"));
        // The extra LF is the empty line that the mailbox lacked at its end; the old bytes must
        // stand unchanged before it.
        QVERIFY2(readFile(dir.path()).startsWith(mailbox + '\n'), "the mailbox lost bytes");
        const Result shown = run({u"show"_s, dir.path(), u"3"_s});
        QCOMPARE(shown.out, message);
    } else {
        QVERIFY2(result.out.isEmpty(), result.out.constData());
        // A refusal must leave no trace, not even the empty line that an append puts in front of
        // its message.
        QCOMPARE(readFile(dir.path()), mailbox);
    }
}

// A message file is measured before it is read: one byte over the bound
// is refused, and no message of the command is appended.
void TestToolInput::messageFileOverMaxSize()
{
    MailboxDir dir;
    QVERIFY(dir.write(mailbox));
    const QString small = dir.filePath(u"small"_s);
    const QString large = dir.filePath(u"large"_s);
    QVERIFY(writeFile(small, message));
    // 53 bytes of message, 100 of filler and an LF make 154, one more than the bound of 153 set
    // below.
    QVERIFY(writeFile(large, message + QByteArray(100, 'x') + '\n'));
    const QString bound = QString::number(message.size() + 100);
    // The small file comes first on purpose: a tool that appended each file as it went would have
    // stored it before reaching the large one.
    const Result result = run({u"--max-size"_s, bound, u"append"_s, dir.path(), small, large});
    const QByteArray expected = u"mboxtool: %1: message larger than %2 bytes (see --max-size), "
                                u"nothing appended\n"_s.arg(large, bound)
                                    .toUtf8();
    QVERIFY2(result.finished && result.exitCode == 65 && result.err == expected,
             qPrintable(describe(result)));
    QCOMPARE(readFile(dir.path()), mailbox);
}

void TestToolInput::badMaxSize_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("error");

    // Zero and a negative number, an unknown suffix, a suffix without digits, a fraction, a
    // leading space, hex notation, and a number that fits 64 bits by itself but no longer does
    // once multiplied by the G suffix.
    for (const char *value : {"0", "-1", "1T", "K", "1.5M", " 1", "0x10", "99999999999G"})
        QTest::addRow("value-%s", value)
            << QStringList{u"--max-size"_s, QString::fromLatin1(value), u"append"_s, u"{box}"_s}
            << "mboxtool: bad --max-size value: " + QByteArray(value);
    // The value is good here; the command is what makes the option wrong.
    QTest::newRow("other-command") << QStringList{u"--max-size"_s, u"1M"_s, u"count"_s, u"{box}"_s}
                                   << QByteArray("mboxtool: --max-size applies to append only");
}

void TestToolInput::badMaxSize()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, error);

    MailboxDir dir;
    QVERIFY(dir.write(mailbox));
    arguments.replaceInStrings(u"{box}"_s, dir.path());
    // A good message waits on standard input, so the unchanged mailbox below shows that the bad
    // option stopped the append, not a lack of input.
    const Result result = run(arguments, message);
    // Only the beginning of the error text is compared, which leaves the tool free to add to it.
    QVERIFY2(result.finished && result.exitCode == 64 && result.err.startsWith(error),
             qPrintable(describe(result)));
    QCOMPARE(readFile(dir.path()), mailbox);
}

void TestToolInput::junkRoundTrip_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("junk");

    // The quoted line and the empty line are both part of the junk: show must give them back as
    // they are, without taking the > away.
    QTest::newRow("junk-in-front")
        << "junk\n>From x 10:00\n\n" + mailbox << QByteArray("junk\n>From x 10:00\n\n");
    // The separator line follows directly here and must still be recognised without an empty line
    // in front of it.
    QTest::newRow("junk-without-empty-line") << "junk\n" + mailbox << QByteArray("junk\n");
    // One line: a separator line whose line ends are CRs alone.
    QTest::newRow("cr-only-lines") << QByteArray("From a 10:20\rSubject: x\r\rbody\r")
                                   << QByteArray("From a 10:20\rSubject: x\r\rbody\r");
}

// What list shows can be shown and deleted, the junk in front included.
void TestToolInput::junkRoundTrip()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, junk);

    MailboxDir dir;
    QVERIFY(dir.write(file));
    const Result listed = run({u"list"_s, dir.path()});
    QVERIFY2(listed.finished && listed.exitCode == 0, qPrintable(describe(listed)));
    // The junk is listed as message 1 at the start of the file. It has no separator line, hence
    // the 0 in the third column, where a message that leads the file has the length of its
    // separator line.
    QVERIFY2(listed.out.startsWith("1\t0\t0\t"), listed.out.constData());
    const qsizetype count = listed.out.count('\n');

    const Result shown = run({u"show"_s, dir.path(), u"1"_s});
    QVERIFY2(shown.finished && shown.exitCode == 0 && shown.out == junk,
             qPrintable(describe(shown)));

    const Result deleted = run({u"delete"_s, dir.path(), u"1"_s});
    QVERIFY2(deleted.finished && deleted.exitCode == 0, qPrintable(describe(deleted)));
    // Exactly the junk goes, and what follows moves to the start byte for byte. In the CR-only row
    // the junk is the whole file, so nothing remains.
    QCOMPARE(readFile(dir.path()), file.mid(junk.size()));

    if (count == 1)
        return; // nothing left to list
    const Result after = run({u"list"_s, dir.path()});
    QVERIFY2(after.finished && after.exitCode == 0, qPrintable(describe(after)));
    // One line fewer, and the numbers move up: the former message 2 is message 1 from here on.
    QCOMPARE(after.out.count('\n'), count - 1);
    QVERIFY2(after.out.startsWith("1\t0\t" + QByteArray::number(separator1.size()) + '\t'),
             after.out.constData());
    // One LF after "first", not two: the empty line before the next separator line is not shown as
    // part of the message.
    QCOMPARE(run({u"show"_s, dir.path(), u"1"_s}).out, QByteArray("Subject: one\n\nfirst\n"));
}

void TestToolInput::hugeHeaderBlockListed()
{
    // Just over the limit, in one header line.
    const QByteArray huge =
        separator1 + "Subject: big\nX-Long: " + QByteArray(16 * 1024 * 1024, 'h') + "\n\nbody\n\n" +
        separator2 + "From: Bob <bob@example.net>\nSubject: small\n\nbody\n";
    MailboxDir dir;
    QVERIFY(dir.write(huge));
    const Result listed = run({u"list"_s, dir.path()});
    QVERIFY2(listed.finished && listed.exitCode == 0, qPrintable(describe(listed)));
    const QList<QByteArray> lines = listed.out.split('\n');
    // Two listed messages give three pieces, the last being the empty one after the final LF.
    QCOMPARE(lines.size(), 3);
    // Date, sender and subject are all given as "-", although a Subject stands ahead of the long
    // line: the block is not searched at all.
    QVERIFY2(lines.at(0).endsWith("\t-\t-\t-"), lines.at(0).constData());
    // The large message does not stop the listing. This one has no Date, and its sender is shown
    // by display name.
    QVERIFY2(lines.at(1).endsWith("\t-\tBob\tsmall"), lines.at(1).constData());
    // The size counts the separator line, 13 bytes of "Subject: big" with its LF, 8 of "X-Long: ",
    // the 16 MiB of filler and the LF after it. The empty line that ends the block is not counted.
    const QByteArray note = "mboxtool: " + QFile::encodeName(dir.path()) +
                            ": message 1: header block of " +
                            QByteArray::number(separator1.size() + 13 + 8 + 16 * 1024 * 1024 + 1) +
                            " bytes is larger than 16 MiB; date, sender and subject not looked "
                            "for\n";
    QCOMPARE(listed.err, note);

    // headers and show still give all of it.
    const Result headers = run({u"headers"_s, dir.path(), u"1"_s});
    QVERIFY2(headers.finished && headers.exitCode == 0, qPrintable(describe(headers)));
    // The first double LF begins with the one that ends the long header, so adding 1 gives the
    // length up to and including it. Counting from the start of the file takes in the separator
    // line too.
    QCOMPARE(headers.out.size(), huge.indexOf("\n\n") + 1);
    const Result shown = run({u"show"_s, dir.path(), u"1"_s});
    QVERIFY2(shown.finished && shown.exitCode == 0, qPrintable(describe(shown)));
    // Searching together with separator2 finds the end of the body, not that of the header block.
    // The added 1 keeps the LF after "body" and leaves out the empty line behind it.
    QCOMPARE(shown.out, huge.mid(separator1.size(),
                                 huge.indexOf("\n\n" + separator2) - separator1.size() + 1));
}

// list copies only From, Date and Subject out of the header block; it must
// find them where parsing the whole block finds them.
void TestToolInput::listFindsFieldsLikeParser()
{
    // Each line is a trap for a simple search: text without a colon, a continuation with no field
    // before it, a name in mixed case with a space before its colon, a folded value, a Subject
    // inside the continuation of another field, a CRLF among LFs, and a Subject in the body.
    const QByteArray file = separator1 + "X-Before: a\n"
                                         "not a field line\n"
                                         " continuation of nothing\n"
                                         "sUbJeCt : folded\n"
                                         "\tsubject\n"
                                         "X-Other: b\n"
                                         " Subject: inside a continuation\n"
                                         "From: =?UTF-8?Q?J=C3=B6rg?= <jorg@example.org>\r\n"
                                         "Date: Thu, 01 Feb 2024 11:20:30 +0100\n"
                                         "\n"
                                         "Subject: in the body\n";
    MailboxDir dir;
    QVERIFY(dir.write(file));
    const Result listed = run({u"list"_s, dir.path()});
    QVERIFY2(listed.finished && listed.exitCode == 0, qPrintable(describe(listed)));
    // Four columns come before the date. The split is at tabs only, so the LF that ends the line
    // stays on the subject. The date is given in UTC, 11:20:30 at +0100 becoming 10:20:30Z, and
    // the fold turns into a single space.
    QCOMPARE(listed.out.split('\t').mid(4),
             QList<QByteArray>({"2024-02-01T10:20:30Z", "Jörg", "folded subject\n"}));
}

QTEST_GUILESS_MAIN(TestToolInput)
#include "tst_toolinput.moc"
