// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// mboxtool check, envelope lines on append and --content-length, run as a
// user runs the tool: a child process on real files, its exit status and
// output looked at.

#include "faultio.h"
#include "purgefixture.h"
#include "testhooks.h"
#include "testutil.h"
#include "toolrun.h"

#include <morvane/mbox.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace TestUtil;

namespace {

// Both paths are string literals passed in as macros by the build. An empty toolPath means there
// is no tool to run; initTestCase() tests for that before any other slot starts the program.
const QString toolPath = QStringLiteral(MORVANE_MBOXTOOL);
const QString dovecotFixture = QStringLiteral(MORVANE_TEST_DATA "/content-length/dovecot-lda.mbox");

// Each message ends in the empty line that must stand before the next separator line, so the two
// joined give no finding. After its separator line message1 holds 17 bytes: 11 for the subject
// line, 1 for the empty line, 4 for "abc" and its newline, and 1 for the closing empty line. The
// offsets expected in findings_data() are counted from this layout, so a change to the texts here
// moves them.
const QByteArray message1 = separator1 + "Subject: a\n\nabc\n\n";
const QByteArray message2 = separator2 + "Subject: b\n\nde\n\n";
const QByteArray clean = message1 + message2;

using Result = RunResult;

// For runs that need no RunOptions of their own. exitStatus() and unreadableFile() call
// runProgram() themselves, the one to set a time limit, the other to put another command in front
// of the tool.
Result run(const QStringList &arguments)
{
    return runProgram(toolPath, arguments);
}

// The JSON lines of check --json; an empty list when one does not parse.
QList<QJsonObject> jsonLines(const QByteArray &out)
{
    // The list keeps the order of the output. The tests rely on that order: findings come first
    // and the summary is the last object.
    QList<QJsonObject> objects;
    for (const QByteArray &line : out.split('\n')) {
        // Output that ends in a newline leaves an empty piece after the last split, which is no
        // JSON line.
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // One bad line discards the objects already read, so a test that expects a certain number
        // of objects fails on half-valid output instead of passing on the part that parsed.
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return {};
        objects.append(document.object());
    }
    return objects;
}

} // namespace

// Runs the built mboxtool on mailboxes made in a fresh temporary directory for each case, and
// compares exit status, standard output and standard error with what is expected. Most slots read
// the JSON form of check, because its kinds, offsets and counts compare exactly; findings() holds
// the text form against it as well. Where a crashed delete is needed, the library is driven in
// this process with a faulty file layer, and the tool is then run on the files that remain. No
// slot uses the files of another, so they can run singly and in any order.
class TestCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase() makes Qt Test leave out all the other slots, so a build without
        // the tool reports a skip and not a row of failures.
        if (toolPath.isEmpty() || !QFileInfo(toolPath).isExecutable())
            QSKIP("mboxtool is not built (MORVANE_BUILD_TOOLS is off)");
    }

    void findings_data()
    {
        // An empty kind stands for a mailbox without findings. Message numbers start at 1; 0
        // stands for a finding that belongs to no message, and findings() then compares no offset.
        // Offsets are bytes from the start of the file.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("message");
        QTest::addColumn<int>("offset");

        // The size of the first message is also the offset at which the second one's separator
        // line starts.
        const int second = int(message1.size());
        QTest::newRow("clean") << clean << QString() << 0 << 0;
        // The 12 bytes after the separator line are "Subject: a" with its newline (11) and the
        // empty line (1), so the offset is that of the "F" in "From here on".
        QTest::newRow("unquoted-from") << separator1 + "Subject: a\n\nFrom here on\n\n" + message2
                                       << u"unquoted-from"_s << 1 << int(separator1.size()) + 12;
        // This line still opens a message, so the finding belongs to message 2. In the next row
        // the line at the same offset is not taken as a separator; it stays text of message 1, and
        // the finding carries that number.
        QTest::newRow("separator-without-date") << message1 + "From bob 10:20\nSubject: b\n\nde\n\n"
                                                << u"separator-without-date"_s << 2 << second;
        QTest::newRow("strict-separator-ignored")
            << message1 + "From bob@example.net Fri Mar  8 7:05 2024\nSubject: b\n\nde\n\n"
            << u"strict-separator-ignored"_s << 1 << second;
        // The body contains a full separator line after an empty line. Its 53 bytes are 3 for "x"
        // and the empty line, 48 for the "From carol" line and 2 for "y", so a Content-Length of
        // 53 reaches past that line and keeps it in the message.
        const QByteArray body = "x\n\nFrom carol@example.com Sat Apr 13 23:59:59 2024\ny\n";
        // The header claims 3 bytes, which ends inside "abcdef". The finding is about the message
        // as a whole and so gives the offset of its separator line, 0.
        QTest::newRow("content-length-mismatch")
            << separator1 + "Content-Length: 3\n\nabcdef\n\n" + message2
            << u"content-length-mismatch"_s << 1 << 0;
        QTest::newRow("content-length-spans")
            << separator1 + "Content-Length: " + QByteArray::number(body.size()) + "\n\n" + body +
                   "\n" + message2
            << u"content-length-spans"_s << 1
            << int(separator1.size() +
                   QByteArray("Content-Length: " + QByteArray::number(body.size()) + "\n\nx\n\n")
                       .size());
        // The offset is that of the first line that ends in CR LF, right after the separator line.
        QTest::newRow("mixed-line-ends") << separator1 + "Subject: a\r\n\r\nabc\r\n\r\n" + message2
                                         << u"mixed-line-ends"_s << 1 << int(separator1.size());
        // The _ba suffix takes the length from the literal; as a plain C string the text would end
        // at the NUL. The offset is that of the NUL itself: 11 bytes of subject line, 1 of empty
        // line and 1 for the "d" make 13.
        QTest::newRow("nul-bytes") << message1 + separator2 + "Subject: b\n\nd\0e\n\n"_ba
                                   << u"nul-bytes"_s << 2 << second + int(separator2.size()) + 13;
        // Cutting the last byte of message1 removes its empty line and moves the second separator
        // line one byte forward, to second - 1. The finding gives that offset but the number of
        // the message that lacks the empty line.
        QTest::newRow("no-empty-line-before-separator")
            << message1.chopped(1) + message2 << u"no-empty-line-before-separator"_s << 1
            << second - 1;
        // The offset is the start of the unfinished line "de", 12 bytes after the separator line,
        // and not the end of the file.
        QTest::newRow("no-final-newline")
            << message1 + separator2 + "Subject: b\n\nde" << u"no-final-newline"_s << 2
            << second + int(separator2.size()) + 12;
        // Text ahead of the first separator line is reported under message 1, at the start of the
        // file.
        QTest::newRow("junk-before-first-separator")
            << "junk\n\n" + clean << u"junk-before-first-separator"_s << 1 << 0;
        QTest::newRow("no-separator") << QByteArray("hello\n") << u"no-separator"_s << 0 << 0;
    }

    // Each mailbox has one thing wrong and gives exactly that finding, with
    // the message and offset it concerns, as text and as JSON.
    void findings()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, kind);
        QFETCH(int, message);
        QFETCH(int, offset);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"inbox"_s);
        QVERIFY(writeFile(path, content));

        const Result text = run({u"check"_s, path});
        // Status 1 says that something was found. Errors in the use of the tool or in opening the
        // file have statuses of their own, see exitStatus_data().
        QCOMPARE(text.exitCode, kind.isEmpty() ? 0 : 1);
        // The dialect line, where the file tells one, is no finding.
        QList<QByteArray> lines = text.out.trimmed().split('\n');
        // The line is dropped before the lines are counted, so that what remains is one line for a
        // finding, if there is one, and the summary.
        lines.removeIf([&](const QByteArray &line) {
            return line.startsWith(path.toUtf8() + ": written as ");
        });
        QVERIFY2(lines.last().startsWith(path.toUtf8() + ": "), text.out.constData());

        const Result json = run({u"check"_s, u"--json"_s, path});
        // Both forms must agree on the status, so a script may switch to --json without changing
        // how it tests the result.
        QCOMPARE(json.exitCode, text.exitCode);
        const QList<QJsonObject> objects = jsonLines(json.out);
        QVERIFY2(!objects.isEmpty(), json.out.constData());
        const QJsonObject summary = objects.last();
        QCOMPARE(summary.value(u"kind"_s).toString(), u"summary"_s);
        // The size in the summary is the whole file in bytes, including any junk, NUL bytes or CR
        // that the row puts in.
        QCOMPARE(summary.value(u"size"_s).toInteger(), content.size());
        // For the other rows check and count must divide the file into the same number of
        // messages, which shows that a finding does not change how the mailbox is read.
        if (kind != u"no-separator"_s) {
            const Result count = run({u"count"_s, path});
            QCOMPARE(summary.value(u"messages"_s).toInteger(), count.out.trimmed().toInt());
        }

        if (kind.isEmpty()) {
            QCOMPARE(objects.size(), 1);
            QVERIFY2(lines.size() == 1 && lines.first().endsWith(", no findings"),
                     text.out.constData());
            return;
        }
        // Two entries are the finding and the summary. A third would mean that one defect is
        // reported under two kinds.
        QVERIFY2(objects.size() == 2 && lines.size() == 2,
                 qPrintable(u"expected one finding:\n"_s + QString::fromUtf8(text.out)));
        const QJsonObject finding = objects.first();
        QCOMPARE(finding.value(u"kind"_s).toString(), kind);
        QVERIFY(!finding.value(u"reason"_s).toString().isEmpty());
        // The key must hold null, or be absent, where no message exists; a 0 would look like a
        // message number.
        if (message == 0) {
            QVERIFY(finding.value(u"message"_s).isNull());
        } else {
            // toInt() gives 0 for an absent value too, so in the rows with offset 0 it is the text
            // line compared below that proves the offset was reported.
            QCOMPARE(finding.value(u"message"_s).toInt(), message);
            QCOMPARE(finding.value(u"offset"_s).toInt(), offset);
            QVERIFY2(lines.first().startsWith(
                         u"message %1, offset %2: "_s.arg(message).arg(offset).toUtf8()),
                     lines.first().constData());
        }
        QVERIFY2(lines.first().endsWith(" [" + kind.toUtf8() + "]"), lines.first().constData());
        QVERIFY(lines.last().endsWith(", 1 finding"));
    }

    // A lock file beside the mailbox is reported as a finding, with its path and its age, and does
    // not keep check from reading the mailbox: the summary still follows.
    void lockFileWithAge()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"inbox"_s);
        const QString lock = path + u".lock"_s;
        QVERIFY(writeFile(path, clean));
        QVERIFY(writeFile(lock, QByteArray()));
        QFile lockFile(lock);
        QVERIFY(lockFile.open(QIODevice::ReadWrite));
        // The modification time is set an hour back so that the age is known. It can only be set
        // through an open file, hence the open() above.
        QVERIFY(lockFile.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                     QFileDevice::FileModificationTime));
        lockFile.close();

        const Result result = run({u"check"_s, u"--json"_s, path});
        QCOMPARE(result.exitCode, 1);
        const QList<QJsonObject> objects = jsonLines(result.out);
        QCOMPARE(objects.size(), 2);
        QCOMPARE(objects.first().value(u"kind"_s).toString(), u"lock-file"_s);
        const QString reason = objects.first().value(u"reason"_s).toString();
        // The clock may pass into the next second between setting the time and the tool's look at
        // it, so 3601 is accepted beside 3600.
        QVERIFY2(reason.contains(lock) &&
                     (reason.contains(u"3600 s old"_s) || reason.contains(u"3601 s old"_s)),
                 qPrintable(reason));
        // The finding concerns a file beside the mailbox and no place in it, so there is no offset
        // to give.
        QVERIFY(objects.first().value(u"offset"_s).isNull());

        // --lock-file names another lock file.
        const Result other =
            run({u"check"_s, u"--lock-file"_s, dir.filePath(u"other.lock"_s), path});
        // With the other name, which does not exist, the old lock file is no longer looked at, and
        // the otherwise clean mailbox gives status 0.
        QCOMPARE(other.exitCode, 0);
    }

    // A delete killed in the middle leaves its journal: check points at it.
    void interruptedPurge()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"inbox"_s);
        const TestUtil::PurgeCase purge = TestUtil::makePurgeCase(u"first-only"_s);
        QVERIFY(writeFile(path, purge.file));
        {
            // The mailbox is declared after the file layer it uses and is therefore destroyed
            // before it. The inner block ends both before the tool is started, so that the tool
            // meets only what the crash left on disk.
            TestUtil::FaultIo io;
            Morvane::MBox mbox;
            Morvane::setFileIo(mbox, &io);
            QVERIFY(mbox.load(path));
            QList<Morvane::MBoxEntry> deleted;
            // The flags in purge.deleted run parallel to the mailbox's entries: a true at index 0
            // selects the first message.
            for (qsizetype i = 0; i < purge.deleted.size(); ++i) {
                if (purge.deleted.at(i))
                    deleted.append(mbox.entries().at(i));
            }
            // Past the journal's creation, before the purge's end.
            io.setFault(16, TestUtil::FaultIo::Fault::Crash);
            // The purge has to fail here. Had it succeeded, the fault came too late and there
            // would be no interrupted state to check.
            QVERIFY(!mbox.purge(deleted));
        }
        const QString journal = TestUtil::journalBeside(path);
        QVERIFY2(QFile::exists(journal), "the crashed purge left no journal");
        const Result result = run({u"check"_s, u"--json"_s, path});
        QCOMPARE(result.exitCode, 1);
        bool found = false;
        for (const QJsonObject &object : jsonLines(result.out)) {
            // Only the presence of this finding is required, with the journal's path in its
            // reason. A half-moved mailbox may give other findings too, so their number is left
            // open.
            found = found || (object.value(u"kind"_s).toString() == u"interrupted-purge"_s &&
                              object.value(u"reason"_s).toString().contains(journal));
        }
        QVERIFY2(found, result.out.constData());
    }

    // A journal damaged in both copies of its header, from a delete killed
    // after it began to move mail: check names it, repair refuses it, and
    // neither file is written.
    void damagedJournal()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"inbox"_s);
        const TestUtil::PurgeCase purge = TestUtil::makePurgeCase(u"first-only"_s);
        QVERIFY(writeFile(path, purge.file));
        {
            TestUtil::FaultIo io;
            Morvane::MBox mbox;
            Morvane::setFileIo(mbox, &io);
            QVERIFY(mbox.load(path));
            // The fault is set after load(), so that it strikes in the purge and not while the
            // mailbox is being read.
            io.setFault(16, TestUtil::FaultIo::Fault::Crash);
            QVERIFY(!mbox.purge(purge.toDelete(mbox)));
        }
        const QString journal = TestUtil::journalBeside(path);
        QByteArray bytes = TestUtil::readFile(journal);
        // The size is tested before the writes below, the further of which is at index 8232; a
        // file of more than 8256 bytes covers it.
        QVERIFY2(bytes.size() > 8192 + 64, "the crashed purge left no journal");
        // An exclusive or with 1 flips the lowest bit, so the byte differs whatever it held. The
        // same byte is changed in the second copy, 8192 bytes on, since with one copy left intact
        // the header would not be damaged in both.
        bytes[40] = char(bytes.at(40) ^ 1);
        bytes[8192 + 40] = char(bytes.at(8192 + 40) ^ 1);
        QVERIFY(writeFile(journal, bytes));
        // Taken after the crash and before the tool runs, this is the half-purged state that both
        // check and repair must leave byte for byte.
        const QByteArray mailbox = TestUtil::readFile(path);

        const Result result = run({u"check"_s, u"--json"_s, path});
        QCOMPARE(result.exitCode, 1);
        bool found = false;
        for (const QJsonObject &object : jsonLines(result.out))
            found = found || object.value(u"kind"_s).toString() == u"damaged-journal"_s;
        QVERIFY2(found, result.out.constData());

        const Result repair = run({u"repair"_s, path});
        QCOMPARE(repair.exitCode, 75); // EX_TEMPFAIL, as every refused journal
        // The refusal is looked for in both streams: standard output gives the outcome for the
        // mailbox, standard error the complaint.
        QVERIFY2(repair.out.contains("refused (damaged journal"), repair.out.constData());
        QVERIFY2(repair.err.contains("damaged"), repair.err.constData());
        QVERIFY2(TestUtil::readFile(path) == mailbox, "the mailbox was written");
        QVERIFY2(TestUtil::readFile(journal) == bytes, "the journal was changed");
    }

    void exitStatus_data()
    {
        // MISSING, DIR and FIFO in the arguments are placeholders that exitStatus() replaces with
        // paths in its own directory, since no directory exists yet while the rows are made.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("error");

        // 64 (EX_USAGE) for the command line, 66 (EX_NOINPUT) for a file
        // that cannot be looked at: neither is a finding (1).
        QTest::newRow("no-file") << QStringList{u"check"_s} << 64
                                 << QByteArray("missing arguments");
        // The files a and b are not created. The status expected is still 64 and not 66: the
        // arguments are counted before any file is looked at.
        QTest::newRow("two-files")
            << QStringList{u"check"_s, u"a"_s, u"b"_s} << 64 << QByteArray("too many arguments");
        QTest::newRow("unknown-option")
            << QStringList{u"check"_s, u"--strict"_s, u"a"_s} << 64 << QByteArray("'strict'");
        QTest::newRow("missing-file")
            << QStringList{u"check"_s, u"MISSING"_s} << 66 << QByteArray("no such file");
        QTest::newRow("directory")
            << QStringList{u"check"_s, u"DIR"_s} << 66 << QByteArray("is a directory");
        // Without a lock nothing else stands between the tool and the FIFO.
        QTest::newRow("fifo-without-lock")
            << QStringList{u"--lock"_s, u"none"_s, u"check"_s, u"FIFO"_s} << 66
            << QByteArray("is a FIFO, not a mailbox");
        QTest::newRow("fifo") << QStringList{u"check"_s, u"FIFO"_s} << 66
                              << QByteArray("is a FIFO, not a mailbox");
    }

    void exitStatus()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, error);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        arguments.replaceInStrings(u"MISSING"_s, dir.filePath(u"missing"_s));
        arguments.replaceInStrings(u"DIR"_s, dir.path());
        const QString fifo = dir.filePath(u"fifo"_s);
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        arguments.replaceInStrings(u"FIFO"_s, fifo);
        RunOptions options;
        // A tool that blocked on opening the FIFO would never return by itself. After ten seconds
        // the run counts as not finished, and that is tested before the exit status, which means
        // nothing in such a case.
        options.timeoutMs = 10000;
        const Result result = runProgram(toolPath, arguments, options);
        QVERIFY2(result.finished, "the tool did not end in time");
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.err.contains(error), result.err.constData());
        // Standard output stays empty on an error, so a script that reads it cannot take a failed
        // check for a result.
        QVERIFY2(result.out.isEmpty(), "an error also printed a summary");
    }

    void unreadableFile()
    {
        // Root reads a file without read permission: the check runs as nobody.
        const QStringList command = asNobody(toolPath, {u"check"_s});
        if (command.isEmpty())
            QSKIP("running as root, and setpriv is not installed to run as nobody");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Others get the right to pass through the directory but not to list it. Without it the
        // error would come from the directory, and the file's own permissions would not be tested.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ExeOther));
        const QString path = dir.filePath(u"inbox"_s);
        QVERIFY(writeFile(path, clean));
        // Only the owner's write permission remains, so reading is refused to the owner as well as
        // to nobody, and the test holds when it is not run as root.
        QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
        const Result result = runProgram(command.first(), command.mid(1) + QStringList{path});
        // Not a finding: a file it cannot open is missing input.
        QCOMPARE(result.exitCode, 66);
        QVERIFY2(result.err.contains("Permission denied"), result.err.constData());
        QVERIFY(result.out.isEmpty());
    }

    // The real deliverer's mailbox: one message by default and with
    // --content-length, two with --no-content-length, and check tells the
    // two apart.
    void contentLengthOption()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"inbox"_s);
        QVERIFY(QFile::copy(dovecotFixture, path));
        // QFile::copy() takes over the permissions of the source, which may be read-only; the
        // delete at the end needs a writable mailbox.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const QByteArray file = readFile(path);

        QCOMPARE(run({u"--no-content-length"_s, u"count"_s, path}).out, QByteArray("2\n"));
        QCOMPARE(run({u"--content-length"_s, u"count"_s, path}).out, QByteArray("1\n"));
        QCOMPARE(run({u"count"_s, path}).out, QByteArray("1\n"));
        // The two options contradict each other, and giving both is a usage error; neither wins by
        // coming last.
        QCOMPARE(run({u"--content-length"_s, u"--no-content-length"_s, u"count"_s, path}).exitCode,
                 64); // EX_USAGE
        const Result show = run({u"show"_s, path, u"1"_s});
        QCOMPARE(show.exitCode, 0);
        // What show prints is the file without its separator line and without the final newline,
        // which belongs to the mailbox and not to the message. The inner separator line must still
        // be in it.
        QCOMPARE(show.out, file.mid(file.indexOf('\n') + 1).chopped(1));

        const Result check = run({u"check"_s, u"--json"_s, path});
        QCOMPARE(check.exitCode, 1);
        const QList<QJsonObject> objects = jsonLines(check.out);
        QCOMPARE(objects.size(), 2);
        QCOMPARE(objects.first().value(u"kind"_s).toString(), u"content-length-spans"_s);
        QCOMPARE(objects.last().value(u"messages"_s).toInt(), 1);
        const Result plain = run({u"--no-content-length"_s, u"check"_s, u"--json"_s, path});
        QCOMPARE(jsonLines(plain.out).last().value(u"messages"_s).toInt(), 2);
        // Read without the header, the file counts two messages, and the summary names the option
        // that would read it as its deliverer meant.
        QCOMPARE(jsonLines(plain.out).last().value(u"options"_s).toString(), u"--content-length"_s);

        // Deleting the one message leaves nothing of it behind.
        const Result remove = run({u"delete"_s, path, u"1"_s});
        QVERIFY2(remove.exitCode == 0, remove.err.constData());
        // If the delete went by separator lines alone, the part from the inner one on would remain
        // as a message of its own.
        QCOMPARE(QFileInfo(path).size(), 0);
    }

    // A file cut by bare separator lines: each is a finding that names
    // --separators loose, which the summary's options give too; with the
    // option the file is as many messages and nothing is found.
    void suggestsLooseSeparators()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"archive"_s);
        QByteArray file = message1;
        // The loop adds five messages, "From user@host" for even i and "From -" for odd i. With
        // the message added below it there are six bare separator lines after the one full
        // separator line of message1.
        for (int i = 0; i < 5; ++i)
            file += (i % 2 ? "From -\n"_ba : "From user@host\n"_ba) + "Subject: x\n\nbody\n\n";
        // Under a line of text, such a line is no separator line either way.
        file += "From user@host\nSubject: y\n\nDear me,\nFrom me\n\n";
        QVERIFY(writeFile(path, file));

        const Result check = run({u"check"_s, u"--json"_s, path});
        QCOMPARE(check.exitCode, 1);
        const QList<QJsonObject> objects = jsonLines(check.out);
        // Six bare separators, the "From me" line and the summary make 8.
        QCOMPARE(objects.size(), 8);
        for (qsizetype i = 0; i < 6; ++i) {
            QCOMPARE(objects.at(i).value(u"kind"_s).toString(), u"bare-separator"_s);
            QVERIFY(objects.at(i).value(u"reason"_s).toString().contains(u"--separators loose"_s));
        }
        QCOMPARE(objects.at(6).value(u"kind"_s).toString(), u"unquoted-from"_s);
        // By default bare lines do not separate, so all the text belongs to message1. Read
        // loosely, the same file has 1 + 5 + 1 = 7 messages.
        QCOMPARE(objects.last().value(u"messages"_s).toInt(), 1);
        QCOMPARE(objects.last().value(u"options"_s).toString(), u"--separators loose"_s);
        const Result text = run({u"check"_s, path});
        QVERIFY2(text.out.contains("read it with --separators loose\n"), text.out.constData());

        const Result loose = run({u"--separators"_s, u"loose"_s, u"check"_s, u"--json"_s, path});
        const QList<QJsonObject> looseObjects = jsonLines(loose.out);
        QVERIFY(!looseObjects.isEmpty());
        QCOMPARE(looseObjects.last().value(u"messages"_s).toInt(), 7);
        // Once the option is in use there is nothing left to suggest, and the summary's options
        // are empty.
        QCOMPARE(looseObjects.last().value(u"options"_s).toString(), QString());
        for (const QJsonObject &object : looseObjects)
            QVERIFY(object.value(u"kind"_s).toString() != u"bare-separator"_s);
        QCOMPARE(run({u"--separators"_s, u"loose"_s, u"count"_s, path}).out, QByteArray("7\n"));
        QCOMPARE(run({u"count"_s, path}).out, QByteArray("1\n"));
        QCOMPARE(run({u"--separators"_s, u"lax"_s, u"count"_s, path}).exitCode, 64); // EX_USAGE
    }

    void envelope_data()
    {
        // The columns are the file given to append, the part of it that must be stored as the
        // message, and the separator line that must be written above it.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("separator");

        const QByteArray headers = "From: Carol <carol@example.com>\n"
                                   "Subject: s\n"
                                   "Date: Sat, 13 Apr 2024 23:59:59 +0200\n"
                                   "\n"
                                   "text\n";
        // The line built from the headers alone: the sender is the address in From:, and the time
        // is the Date: in UTC, so 23:59:59 +0200 becomes 21:59:59.
        const QByteArray fromHeaders = "From carol@example.com Sat Apr 13 21:59:59 2024\n";
        // An envelope line wins over the headers and is written anew and not copied: the day " 1"
        // becomes "01". In the next row the offset is also worked in, 10:20:30 +0100 becoming
        // 09:20:30.
        QTest::newRow("valid-envelope")
            << "From dave@example.org Thu Feb  1 10:20:30 2024\n" + headers << headers
            << QByteArray("From dave@example.org Thu Feb 01 10:20:30 2024\n");
        QTest::newRow("envelope-with-offset")
            << "From dave@example.org Thu Feb  1 10:20:30 +0100 2024\n" + headers << headers
            << QByteArray("From dave@example.org Thu Feb 01 09:20:30 2024\n");
        // Sender and date are chosen separately. Here the sender is dave, from the envelope, and
        // the missing date comes from Date:; in the row below it is the other way round, with
        // carol from the From: header and the envelope's date.
        QTest::newRow("envelope-without-date")
            << "From dave@example.org\n" + headers << headers
            << QByteArray("From dave@example.org Sat Apr 13 21:59:59 2024\n");
        QTest::newRow("envelope-without-sender")
            << "From  Thu Feb  1 10:20:30 2024\n" + headers << headers
            << QByteArray("From carol@example.com Thu Feb 01 10:20:30 2024\n");
        const QByteArray subjectFirst = "Subject: s\n" + headers;
        QTest::newRow("no-envelope") << subjectFirst << subjectFirst << fromHeaders;
        // "From:" is a header, not an envelope line.
        QTest::newRow("from-header-first") << headers << headers << fromHeaders;
    }

    void envelope()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, separator);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString mailbox = dir.filePath(u"inbox"_s);
        const QString message = dir.filePath(u"message.eml"_s);
        QVERIFY(writeFile(message, file));
        const Result append = run({u"append"_s, mailbox, message});
        QVERIFY2(append.exitCode == 0, append.err.constData());
        // The mailbox did not exist before, so this is the whole of what append writes: the
        // separator line, the message unchanged, and a newline for the empty line that ends it.
        QCOMPARE(readFile(mailbox), separator + stored + "\n");
        QCOMPARE(run({u"show"_s, mailbox, u"1"_s}).out, stored);
        // Status 0 means that check has nothing to report, so what append writes meets the rules
        // that check applies.
        QCOMPARE(run({u"check"_s, mailbox}).exitCode, 0);
    }

    void helpDescribesCheck()
    {
        const Result help = run({u"help"_s, u"check"_s});
        QCOMPARE(help.exitCode, 0);
        // A kind named in the help must also be in the manual page, so the two cannot drift apart
        // for the kinds in this list. A new kind is covered only once it is added here.
        for (const char *kind :
             {"unquoted-from", "separator-without-date", "strict-separator-ignored", "bare-separator",
              "content-length-mismatch", "content-length-spans", "mixed-line-ends", "nul-bytes",
              "no-empty-line-before-separator", "no-final-newline", "junk-before-first-separator",
              "no-separator", "lock-file", "interrupted-purge"}) {
            QVERIFY2(help.out.contains(kind), kind);
            // In the manual page's source hyphens are written as \-, so the kind is escaped before
            // the search: lock-file is looked for as lock\-file.
            QVERIFY2(readFile(QStringLiteral(MORVANE_TEST_DATA "/../../doc/mboxtool.1"))
                         .contains(QByteArray(kind).replace("-", "\\-")),
                     kind);
        }
        const Result append = run({u"help"_s, u"append"_s});
        QVERIFY2(append.out.contains("envelope line") && append.out.contains("win over"),
                 append.out.constData());
    }
};

// Makes a QCoreApplication without a GUI, so the test runs where there is no display.
QTEST_GUILESS_MAIN(TestCheck)
#include "tst_check.moc"
