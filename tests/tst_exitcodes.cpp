// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// mboxtool's exit statuses come from sysexits.h, so that a mail server that
// runs it as its delivery command retries what may pass (75) and bounces
// only what will not. One row per failure path of the tool, each made real:
// a missing file, a user without the right, a kernel lock held by another
// process, a purge crashed half way, a file size limit, a full tmpfs.

#include <morvane/mbox.h>

#include "faultio.h"
#include "purgefixture.h"
#include "purgejournal.h"
#include "testhooks.h"
#include "testutil.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using Morvane::MBox;
using namespace TestUtil;

namespace {

// The path is fixed when the test is compiled. An empty path stands for a build without the tool,
// and initTestCase() skips the whole test then.
const QString toolPath = QStringLiteral(MORVANE_MBOXTOOL);

// The second message ends with its own line end and no empty line behind it. An append therefore
// has to add the empty line itself, which is why exitCode() looks for twoMessages + "\nFrom "
// after a delivery.
const QByteArray twoMessages =
    separator1 + "Subject: one\n\nbody one\n\n" + separator2 + "Subject: two\n\nbody two\n";
// 43 bytes long. No line begins with "From " ("From:" has a colon), so a delivery stores the text
// without quoting and exitCode() can look for it unchanged at the mailbox's end.
const QByteArray message = "From: a@example.org\nSubject: new\n\nnew mail\n";

// What a row needs besides the tool's arguments.
enum class Setup {
    // No preparation beyond the files that exitCode() writes for every row.
    None,
    // The test process holds the kernel lock on {box} while the tool runs.
    KernelLockHeld,
    // A purge of {box} crashed half way and left its journal.
    CrashedPurge,
    // The tool runs as nobody, {box} readable and writable by root only.
    AsNobody,
    // The tool runs as nobody, {box} readable by everyone.
    AsNobodyReadable,
    // The tool runs with a file size limit of 200 bytes.
    FileSizeLimit,
    // {full} is a mailbox on a tmpfs too small for the message.
    FullFileSystem,
    // PATH holds nothing but an empty directory.
    NoPrograms,
    // Beside {box} lies the journal of a purge of another file.
    ForeignJournal,
};

// Returns the descriptor that carries the lock, which the caller has to close to release it, or -1
// if the file cannot be opened or the lock is refused. F_OFD_SETLK does not wait, so a lock held
// elsewhere fails at once.
int holdKernelLock(const QString &path)
{
    // The lock belongs to the open file description, and a child that inherited the descriptor
    // would keep it alive. O_CLOEXEC stops that when the tool is executed.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    // The zeroes matter: l_start and l_len of 0 cover the file from its start to whatever end it
    // grows to, and the kernel refuses an open-file-description lock whose l_pid is not 0.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // If open() failed, the lock is not tried and the -1 in fd falls through to the return below.
    if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes a mailbox of its own to path, replacing what was there, and purges it twice: once to
// count the I/O calls, once to crash at half that count. False means that a step failed or that
// the second run did not crash.
bool crashPurge(const QString &path)
{
    // The case supplies the mailbox's bytes and, through toDelete(), the messages to remove.
    const PurgeCase c = makePurgeCase(u"every-other"_s, 12);
    // Both runs write the same bytes and use the same tuning, so the call count of the first is a
    // fair measure for the second. The MBox is local to the lambda and goes away before the
    // FaultIo it uses.
    const auto purge = [&](FaultIo &io, int crashAt) {
        MBox mbox;
        Morvane::setFileIo(mbox, &io);
        Morvane::setPurgeTuning(mbox, true, 512, 200, 512);
        // The file is written anew each time because the first run has already purged it.
        if (!writeFile(path, c.file) || !mbox.load(path))
            return false;
        // Armed only after the load, so that the mailbox is already read when the purge begins.
        io.setFault(crashAt, FaultIo::Fault::Crash);
        (void)mbox.purge(c.toDelete(mbox));
        // The purge's own result is dropped, as the second run is meant to fail. True says only
        // that the purge was reached; io.crashed() tells the rest.
        return true;
    };
    // Two objects, so that the calls counted in the first run do not add to those of the second.
    FaultIo counting;
    FaultIo io;
    // The order of the operands matters: the counting run has to end before calls() is read. With
    // 40 calls counted, the second run would crash at 20.
    return purge(counting, 0) && purge(io, counting.calls() / 2) && io.crashed();
}

} // namespace

// Lets the test table carry Setup values from exitCode_data() to exitCode(). The macro specializes
// a template of Qt's and so has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Setup)

class TestExitCodes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before the other test functions, and a skip here skips them all.
    void initTestCase()
    {
        if (toolPath.isEmpty() || !QFileInfo(toolPath).isExecutable())
            QSKIP("mboxtool is not built (MORVANE_BUILD_TOOLS is off)");
    }
    void exitCode_data();
    void exitCode();
    void refusedOption_data();
    void refusedOption();
};

// Rows are grouped by expected status. The same fault can give different statuses for different
// commands, so a row fixes the pair of command and fault, not the fault alone.
void TestExitCodes::exitCode_data()
{
    // The values of each row have to follow in the order and with the types of these columns;
    // exitCode() fetches them by these names.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<int>("exitCode");
    // A piece of standard error; {box} and the others are expanded.
    QTest::addColumn<QString>("said");

    // A placeholder, because the directory with the files is only made when exitCode() runs the
    // row.
    const QString box = u"{box}"_s;
    // 0 and 1: done, and check's findings.
    QTest::newRow("count-works") << QStringList{u"count"_s, box} << Setup::None << 0 << QString();
    // For check, a file that is no mailbox is a finding and gives 1; count on the same file fails
    // with 65 below.
    QTest::newRow("check-finds-junk")
        << QStringList{u"check"_s, u"{junk}"_s} << Setup::None << 1 << QString();
    // The lock file beside {locked} is written moments before the tool runs, so --stale has to
    // leave it alone.
    QTest::newRow("unlock-refuses-a-fresh-lock-file")
        << QStringList{u"unlock"_s, u"--stale"_s, u"{locked}"_s} << Setup::None << 1
        << u"not removed"_s;
    // A journal that belongs to another file must not hold up delivery, hence 0. exitCode() also
    // checks where the message went and that the journal is still there.
    QTest::newRow("append-beside-a-journal-that-does-not-fit")
        << QStringList{u"append"_s, box, u"{message}"_s} << Setup::ForeignJournal << 0
        << QString();
    // 64 EX_USAGE
    QTest::newRow("unknown-command")
        << QStringList{u"frob"_s} << Setup::None << 64 << u"unknown command"_s;
    QTest::newRow("not-a-message-number")
        << QStringList{u"show"_s, box, u"one"_s} << Setup::None << 64 << u"not a message number"_s;
    // 65 EX_DATAERR
    QTest::newRow("not-a-mailbox") << QStringList{u"count"_s, u"{junk}"_s} << Setup::None << 65
                                   << u"{junk} is not an mbox file"_s;
    QTest::newRow("empty-message")
        << QStringList{u"append"_s, box, u"{empty}"_s} << Setup::None << 65 << u"empty message"_s;
    // The message has 43 bytes, well over the limit of 10.
    QTest::newRow("message-over-max-size")
        << QStringList{u"--max-size"_s, u"10"_s, u"append"_s, box, u"{message}"_s} << Setup::None
        << 65 << u"larger than 10 bytes"_s;
    // 66 EX_NOINPUT
    QTest::newRow("no-such-mailbox") << QStringList{u"list"_s, u"{missing}"_s} << Setup::None << 66
                                     << u"Cannot open mbox file {missing}"_s;
    // {missing} is never created by the test. Append may create a mailbox, but delete has to
    // report that there is none.
    QTest::newRow("delete-creates-no-mailbox")
        << QStringList{u"delete"_s, u"{missing}"_s, u"1"_s} << Setup::None << 66
        << u"Cannot open mbox file {missing}"_s;
    QTest::newRow("mailbox-is-a-directory")
        << QStringList{u"count"_s, u"{dir}"_s} << Setup::None << 66 << u"{dir}: is a directory"_s;
    // {box} holds two messages, so 3 is the first number past the end.
    QTest::newRow("no-such-message")
        << QStringList{u"show"_s, box, u"3"_s} << Setup::None << 66 << u"no message 3"_s;
    // Here the mailbox is there and the message file is not, so the error has to name the latter.
    QTest::newRow("no-such-message-file") << QStringList{u"append"_s, box, u"{missing}"_s}
                                          << Setup::None << 66 << u"{missing}: cannot be read"_s;
    QTest::newRow("check-no-such-file")
        << QStringList{u"check"_s, u"{missing}"_s} << Setup::None << 66 << u"no such file"_s;
    // check reports a file it may not read as missing input, 66, while count on the same file
    // gives 77 below.
    QTest::newRow("check-unreadable")
        << QStringList{u"check"_s, box} << Setup::AsNobody << 66 << u"Permission denied"_s;
    // 69 EX_UNAVAILABLE
    QTest::newRow("lock-program-missing")
        << QStringList{u"--lock"_s, u"dotlock"_s, u"count"_s, box} << Setup::NoPrograms << 69
        << u"program mutt_dotlock not found"_s;
    // 73 EX_CANTCREAT
    QTest::newRow("append-cannot-create")
        << QStringList{u"append"_s, u"{dir}/gone/inbox"_s, u"{message}"_s} << Setup::None << 73
        << u"Cannot open mbox file {dir}/gone/inbox"_s;
    // The same mailbox and rights as in delete-not-writable, which expects 77: append counts a
    // mailbox it cannot write as output it cannot create.
    QTest::newRow("append-not-writable") << QStringList{u"append"_s, box, u"{message}"_s}
                                         << Setup::AsNobodyReadable << 73 << u"not writable"_s;
    QTest::newRow("copy-onto-existing-file")
        << QStringList{u"copy"_s, box, u"{junk}"_s} << Setup::None << 73 << u"exists already"_s;
    // A file size limit does not pass by waiting, so this is 73, unlike the full file system below
    // with 75.
    QTest::newRow("append-beyond-file-size-limit")
        << QStringList{u"append"_s, box, u"{message}"_s} << Setup::FileSizeLimit << 73
        << u"File too large"_s;
    // 74 EX_IOERR
    QTest::newRow("check-read-error")
        << QStringList{u"--lock"_s, u"none"_s, u"check"_s, u"/proc/self/mem"_s} << Setup::None << 74
        << u"Input/output error"_s;
    // 75 EX_TEMPFAIL
    QTest::newRow("append-lock-busy")
        << QStringList{u"append"_s, box, u"{message}"_s} << Setup::KernelLockHeld << 75
        << u"Cannot lock mbox file {box}"_s;
    QTest::newRow("delete-lock-busy")
        << QStringList{u"delete"_s, box, u"1"_s} << Setup::KernelLockHeld << 75
        << u"Cannot lock mbox file {box}"_s;
    // Even a command that only reads has to refuse a half-purged mailbox, and its error has to
    // name the command that mends it.
    QTest::newRow("list-interrupted-purge")
        << QStringList{u"list"_s, box} << Setup::CrashedPurge << 75 << u"mboxtool repair"_s;
    // {large} has 262161 bytes and the tmpfs 64 KiB. Space may be freed later, so the status asks
    // for a retry.
    QTest::newRow("append-file-system-full")
        << QStringList{u"append"_s, u"{full}"_s, u"{large}"_s} << Setup::FullFileSystem << 75
        << u"No space left on device"_s;
    // 77 EX_NOPERM
    QTest::newRow("count-unreadable")
        << QStringList{u"count"_s, box} << Setup::AsNobody << 77 << u"Permission denied"_s;
    QTest::newRow("delete-not-writable") << QStringList{u"delete"_s, box, u"1"_s}
                                         << Setup::AsNobodyReadable << 77 << u"not writable"_s;
}

// Writes the files that the placeholders stand for, applies the row's setup, runs the tool once,
// undoes the lock or mount, and only then checks status, output and the mailbox's bytes.
void TestExitCodes::exitCode()
{
    QFETCH(QStringList, arguments);
    QFETCH(Setup, setup);
    QFETCH(int, exitCode);
    QFETCH(QString, said);

    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString box = dir.path();
    // The directory tmpfs exists only in the FullFileSystem setup; in other rows nothing is
    // written here.
    const QString full = dir.filePath(u"tmpfs/inbox"_s);
    const QString junk = dir.filePath(u"junk"_s);
    const QString empty = dir.filePath(u"empty.eml"_s);
    const QString messageFile = dir.filePath(u"message.eml"_s);
    const QString large = dir.filePath(u"large.eml"_s);
    const QString locked = dir.filePath(u"locked"_s);
    QVERIFY(writeFile(junk, "hello\nno separator here\n"));
    QVERIFY(writeFile(empty, QByteArray()));
    QVERIFY(writeFile(messageFile, message));
    QVERIFY(writeFile(large, "Subject: large\n\n" + QByteArray(256 * 1024, 'x') + '\n'));
    QVERIFY(writeFile(locked, twoMessages));
    QVERIFY(writeFile(locked + u".lock"_s, QByteArray()));
    // Used for the arguments and for the expected text, since the tool's errors name real paths.
    const auto expand = [&](QString text) {
        return text.replace(u"{box}"_s, box)
            .replace(u"{full}"_s, full)
            .replace(u"{junk}"_s, junk)
            .replace(u"{empty}"_s, empty)
            .replace(u"{message}"_s, messageFile)
            .replace(u"{large}"_s, large)
            .replace(u"{locked}"_s, locked)
            .replace(u"{missing}"_s, dir.filePath(u"missing"_s))
            .replace(u"{dir}"_s, dir.dirPath());
    };
    // Has to come before the switch, where some setups move the arguments behind a wrapper
    // program's own.
    for (QString &argument : arguments)
        argument = expand(argument);

    QString program = toolPath;
    RunOptions options;
    // -1 also means that there is no lock to release after the run.
    int heldLock = -1;
    bool mounted = false;
    const QString mountPoint = dir.filePath(u"tmpfs"_s);
    switch (setup) {
    case Setup::None:
        break;
    case Setup::KernelLockHeld:
        heldLock = holdKernelLock(box);
        if (heldLock < 0)
            QSKIP("this file system has no open-file-description locks");
        break;
    case Setup::CrashedPurge:
        // Replaces the two messages in {box} by the purge case's mailbox, which is why the
        // comparison at the end leaves this setup out.
        QVERIFY2(crashPurge(box), "the purge did not crash");
        QVERIFY(QFile::exists(journalBeside(box)));
        break;
    case Setup::AsNobody:
    case Setup::AsNobodyReadable: {
        // The list begins with the program to start, followed by its arguments, so it is split
        // again below.
        const QStringList command = asNobody(program, arguments);
        if (command.isEmpty())
            QSKIP("running as root, and setpriv is not installed to run as nobody");
        program = command.first();
        arguments = command.mid(1);
        // Everyone may pass the directory and read the message files.
        QVERIFY(QFile::setPermissions(dir.dirPath(), QFile::ReadOwner | QFile::WriteOwner |
                                                         QFile::ExeOwner | QFile::ExeOther));
        QVERIFY(QFile::setPermissions(messageFile, QFile::ReadOwner | QFile::ReadOther));
        // Mode 0600 for AsNobody, so that even opening for reading fails, and 0604 for
        // AsNobodyReadable, so that reading works and only writing fails.
        QVERIFY(QFile::setPermissions(box, setup == Setup::AsNobody
                                               ? QFile::ReadOwner | QFile::WriteOwner
                                               : QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ReadOther));
        break;
    }
    case Setup::FileSizeLimit: {
        const QString prlimit = QStandardPaths::findExecutable(u"prlimit"_s);
        if (prlimit.isEmpty())
            QSKIP("prlimit is not installed (Debian package util-linux)");
        // prlimit takes its own option first, then the program and that program's arguments. The
        // limit is 10 bytes past the mailbox's present size, so the file as it stands is within it
        // and the 43-byte message cannot fit.
        arguments = QStringList{u"--fsize=%1"_s.arg(twoMessages.size() + 10), program} + arguments;
        program = prlimit;
        break;
    }
    case Setup::FullFileSystem:
        if (!QDir().mkdir(mountPoint) || ::mount("tmpfs", QFile::encodeName(mountPoint).constData(),
                                                 "tmpfs", 0, "size=64k,mode=0700") != 0)
            QSKIP("cannot mount a tmpfs here (needs root)");
        mounted = true;
        // Written after the mount; before it, the file would land in the directory underneath and
        // be hidden.
        QVERIFY(writeFile(full, twoMessages));
        break;
    case Setup::NoPrograms:
        // Nothing creates this directory, so a search along PATH finds no program.
        options.environment.insert(u"PATH"_s, dir.filePath(u"no-programs"_s));
        break;
    case Setup::ForeignJournal: {
        // The purge crashes on another file, and its journal is then renamed to where the one of
        // {box} would be. {box} itself keeps its two messages.
        const QString other = dir.filePath(u"other"_s);
        QVERIFY2(crashPurge(other), "the purge did not crash");
        QVERIFY(QFile::rename(journalBeside(other), journalBeside(box)));
        break;
    }
    }

    // The lock and the mount are undone before the first check, because a failing QVERIFY2 returns
    // from the function at once.
    const RunResult result = runProgram(program, arguments, options);
    if (heldLock >= 0)
        ::close(heldLock);
    // Has to be read before the unmount, which takes the file away.
    const QByteArray fullAfter = readFile(full);
    if (mounted)
        ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);

    // Comes before the exit status, which means something only for a process that has ended.
    QVERIFY2(result.finished, "the tool did not end in time");
    QVERIFY2(result.exitCode == exitCode,
             qPrintable(u"expected exit %1; "_s.arg(exitCode) + describe(result)));
    QVERIFY2(QString::fromUtf8(result.err).contains(expand(said)), qPrintable(describe(result)));
    if (exitCode > 1) {
        // A failure writes nothing to standard output and leaves one line.
        QVERIFY2(result.out.isEmpty(), qPrintable(describe(result)));
        QVERIFY2(result.err.count('\n') <= 2, qPrintable(describe(result)));
    }
    if (setup == Setup::ForeignJournal) {
        // Delivered behind the file's end; the journal left alone.
        QVERIFY2(readFile(box).startsWith(twoMessages + "\nFrom "), readFile(box).constData());
        // The line end behind the message makes the empty line that closes it in the mailbox.
        QVERIFY2(readFile(box).endsWith(message + '\n'), readFile(box).constData());
        QVERIFY(QFile::exists(journalBeside(box)));
    } else if (setup != Setup::CrashedPurge) {
        // Holds for successful rows such as count as well as for failed appends and deletes:
        // neither may leave a trace in {box}.
        QVERIFY2(readFile(box) == twoMessages, "the mailbox changed");
    }
    if (mounted)
        QVERIFY2(fullAfter == twoMessages, "the mailbox on the full file system changed");
}

// An option of another command is refused before the mailbox is touched,
// with the commands that take it named.
void TestExitCodes::refusedOption_data()
{
    // No setup or status column is needed: refusedOption() prepares the same files for each row
    // and expects 64.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");

    const QString box = u"{box}"_s;
    QTest::newRow("count-refuses-no-sync")
        << QStringList{u"count"_s, u"--no-sync"_s, box}
        << u"--no-sync applies to append, copy, delete and repair only"_s;
    // The option stands before the command here and behind it in other rows; both places have to
    // be refused alike.
    QTest::newRow("show-refuses-json") << QStringList{u"--json"_s, u"show"_s, box, u"1"_s}
                                       << u"--json applies to list, check and watch only"_s;
    QTest::newRow("delete-refuses-max-size")
        << QStringList{u"delete"_s, u"--max-size=1M"_s, box, u"1"_s}
        << u"--max-size applies to append only"_s;
    QTest::newRow("copy-refuses-no-index")
        << QStringList{u"copy"_s, u"--no-index"_s, box, u"{copy}"_s}
        << u"--no-index applies to append only"_s;
    QTest::newRow("list-refuses-all")
        << QStringList{u"list"_s, u"--all"_s, box} << u"--all applies to watch only"_s;
    // The option's value is given, so that the refusal is not mistaken for a missing value.
    QTest::newRow("check-refuses-interval")
        << QStringList{u"check"_s, u"--interval"_s, u"1"_s, box}
        << u"--interval applies to watch only"_s;
    QTest::newRow("repair-refuses-stale")
        << QStringList{u"repair"_s, u"--stale"_s, box} << u"--stale applies to unlock only"_s;
    QTest::newRow("append-refuses-age")
        << QStringList{u"append"_s, u"--age"_s, u"5"_s, box, u"{message}"_s}
        << u"--age applies to unlock only"_s;
    QTest::newRow("help-refuses-json") << QStringList{u"help"_s, u"--json"_s}
                                       << u"--json applies to list, check and watch only"_s;
}

// Besides the message, checks that the refusal came early enough: the mailbox keeps its bytes and
// copy's target is not created.
void TestExitCodes::refusedOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);

    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString messageFile = dir.filePath(u"message.eml"_s);
    const QString copy = dir.filePath(u"copy"_s);
    QVERIFY(writeFile(messageFile, message));
    for (QString &argument : arguments)
        argument.replace(u"{box}"_s, dir.path())
            .replace(u"{message}"_s, messageFile)
            .replace(u"{copy}"_s, copy);

    const RunResult result = runProgram(toolPath, arguments, RunOptions());
    QVERIFY2(result.finished && result.exitCode == 64 && result.out.isEmpty() &&
                 QString::fromUtf8(result.err).contains(said),
             qPrintable(describe(result)));
    QCOMPARE(readFile(dir.path()), twoMessages);
    // Only the copy row names this path; in the other rows the check passes trivially.
    QVERIFY(!QFile::exists(copy));
}

QTEST_GUILESS_MAIN(TestExitCodes)
#include "tst_exitcodes.moc"
