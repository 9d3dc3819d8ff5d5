// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// error() and errorString(): every call that fails says which kind of
// failure it was and names the file in one sentence; the next call that
// succeeds clears both. The failures are real ones: a missing file, a FIFO,
// a user without the right, the real lockfile program holding the lock, a
// purge crashed through the file seam, read and write errors injected
// there, and a full tmpfs.

#include <morvane/mbox.h>

#include "faultio.h"
#include "locktable.h"
#include "purgefixture.h"
#include "purgejournal.h"
#include "testhooks.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using Morvane::MBox;
using Morvane::MBoxEntry;
using namespace TestUtil;

namespace {

// Starting content of the mailbox in each test. Failed saves are also checked against it byte for
// byte, so it must stay exactly what was written before the call.
const QByteArray twoMessages =
    separator1 + "Subject: one\n\nbody one\n\n" + separator2 + "Subject: two\n\nbody two\n";

// Each value has one row in failingCall_data(), which gives the expected error, and one case in
// run(), which provokes it. A new scenario needs all three.
enum class Failing {
    MissingReadOnly,
    MissingDirectory,
    Directory,
    Fifo,
    NoPermission,
    NotMailbox,
    LockHeldByLockfile,
    KernelLockHeld,
    LockLost,
    PendingJournal,
    StaleIndex,
    LoadReadError,
    ReadRawReadError,
    ReadSpooledReadError,
    ReadSpooledHeadersReadError,
    SaveSpooledReadError,
    SaveWriteError,
    SaveNoSpace,
    SaveQuota,
    SaveTooLarge,
    SaveFullTmpfs,
    SaveReadOnly,
    PurgeInvalidEntry,
    PurgeReadOnly,
    ReadInvalidEntry,
    RefreshRemoved,
    SetLockTypeMissingProgram,
    CopyOntoExisting,
    LockUnbound,
};

// What a scenario did: whether the call reported its failure through its
// result, and the file its sentence must name.
struct Outcome
{
    // Starts as false, so a scenario that breaks out early because its setup failed makes the test
    // fail rather than pass unnoticed.
    bool reported = false;
    QString named;
    // When set, what the sentence must also say.
    QString says;
    // Set when the scenario cannot run here.
    QString skip;
    // What a child process found, when the call ran there.
    std::optional<MBox::Error> error;
    // Read only when `error` is set; otherwise failingCall() asks its own MBox for the sentence.
    QString text;
};

// Takes an open-file-description lock on `path`, which conflicts with the
// library's own even inside this process; -1 when it cannot.
int holdKernelLock(const QString &path)
{
    // A write lock needs a descriptor open for writing, hence O_RDWR although nothing is written.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Zeroing matters: l_pid must be 0 for open-file-description locks, and l_start and l_len of 0
    // cover the whole file, however far it grows.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_OFD_SETLK does not wait: a conflicting lock or a file system without such locks gives an
    // error at once.
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and must keep it open for as long as the lock is needed,
    // since closing it drops the lock.
    return fd;
}

// Loads `path` in a child process that runs as nobody, and reports its
// error() and errorString() back through a pipe.
bool loadAsNobody(const QString &path, MBox::Error *error, QString *text)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return false;
    // Giving up root with setuid() cannot be undone, so it happens in a child and the test process
    // keeps its rights for the later rows.
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::close(pipeFds[0]);
        // The order is fixed: groups and group id go first, because after setuid() the process no
        // longer has the right to change them. Exit status 2 makes the parent return false.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        MBox mbox;
        mbox.setReadOnly(true);
        const bool loaded = mbox.load(path);
        // The report is the error number, a newline, then the sentence, so number 3 would travel
        // as "3\n" followed by the text. The child leaves through _exit(), which skips the exit
        // handlers and static destructors it inherited from the test program.
        const QByteArray report =
            QByteArray::number(int(mbox.error())) + '\n' + mbox.errorString().toUtf8();
        (void)!::write(pipeFds[1], report.constData(), size_t(report.size()));
        ::_exit(loaded ? 1 : 0);
    }
    ::close(pipeFds[1]);
    QByteArray report;
    char buffer[512];
    // Reads until end of file, which comes only because the parent has closed its own copy of the
    // write end. Draining the pipe before waitpid() also means the child can't block on a full
    // pipe while the parent waits for it.
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, qsizetype(got));
    ::close(pipeFds[0]);
    int status = 0;
    // The exit status is turned round from the usual sense: 0 means that the load failed, which is
    // the result wanted here, and 1 that it succeeded.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    // Splits at the first newline only, so a sentence with line breaks in it would still arrive
    // whole.
    const qsizetype lineEnd = report.indexOf('\n');
    *error = MBox::Error(report.left(lineEnd).toInt());
    *text = QString::fromUtf8(report.mid(lineEnd + 1));
    return true;
}

// Crashes a purge of `path` half way through the file seam, leaving its
// journal behind.
bool crashPurge(const QString &path)
{
    const PurgeCase c = makePurgeCase(u"every-other"_s, 12);
    if (!writeFile(path, c.file))
        return false;
    // One load and purge, run twice with the same tuning so that both runs make the same sequence
    // of file calls. It returns false only when the load fails; the purge's own result is ignored,
    // since a crash is expected to spoil it.
    const auto purge = [&](FaultIo &io, int crashAt) {
        MBox mbox;
        Morvane::setFileIo(mbox, &io);
        Morvane::setPurgeTuning(mbox, true, 512, 200, 512);
        if (!mbox.load(path))
            return false;
        // Armed after the load, so that the fault strikes in the purge. Calls are numbered from 1,
        // so a `crashAt` of 0 lets the counting run go through undisturbed.
        io.setFault(crashAt, FaultIo::Fault::Crash);
        (void)mbox.purge(c.toDelete(mbox));
        return true;
    };
    FaultIo counting;
    // The first run only counts the calls, but it really purges, so the file is written afresh
    // before the second run.
    if (!purge(counting, 0) || !writeFile(path, c.file))
        return false;
    FaultIo io;
    // If the first run counted 40 calls, this one crashes at call 20. crashed() confirms that the
    // point was reached; without it a purge that finished would pass for a crashed one.
    return purge(io, counting.calls() / 2) && io.crashed();
}

} // namespace

// Lets QTest store the enum in a data column and fetch it again. The macro specialises a template,
// so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Failing)

class TestErrors : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest finds this by its name: the rows it adds are those that failingCall() is run with,
    // once for each row.
    void failingCall_data();
    void failingCall();
    void unlockTimerKeepsTheError();
    void refusalsAreWarnings();

private:
    void run(Failing failing, MBox &mbox, const MailboxDir &dir, Outcome &outcome);
    // Replaced at the start of each failingCall(). It is a member so that it outlives the local
    // MBox, which is handed a bare pointer to it.
    std::unique_ptr<FaultIo> m_faults;
};

void TestErrors::failingCall_data()
{
    QTest::addColumn<Failing>("failing");
    QTest::addColumn<MBox::Error>("expected");

    QTest::newRow("load-missing-file-read-only") << Failing::MissingReadOnly << MBox::NotFoundError;
    QTest::newRow("load-in-missing-directory") << Failing::MissingDirectory << MBox::NotFoundError;
    QTest::newRow("load-directory") << Failing::Directory << MBox::NotRegularFileError;
    QTest::newRow("load-fifo") << Failing::Fifo << MBox::NotRegularFileError;
    QTest::newRow("load-without-permission") << Failing::NoPermission << MBox::PermissionError;
    QTest::newRow("load-not-an-mbox") << Failing::NotMailbox << MBox::NotMailboxError;
    QTest::newRow("load-lock-held-by-lockfile")
        << Failing::LockHeldByLockfile << MBox::LockBusyError;
    QTest::newRow("load-kernel-lock-held") << Failing::KernelLockHeld << MBox::LockBusyError;
    QTest::newRow("purge-lock-lost") << Failing::LockLost << MBox::LockLostError;
    QTest::newRow("load-read-only-with-pending-journal")
        << Failing::PendingJournal << MBox::RecoveryPendingError;
    QTest::newRow("purge-stale-index") << Failing::StaleIndex << MBox::ChangedError;
    QTest::newRow("load-read-error") << Failing::LoadReadError << MBox::IoError;
    QTest::newRow("read-raw-read-error") << Failing::ReadRawReadError << MBox::IoError;
    QTest::newRow("read-spooled-pending-read-error")
        << Failing::ReadSpooledReadError << MBox::IoError;
    QTest::newRow("read-spooled-pending-headers-read-error")
        << Failing::ReadSpooledHeadersReadError << MBox::IoError;
    QTest::newRow("save-spooled-pending-read-error")
        << Failing::SaveSpooledReadError << MBox::IoError;
    QTest::newRow("save-write-error") << Failing::SaveWriteError << MBox::IoError;
    QTest::newRow("save-no-space") << Failing::SaveNoSpace << MBox::NoSpaceError;
    // A used-up quota and a full disk arrive as different errno values but must be reported as the
    // same kind of error.
    QTest::newRow("save-quota") << Failing::SaveQuota << MBox::NoSpaceError;
    QTest::newRow("save-too-large") << Failing::SaveTooLarge << MBox::TooLargeError;
    QTest::newRow("save-full-tmpfs") << Failing::SaveFullTmpfs << MBox::NoSpaceError;
    QTest::newRow("save-read-only") << Failing::SaveReadOnly << MBox::ReadOnlyError;
    QTest::newRow("purge-invalid-entry") << Failing::PurgeInvalidEntry << MBox::InvalidEntryError;
    QTest::newRow("purge-read-only") << Failing::PurgeReadOnly << MBox::ReadOnlyError;
    QTest::newRow("read-invalid-entry") << Failing::ReadInvalidEntry << MBox::InvalidEntryError;
    QTest::newRow("refresh-removed-file") << Failing::RefreshRemoved << MBox::NotFoundError;
    QTest::newRow("set-lock-type-missing-program")
        << Failing::SetLockTypeMissingProgram << MBox::MissingProgramError;
    QTest::newRow("copy-onto-existing-file") << Failing::CopyOntoExisting << MBox::UsageError;
    QTest::newRow("lock-before-load") << Failing::LockUnbound << MBox::UsageError;
}

// Provokes one failure on `mbox` and describes it in `outcome`, leaving the judgement to
// failingCall(). The failing call must be the last one made on `mbox`, or a later success would
// clear the error before it is checked. A failed QVERIFY returns from this function only.
void TestErrors::run(Failing failing, MBox &mbox, const MailboxDir &dir, Outcome &outcome)
{
    const QString box = dir.path();
    FaultIo &m_io = *m_faults;
    // The default for scenarios that fail on the mailbox itself; those that use another path or no
    // file at all overwrite it.
    outcome.named = box;
    // Shared by the scenarios that differ only in the errno of the failed append. It is true only
    // if save() failed and the new message is still pending, so that a failed save can't pass
    // while losing the message.
    const auto saveFailing = [&](int error) {
        Morvane::setFileIo(mbox, &m_io);
        // Without the append intent, whose own writes would come first
        // (tst_appendcrash fails every call of a save with it).
        Morvane::setAppendIntentEnabled(mbox, false);
        if (!mbox.load(box) || !mbox.appendMessage(makeMessage("Subject: new\n\nnew\n")).isValid())
            return false;
        // The append of the new message is the save's first counted call.
        m_io.setFault(1, FaultIo::Fault::Fail, error);
        return !mbox.save() && mbox.hasPendingMessages();
    };
    switch (failing) {
    case Failing::MissingReadOnly:
        outcome.named = dir.filePath(u"missing"_s);
        mbox.setReadOnly(true);
        outcome.reported = !mbox.load(outcome.named);
        break;
    case Failing::MissingDirectory:
        outcome.named = dir.filePath(u"gone/inbox"_s);
        outcome.reported = !mbox.load(outcome.named);
        break;
    case Failing::Directory:
        outcome.named = dir.dirPath();
        outcome.reported = !mbox.load(outcome.named);
        break;
    case Failing::Fifo:
        outcome.named = dir.filePath(u"fifo"_s);
        // Nobody holds the other end of the FIFO, so a plain blocking open for reading would hang
        // the test. The load has to return with a failure instead.
        if (::mkfifo(QFile::encodeName(outcome.named).constData(), 0600) != 0)
            outcome.skip = u"cannot make a FIFO here"_s;
        else
            outcome.reported = !mbox.load(outcome.named);
        break;
    case Failing::NoPermission: {
        // The directory lets everyone through; the file lets only root in.
        if (!QFile::setPermissions(dir.dirPath(), QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ExeOther) ||
            ::chmod(QFile::encodeName(box).constData(), 0600) != 0) {
            outcome.skip = u"cannot set the permissions"_s;
            break;
        }
        if (geteuid() != 0) {
            outcome.reported = !mbox.load(box);
            break;
        }
        // Root gets past the file's mode bits, so a load in this process would not be refused. The
        // child, without root's rights, meets the 0600 mode.
        MBox::Error error = MBox::NoError;
        QString text;
        if (!loadAsNobody(box, &error, &text)) {
            outcome.skip = u"cannot run a load as nobody in a child process"_s;
            break;
        }
        // The child's answer stands for this one's.
        outcome.reported = true;
        // Once set, this replaces mbox.error() in failingCall(), as `mbox` in this process has
        // made no call.
        outcome.error = error;
        outcome.text = text;
        break;
    }
    case Failing::NotMailbox:
        if (!dir.write("hello\nno separator here\n"))
            break;
        outcome.reported = !mbox.load(box);
        break;
    case Failing::LockHeldByLockfile: {
        const QString program = QStandardPaths::findExecutable(u"lockfile"_s);
        if (program.isEmpty()) {
            outcome.skip = u"lockfile is not installed (Debian package procmail)"_s;
            break;
        }
        // The real program takes the lock file and leaves it held.
        if (QProcess::execute(program, {box + u".lock"_s}) != 0)
            break;
        QVERIFY(mbox.setLockType(MBox::LockfileTool));
        // Timings are set before load(), because it is the load that tries to take the lock and
        // has to give up.
        Morvane::LockTimings timings;
        timings.programTimeout = 300;
        Morvane::setLockTimings(mbox, timings);
        outcome.reported = !mbox.load(box);
        // The lock is just a file that no running process holds open, so it stays until somebody
        // removes it.
        QFile::remove(box + u".lock"_s);
        break;
    }
    case Failing::KernelLockHeld: {
        // The descriptor stays open across the load, so that the lock is in force while the
        // library tries for its own.
        const int held = holdKernelLock(box);
        if (held < 0) {
            outcome.skip = u"this file system has no open-file-description locks"_s;
            break;
        }
        Morvane::LockTimings timings;
        // A single try, so the load gives up without going through further attempts.
        timings.kernelLockTries = 1;
        Morvane::setLockTimings(mbox, timings);
        QVERIFY(mbox.setLockType(MBox::KernelLock));
        outcome.reported = !mbox.load(box);
        ::close(held);
        break;
    }
    case Failing::LockLost:
        if (QStandardPaths::findExecutable(u"lockfile"_s).isEmpty()) {
            outcome.skip = u"lockfile is not installed (Debian package procmail)"_s;
            break;
        }
        QVERIFY(mbox.setLockType(MBox::LockfileTool));
        QVERIFY(mbox.load(box, MBox::KeepLock));
        // KeepLock leaves the lock in place after the load. Removing the lock file behind the
        // library's back stands for another program breaking the lock, which the purge must notice
        // before it changes the mailbox.
        QVERIFY(QFile::remove(box + u".lock"_s));
        outcome.reported = !mbox.purge({mbox.entries().constFirst()});
        break;
    case Failing::PendingJournal:
        // This also replaces the two messages in the mailbox with the purge case's own content.
        if (!crashPurge(box))
            break;
        mbox.setReadOnly(true);
        outcome.reported = !mbox.load(box);
        break;
    case Failing::StaleIndex:
        QVERIFY(mbox.load(box));
        // Another program rewrites the file in place.
        QVERIFY(writeFile(box, separator3 + "Subject: other\n\nrewritten\n\n" + twoMessages));
        // The entry comes from the index made at load time. The message put in front has moved
        // both old ones further down, so cutting at the remembered place would remove the wrong
        // bytes.
        outcome.reported = !mbox.purge({mbox.entries().constLast()});
        break;
    case Failing::LoadReadError:
        Morvane::setFileIo(mbox, &m_io);
        // Set before the load, so that reading the mailbox fails from its first byte; the next
        // scenario sets it after the load, so that only the reading of a message fails.
        m_io.failReadsAfter(box, 0, EIO);
        outcome.reported = !mbox.load(box);
        break;
    case Failing::ReadRawReadError:
        Morvane::setFileIo(mbox, &m_io);
        QVERIFY(mbox.load(box));
        m_io.failReadsAfter(box, 0, EIO);
        outcome.reported = mbox.readRawMessage(mbox.entries().constFirst()).isEmpty();
        break;
    case Failing::ReadSpooledReadError:
    case Failing::ReadSpooledHeadersReadError: {
        Morvane::setFileIo(mbox, &m_io);
        QVERIFY(mbox.load(box));
        // Large enough to go to the spool, an unnamed file beside the
        // mailbox, which then cannot be read.
        const MBoxEntry entry = mbox.appendMessage(
            makeMessage("Subject: large\n\n" + QByteArray(6 * 1024 * 1024, 'x') + '\n'));
        QVERIFY(entry.isValid());
        // The spool has no name on disk, so the fault is set under the path "unnamed" in the
        // mailbox's directory. It comes after appendMessage(), which has to succeed first.
        m_io.failReadsAfter(dir.filePath(u"unnamed"_s), 0, EIO);
        outcome.reported = failing == Failing::ReadSpooledReadError
                               ? mbox.readRawMessage(entry).isEmpty()
                               : mbox.readMessageHeaders(entry).isEmpty();
        // The sentence must still name the mailbox, as `named` is left at its default, but also
        // make clear that the pending messages could not be read.
        outcome.says = u"pending messages"_s;
        break;
    }
    case Failing::SaveSpooledReadError: {
        Morvane::setFileIo(mbox, &m_io);
        // Without the append intent, which reads the spool first.
        Morvane::setAppendIntentEnabled(mbox, false);
        QVERIFY(mbox.load(box));
        QVERIFY(mbox.appendMessage(
                        makeMessage("Subject: large\n\n" + QByteArray(6 * 1024 * 1024, 'x') + '\n'))
                    .isValid());
        m_io.failReadsAfter(dir.filePath(u"unnamed"_s), 0, EIO);
        outcome.reported = !mbox.save() && mbox.hasPendingMessages();
        // A save that cannot read its source must leave the mailbox exactly as it was, with no
        // part of the new message in it.
        QCOMPARE(readFile(box), twoMessages);
        // The mailbox was not at fault.
        outcome.says = u"pending messages"_s;
        break;
    }
    // This and the next three cases check how errno is translated: EIO gives IoError, ENOSPC and
    // EDQUOT give NoSpaceError, and EFBIG gives TooLargeError.
    case Failing::SaveWriteError:
        outcome.reported = saveFailing(EIO);
        break;
    case Failing::SaveNoSpace:
        outcome.reported = saveFailing(ENOSPC);
        break;
    case Failing::SaveQuota:
        outcome.reported = saveFailing(EDQUOT);
        break;
    case Failing::SaveTooLarge:
        outcome.reported = saveFailing(EFBIG);
        break;
    case Failing::SaveFullTmpfs: {
        // A real file system that fills up: a small tmpfs, where root may
        // mount one.
        const QString mountPoint = dir.filePath(u"tmpfs"_s);
        if (!QDir().mkdir(mountPoint) || ::mount("tmpfs", QFile::encodeName(mountPoint).constData(),
                                                 "tmpfs", 0, "size=64k,mode=0700") != 0) {
            outcome.skip = u"cannot mount a tmpfs here (needs root)"_s;
            break;
        }
        outcome.named = mountPoint + u"/inbox"_s;
        if (writeFile(outcome.named, twoMessages) && mbox.load(outcome.named)) {
            QByteArray body;
            // The body grows to at least 256 KiB, four times the 64 KiB of the file system, so the
            // append must run out of space part way.
            for (int line = 0; body.size() < 256 * 1024; ++line)
                body += "line " + QByteArray::number(line) + " of a message too large\n";
            (void)mbox.appendMessage(makeMessage("Subject: large\n\n" + body));
            outcome.reported = !mbox.save() && mbox.hasPendingMessages();
            // Whatever was written before the space ran out must be gone again.
            QCOMPARE(readFile(outcome.named), twoMessages);
        }
        ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
        // MNT_DETACH is used above because `mbox` lives on in failingCall() and may still have
        // files open there, which would make a plain unmount fail as busy.
        break;
    }
    case Failing::SaveReadOnly:
        QVERIFY(mbox.load(box));
        (void)mbox.appendMessage(makeMessage("Subject: new\n\nnew\n"));
        // Switched only after the message is queued, so that save() has something to write and
        // must refuse.
        mbox.setReadOnly(true);
        outcome.reported = !mbox.save();
        break;
    case Failing::PurgeInvalidEntry:
        QVERIFY(mbox.load(box));
        // An entry made up here rather than taken from entries(), which matches neither of the two
        // messages.
        outcome.reported = !mbox.purge({MBoxEntry(5)});
        break;
    case Failing::PurgeReadOnly:
        QVERIFY(mbox.load(box));
        mbox.setReadOnly(true);
        outcome.reported = !mbox.purge({mbox.entries().constFirst()});
        break;
    case Failing::ReadInvalidEntry:
        QVERIFY(mbox.load(box));
        outcome.reported = mbox.readRawMessage(MBoxEntry(5)).isEmpty();
        break;
    case Failing::RefreshRemoved:
        QVERIFY(mbox.load(box));
        QVERIFY(QFile::remove(box));
        outcome.reported = mbox.refresh() == MBox::RefreshResult::Failed;
        break;
    case Failing::SetLockTypeMissingProgram: {
        // This failure concerns a program and not a file, so the sentence must name the program.
        outcome.named = u"mutt_dotlock"_s;
        const QByteArray path = qgetenv("PATH");
        // With only the test's directory in PATH the program can't be found, even where it is
        // installed. PATH belongs to the whole process, so it is put back straight after the call
        // for the sake of later rows.
        qputenv("PATH", QFile::encodeName(dir.dirPath()));
        outcome.reported = !mbox.setLockType(MBox::DotlockTool);
        qputenv("PATH", path);
        break;
    }
    case Failing::CopyOntoExisting:
        outcome.named = dir.filePath(u"taken"_s);
        QVERIFY(writeFile(outcome.named, "keep me\n"));
        QVERIFY(mbox.load(box));
        outcome.reported = !mbox.save(outcome.named);
        // Refusing is not enough: the file that was already there must keep its content.
        QCOMPARE(readFile(outcome.named), QByteArray("keep me\n"));
        break;
    case Failing::LockUnbound:
        // No file is bound yet, so the sentence has to point to the call that is lacking.
        outcome.named = u"load()"_s;
        outcome.reported = !mbox.lock();
        break;
    }
}

void TestErrors::failingCall()
{
    QFETCH(Failing, failing);
    QFETCH(MBox::Error, expected);
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    m_faults = std::make_unique<FaultIo>();

    MBox mbox;
    Outcome outcome;
    run(failing, mbox, dir, outcome);
    // A failed QVERIFY in run() returns only from there, so this function has to stop by itself.
    if (QTest::currentTestFailed())
        return;
    // Checked before `reported`, which is still false when a scenario was skipped.
    if (!outcome.skip.isEmpty())
        QSKIP(qPrintable(outcome.skip));
    QVERIFY2(outcome.reported, "the call did not report its failure");
    const MBox::Error error = outcome.error.value_or(mbox.error());
    const QString text = outcome.error ? outcome.text : mbox.errorString();
    QVERIFY2(
        error == expected,
        qPrintable(u"error() %1, expected %2: %3"_s.arg(int(error)).arg(int(expected)).arg(text)));
    QVERIFY2(text.contains(outcome.named),
             qPrintable(u"the sentence does not name "_s + outcome.named + u": "_s + text));
    // Most scenarios leave `says` empty, and contains() is true for an empty string, so they pass
    // here without a special case.
    QVERIFY2(text.contains(outcome.says),
             qPrintable(u"the sentence does not say "_s + outcome.says + u": "_s + text));

    // A call that succeeds clears both; appendMessage() succeeds whatever
    // state the file or the lock is in.
    m_faults->failReadsAfter(dir.path(), -1);
    // Some scenarios leave `mbox` read-only or without a loaded file, so this also requires
    // appendMessage() to work in those states.
    QVERIFY(mbox.appendMessage(makeMessage("Subject: fine\n\nfine\n")).isValid());
    QCOMPARE(mbox.error(), MBox::NoError);
    QVERIFY2(mbox.errorString().isEmpty(), qPrintable(mbox.errorString()));
}

// The unlock timer's release is no call of the caller's: the error of the
// caller's last call stays until the caller makes another.
void TestErrors::unlockTimerKeepsTheError()
{
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString taken = dir.filePath(u"taken"_s);
    QVERIFY(writeFile(taken, "keep me\n"));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    mbox.setUnlockTimeout(20);
    QVERIFY(!mbox.readRawMessage(mbox.entries().constFirst()).isEmpty());
    // The read leaves the lock held for the timer to release later. Without this check the test
    // could pass with no release taking place at all.
    QVERIFY(mbox.locked());
    // Fails because the target exists, which gives an error to keep while the timer is still
    // running.
    QVERIFY(!mbox.save(taken));
    QCOMPARE(mbox.error(), MBox::UsageError);
    // The macro runs the event loop while it waits, without which the timer could not fire. The 10
    // seconds are only an upper limit; it goes on as soon as the lock is gone.
    QTRY_VERIFY_WITH_TIMEOUT(!mbox.locked(), 10000);
    // The release itself succeeds, so it would clear the error if it were treated like a call of
    // the caller's.
    QCOMPARE(mbox.error(), MBox::UsageError);
    QVERIFY(mbox.errorString().contains(taken));
}

namespace {

// At namespace scope because a Qt message handler is a plain function and cannot capture a test's
// locals.
QStringList s_warnings;
QStringList s_debugs;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Messages of other categories are dropped, so that only the library's own are counted.
    // qstrcmp() also copes with a null category.
    if (qstrcmp(context.category, "org.morvane.mbox") != 0)
        return;
    (type == QtWarningMsg ? s_warnings : s_debugs).append(text);
}

} // namespace

// What refuses or may lose data goes out at warning level, seen without any
// logging rule; the rest stays at debug level.
void TestErrors::refusalsAreWarnings()
{
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    s_warnings.clear();
    s_debugs.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    {
        MBox missing;
        missing.setReadOnly(true);
        QVERIFY(!missing.load(dir.filePath(u"missing"_s)));
    }
    // A copy taken before the second failure, so that the two can be judged apart. A missing file
    // is an ordinary answer and must not have warned.
    const QStringList afterMissing = s_warnings;
    // Declared before `mbox`, so that it is destroyed after the object that holds a pointer to it.
    FaultIo io;
    MBox mbox;
    Morvane::setFileIo(mbox, &io);
    Morvane::setAppendIntentEnabled(mbox, false);
    QVERIFY(mbox.load(dir.path()));
    (void)mbox.appendMessage(makeMessage("Subject: new\n\nnew\n"));
    io.setFault(1, FaultIo::Fault::Fail, ENOSPC);
    QVERIFY(!mbox.save());
    // Put back before the checks below, so that a failed check, which returns at once, does not
    // leave collect() installed for later tests.
    qInstallMessageHandler(previous);

    QVERIFY2(afterMissing.isEmpty(), qPrintable(afterMissing.join(u" | "_s)));
    // As the list was empty after the first failure, its first warning must come from the save.
    // The isEmpty() test goes first because constFirst() needs a list with something in it.
    QVERIFY2(!s_warnings.isEmpty() && s_warnings.constFirst().contains(dir.path()),
             qPrintable(s_warnings.join(u" | "_s)));
}

// Gives the tests a QCoreApplication, whose event loop the unlock timer needs, without needing a
// display. The .moc file is included because the class with Q_OBJECT is defined in a source file
// and not in a header.
QTEST_GUILESS_MAIN(TestErrors)
#include "tst_errors.moc"
