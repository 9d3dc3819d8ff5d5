// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "mailboxlock.h"

#include "locksurvey.h"
#include "mboxlog.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cerrno>
#include <thread>

// A lock with a lock file is three things, taken in this order and given up
// in the reverse one:
//
// 1. the lock file: made by the library itself (NativeLockFile), by
//    "lockfile" (FILE.lock or the file set with setLockFile(), which the
//    mailbox removes itself) or by "mutt_dotlock" (FILE.lock beside the
//    mailbox's real file, which it removes again); the programs run with an
//    argument list, never through a shell, and with a bound on their time;
// 2. the open mailbox file;
// 3. a POSIX record lock on that file, shared when the file is open for
//    reading only. It keeps out the programs that lock with fcntl() alone
//    and tells a live lock file from one left behind. It belongs to the
//    open file description, so closing another descriptor of the file keeps
//    it, and two mailboxes of one process on one file exclude each other as
//    two processes would.
//
// The library makes its own lock file the way lockers that must work over
// NFS do: a file of a unique name in the same directory, created exclusively
// and never through a symbolic link, is given the lock file's name with
// link(), which never replaces an existing name. Whether that worked is
// judged by the unique file's link count, not by link()'s result, which NFS
// may lose on a retransmitted request. Then the unique name goes again.

namespace Morvane {

namespace {

// The first pause between tries, in milliseconds; each next one is twice as
// long, up to the pause of the lock timings.
constexpr int firstPause = 25;
// The longest pause between two tries. Delivery agents and scripts retry
// their own locks every few milliseconds; tries a second apart lose nearly
// every race against them and end in a time-out while the lock was free
// many times over.
constexpr int longestPause = 200;

// Results of runProgram() besides exit codes.
constexpr int programCrashed = -1;
constexpr int programNotStarted = -2;
constexpr int programTimedOut = -3;

// A path as the program will see it: in the file system's encoding, and
// never taken for an option.
QString programPath(const QString &path)
{
    const QString local = QString::fromLocal8Bit(QFile::encodeName(path));
    return local.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + local : local;
}

// Runs `program` and waits at most `timeout` ms for it; one that takes
// longer is killed. A stuck program (lockfile on a lock file it can never
// make loops forever) must not hang the mailbox.
int runProgram(const QString &program, const QStringList &arguments, int timeout)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(timeout))
        return programNotStarted;
    if (!process.waitForFinished(timeout)) {
        process.kill();
        (void)process.waitForFinished(timeout);
        qCDebug(mailboxLog) << program << "did not finish within" << timeout
                            << "ms and was stopped";
        return programTimedOut;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : programCrashed;
}

QString commandLine(const LockKind &kind, const QString &lockFile, const QString &fileName)
{
    return (QStringList{kind.program} +
            lockProgramArguments(kind.lockArguments, lockFile, fileName))
        .join(QLatin1Char(' '));
}

// The pauses of one take(): tried at once, then 25 ms later, the pauses
// doubling up to the timings' pause (at most 200 ms), for as long as the
// timings' tries would last. A reader that takes the lock for each short
// read leaves gaps far shorter than a second, which tries a second apart
// would mostly miss.
class Patience
{
public:
    explicit Patience(const LockTimings &timings)
        : m_limit(qMax(0, timings.kernelLockTries - 1) * timings.kernelLockPause),
          m_pause(qMin(firstPause, timings.kernelLockPause)),
          m_longest(qMin(longestPause, timings.kernelLockPause))
    {}
    // Sleeps the next pause; false, without sleeping, once patience is up.
    bool pause()
    {
        if (m_waited >= m_limit)
            return false;
        const int step = qMin(m_pause, m_limit - m_waited);
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        m_waited += step;
        m_pause = qMin(m_pause * 2, m_longest);
        return true;
    }

private:
    int m_limit;
    int m_pause;
    int m_longest;
    int m_waited = 0;
};

bool isNoRecordLocks(int error)
{
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

} // namespace

MailboxLock::MailboxLock(FileIo *const &io, MailFile &file, ErrorState &error)
    : m_io(io), m_file(file), m_error(error)
{}

int MailboxLock::programTimeout(const LockKind &kind) const
{
    return timings.programTimeout > 0 ? timings.programTimeout : kind.programTimeout;
}

QString MailboxLock::lockFilePath(MBox::LockType type, const QString &lockFileName) const
{
    const LockKind *kind = lockKind(type);
    switch (kind ? kind->lockFile : LockFileRule::None) {
    case LockFileRule::Named:
    case LockFileRule::Made:
        return lockFileName.isEmpty() ? m_file.fileName() + QStringLiteral(".lock") : lockFileName;
    case LockFileRule::BesideMailbox: {
        const QString real = QFileInfo(m_file.fileName()).canonicalFilePath();
        return (real.isEmpty() ? m_file.fileName() : real) + QStringLiteral(".lock");
    }
    case LockFileRule::None:
        break;
    }
    return QString();
}

void MailboxLock::enter(State state)
{
    m_state = state;
    m_held = state != State::Unlocked;
}

MailboxLock::TakeResult MailboxLock::take(MBox::LockType type, const QString &lockFileName,
                                          const std::function<bool()> &openFile, Use use)
{
    m_reason.clear();
    const LockKind *kind = lockKind(type);
    if (!kind)
        return TakeResult::NoSuchType;
    const QString path = lockFilePath(type, lockFileName);
    // Opened before any lock is taken: a file that cannot be opened (no
    // permission, a missing directory) is then reported as what it is, not
    // as a lock that failed, and no lock file waits for a file that never
    // opens.
    if (!openFile())
        return TakeResult::OpenFailed;
    Patience patience(timings);
    // A file replaced under every lock taken is no file to write to.
    constexpr int maxReopenings = 8;
    int reopened = 0;
    for (;;) {
        m_heldKind = kind;
        m_hasLockFile = false;
        if (kind->lockFile != LockFileRule::None) {
            const Step step = takeLockFile(*kind, path);
            if (step == Step::Busy && patience.pause())
                continue;
            if (step != Step::Taken) {
                (void)release(KeepFile::No);
                refuse(m_reason);
                return TakeResult::Refused;
            }
        }
        enter(State::Held);
        const Step kernel = m_heldKind->kernelLock ? tryKernelLock() : Step::Taken;
        if (kernel == Step::Taken) {
            if (!replacedMeanwhile(use))
                return TakeResult::Taken;
            // The file opened before the wait, or kept open since the last
            // lock, was replaced by a rename (a peer that rewrites a mailbox
            // as a new file): a lock on the old one keeps nobody out, and
            // mail written to it is lost. The new file is opened and locked
            // instead.
            (void)release(KeepFile::No);
            if (++reopened > maxReopenings) {
                m_reason = QStringLiteral("the file was replaced again while it was locked");
                refuse(m_reason);
                return TakeResult::Refused;
            }
            if (!openFile())
                return TakeResult::OpenFailed;
            continue;
        }
        if (kernel == Step::Busy) {
            // Given up while we wait, so that whoever holds the kernel lock
            // and waits for the lock file can finish. The file stays open.
            switch (giveUpLockFileToWait()) {
            case Release::Released:
                break;
            case Release::NotOurs:
                // Another program took the lock file over while we waited:
                // it holds the lock now, which is waited for like any busy
                // lock. Nothing of ours was lost, since we never had it all.
                break;
            case Release::Failed:
                return TakeResult::Refused;
            }
            enter(State::Unlocked);
            if (patience.pause())
                continue;
        }
        const QString fileName = m_file.fileName();
        QString why;
        if (kernel == Step::Busy) {
            LockSurvey survey;
            survey.holder = m_io->lockHolder(
                m_file.handle(), m_file.isWritable() ? FileIo::ExclusiveLock : FileIo::SharedLock);
            why = survey.describeHolder();
        } else {
            why = qt_error_string(m_kernelError);
        }
        qCDebug(mailboxLog).noquote() << "fcntl lock on" << fileName + QLatin1Char(':')
                                      << "Failed (" << why << ") switching to read only mode";
        m_reason = QStringLiteral("the fcntl lock on %1 cannot be had: %2").arg(fileName, why);
        (void)release(KeepFile::No);
        refuse(kernel == Step::Unwritable
                   ? m_reason + QStringLiteral("; the file system has no record locks, so a lock "
                                               "file must do (lock type native)")
                   : m_reason);
        return TakeResult::Refused;
    }
}

void MailboxLock::refuse(const QString &reason)
{
    m_error.set(MBox::LockBusyError,
                QStringLiteral("Cannot lock mbox file %1: %2").arg(m_file.fileName(), reason));
}

bool MailboxLock::replacedMeanwhile(Use use)
{
    FileIdentity named;
    // A descriptor's device and inode are those it was opened with: a
    // holder that writes nothing needs no fresh look at the open file.
    m_lockedAsKnown = use == Use::MayWrite && m_file.identify(&m_lockedAs);
    if (use == Use::MayWrite && !m_lockedAsKnown)
        return false;
    const FileIdentity &open = use == Use::MayWrite ? m_lockedAs : m_file.openedAs();
    return !m_io->identifyPath(m_file.fileName(), &named, true) || !open.isSameFile(named);
}

bool MailboxLock::mayKeepFile() const
{
    if (!m_file.isOpen() || !m_lockedAsKnown)
        return false;
    // A file written under this lock is closed: some file systems (NFS)
    // report a failed write only at the close, which must then be this
    // release's to report.
    FileIdentity now;
    return m_io->identify(m_file.handle(), &now) && now.isUnchangedSince(m_lockedAs);
}

MailboxLock::Step MailboxLock::takeLockFile(const LockKind &kind, const QString &path)
{
    FileIdentity existing;
    if (m_io->identifyPath(path, &existing, false) && !existing.isRegular()) {
        // lockfile would wait for it for ever, and nothing may break it.
        m_reason = QStringLiteral("the lock file %1 is %2, not a regular file")
                       .arg(path, existing.kindDescription());
        qCDebug(mailboxLog).noquote() << "Lock file" << path << "is" << existing.kindDescription()
                                      << "and not a regular file: switching to read only mode";
        return Step::Failed;
    }
    if (!kind.program.isEmpty())
        return runLockProgram(kind, path);

    const Step made = makeLockFile(path);
    if (made != Step::Unwritable)
        return made;
    // A mail spool that only its group may write: the privileged helper
    // can still make the lock file there; failing that, the kernel lock
    // alone keeps out the programs that take it. A delivery never fails
    // for want of a lock file.
    const int unwritable = errno;
    // Another program's lock file there is a lock held, whoever may write
    // the directory: waited for, never passed over.
    const auto heldByAnother = [&](const QString &lockFile) {
        FileIdentity held;
        if (!m_io->identifyPath(lockFile, &held, false))
            return false;
        m_reason = QStringLiteral("the lock file %1 exists and this user may not replace it")
                       .arg(lockFile);
        return true;
    };
    if (heldByAnother(path))
        return Step::Busy;
    const LockKind *privileged = lockKind(MBox::DotlockToolPrivileged);
    if (privileged && !QStandardPaths::findExecutable(privileged->program).isEmpty()) {
        qCDebug(mailboxLog).noquote()
            << "Cannot make lock file" << path + QLatin1Char(':') << qt_error_string(unwritable)
            << "- trying" << privileged->program << "-p";
        m_heldKind = privileged;
        const QString privilegedPath = lockFilePath(MBox::DotlockToolPrivileged, QString());
        const Step step = runLockProgram(*privileged, privilegedPath);
        // A lock file in its place means another program holds the lock; a
        // helper that failed without one could not make it at all (no
        // privileges there either), which is no reason to fail a delivery.
        if (step != Step::Failed)
            return step;
        if (heldByAnother(privilegedPath) || heldByAnother(path))
            return Step::Busy;
    }
    if (!m_unwritableReported) {
        m_unwritableReported = true;
        qCWarning(mailboxLog).noquote()
            << QStringLiteral("Cannot make the lock file %1 (%2), and mutt_dotlock cannot make "
                              "it either: the mailbox %3 is locked with the fcntl lock alone, "
                              "which programs that take only a lock file do not see")
                   .arg(path, qt_error_string(unwritable), m_file.fileName());
    }
    m_heldKind = lockKind(MBox::KernelLock);
    return Step::Taken;
}

MailboxLock::Step MailboxLock::makeLockFile(const QString &path)
{
    const QString mailbox = m_file.fileName();
    // Two tries: one more after breaking a stale lock file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const QString unique = QStringLiteral("%1.%2.%3")
                                   .arg(path)
                                   .arg(QCoreApplication::applicationPid())
                                   .arg(QRandomGenerator::global()->generate64(), 0, 36);
        const int fd = m_io->open(unique, FileIo::CreateExclusive);
        if (fd < 0) {
            const int error = errno;
            if (error == EACCES || error == EPERM || error == EROFS)
                return Step::Unwritable;
            m_reason = QStringLiteral("cannot make the lock file %1: %2")
                           .arg(unique, qt_error_string(error));
            return Step::Failed;
        }
        const bool linked = m_io->link(unique, path);
        const int linkError = linked ? 0 : errno;
        FileIdentity made;
        bool ours = m_io->identify(fd, &made) && made.links == 2;
        if (!ours && !linked && linkError != EEXIST) {
            // A file system without hard links: an exclusive creation is as
            // safe there, as long as it is not NFS.
            const int direct = m_io->open(path, FileIo::CreateExclusive);
            if (direct >= 0) {
                ours = m_io->identify(direct, &made);
                (void)m_io->close(direct);
            }
        }
        (void)m_io->remove(unique);
        (void)m_io->close(fd);
        if (ours) {
            // Pinned by name: broken and made anew by another in between,
            // it is not the file we made.
            if (!holdLockFile(*lockKind(MBox::NativeLockFile), path, &made)) {
                m_reason = QStringLiteral("lock file %1 was taken over as it was made").arg(path);
                return Step::Busy;
            }
            return Step::Taken;
        }
        FileIdentity there;
        if (!linked && linkError != EEXIST && !m_io->identifyPath(path, &there, false)) {
            m_reason = QStringLiteral("cannot make the lock file %1: %2")
                           .arg(path, qt_error_string(linkError));
            return Step::Failed;
        }
        if (attempt > 0)
            break;
        QString report;
        if (!removeStaleLock(m_io, mailbox, path, staleLockFileAge, &report))
            break;
        qCDebug(mailboxLog).noquote() << "Lock file of" << mailbox + QLatin1Char(':') << report;
    }
    m_reason = surveyLock(m_io, mailbox, path).describe();
    return Step::Busy;
}

MailboxLock::Step MailboxLock::runLockProgram(const LockKind &kind, const QString &path)
{
    const QString fileName = m_file.fileName();
    const QString programLockFile = programPath(path);
    const int rc =
        runProgram(kind.program,
                   lockProgramArguments(kind.lockArguments, programLockFile, programPath(fileName)),
                   programTimeout(kind));
    if (rc != 0) {
        {
            QDebug message = QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO).debug(mailboxLog());
            message << kind.failurePrefix.data() << fileName;
            if (!kind.failureSuffix.isEmpty())
                message << kind.failureSuffix.data();
            message << ": Failed (" << rc << ") switching to read only mode";
        }
        const LockSurvey survey = surveyLock(m_io, fileName, path);
        qCDebug(mailboxLog).noquote()
            << "Cannot lock" << fileName + QLatin1Char(':') << survey.describe();
        const QString result = rc == programTimedOut ? QStringLiteral("did not finish in time")
                                                     : QStringLiteral("failed (exit %1)").arg(rc);
        m_reason = QStringLiteral("%1 %2; %3")
                       .arg(commandLine(kind, programLockFile, programPath(fileName)), result,
                            survey.describe());
        return Step::Failed;
    }
    (void)holdLockFile(kind, path, nullptr);
    return Step::Taken;
}

bool MailboxLock::holdLockFile(const LockKind &kind, const QString &path, const FileIdentity *made)
{
    QString found;
    const bool pinned = m_lockFile.take(path, &found);
    if (made && (!pinned || !m_lockFile.takenIdentity().isSameFile(*made))) {
        m_lockFile.release();
        return false;
    }
    m_hasLockFile = true;
    if (!pinned) {
        qCDebug(mailboxLog).noquote()
            << "Lock file" << path << "missing after" << kind.program << "succeeded: found"
            << found + QStringLiteral("; nothing is written under this lock");
        return true;
    }
    QString error;
    if (!m_lockFile.keepFresh(std::chrono::milliseconds(timings.refreshInterval), &error) &&
        !m_untouchableReported) {
        m_untouchableReported = true;
        qCDebug(mailboxLog) << "Cannot keep lock file" << path << "fresh:" << error
                            << "- another program may take it for stale";
    }
    return true;
}

MailboxLock::Step MailboxLock::tryKernelLock()
{
    const FileIo::RecordLock kind =
        m_file.isWritable() ? FileIo::ExclusiveLock : FileIo::SharedLock;
    if (m_io->tryLock(m_file.handle(), kind)) {
        m_kernelLocked = true;
        return Step::Taken;
    }
    m_kernelError = errno;
    if (m_kernelError == EAGAIN || m_kernelError == EACCES)
        return Step::Busy;
    if (isNoRecordLocks(m_kernelError) && m_hasLockFile) {
        // The lock file alone must do: every program we share the
        // mailbox with takes it too.
        if (!m_noKernelLockReported) {
            m_noKernelLockReported = true;
            qCWarning(mailboxLog).noquote()
                << QStringLiteral("The file system of %1 has no fcntl locks (%2): it is locked "
                                  "with the lock file %3 alone")
                       .arg(m_file.fileName(), qt_error_string(m_kernelError), m_lockFile.path());
        }
        return Step::Taken;
    }
    return isNoRecordLocks(m_kernelError) ? Step::Unwritable : Step::Failed;
}

bool MailboxLock::waitForKernelLock()
{
    if (m_kernelLocked)
        return true;
    if (!m_file.isOpen())
        return false;
    Patience patience(timings);
    for (;;) {
        const Step step = tryKernelLock();
        if (step == Step::Taken)
            return true;
        if (step != Step::Busy || !patience.pause())
            return false;
    }
}

void MailboxLock::releaseKernelLock()
{
    if (m_kernelLocked && m_file.isOpen())
        (void)m_io->unlock(m_file.handle());
    m_kernelLocked = false;
}

bool MailboxLock::checkStillOurs()
{
    if (m_state == State::Lost) {
        (void)refusesUse();
        return false;
    }
    if (!m_hasLockFile)
        return true;
    QString found;
    if (m_lockFile.stillOurs(&found))
        return true;
    lose(found);
    return false;
}

void MailboxLock::lose(const QString &found)
{
    if (m_state != State::Lost) {
        m_lostMessage =
            QStringLiteral("The lock file %1 of the mailbox %2 was taken away while the lock was "
                           "held (found %3); nothing was written. unlock() gives up what is left "
                           "of the lock; lock() takes a new one.")
                .arg(m_lockFile.path(), m_file.fileName(), found);
        m_error.set(MBox::LockLostError, m_lostMessage);
    }
    enter(State::Lost);
}

bool MailboxLock::refusesUse()
{
    switch (m_state) {
    case State::Unlocked:
        return false;
    case State::Held:
        // Every use asks, so that the first call after the loss is the
        // one that fails.
        return !checkStillOurs();
    case State::Lost:
        // Said when it was found; every call that needs the lock fails with
        // the same error until unlock(), without saying it again.
        m_error.code = MBox::LockLostError;
        m_error.text = m_lostMessage;
        return true;
    case State::ReleaseFailed:
        break;
    }
    qCDebug(mailboxLog) << "Lock file" << m_lockFile.path() << "of mbox file" << m_file.fileName()
                        << "is lost: the file stays closed until unlock() succeeds";
    m_error.set(MBox::LockBusyError,
                QStringLiteral("The lock of the mailbox %1 could not be released: its file stays "
                               "closed until unlock() succeeds.")
                    .arg(m_file.fileName()));
    return true;
}

MailboxLock::Release MailboxLock::releaseLockFile(bool lockHeld)
{
    if (!m_hasLockFile)
        return Release::Released;
    QString found;
    if (!m_lockFile.stillOurs(&found)) {
        // Whoever holds it now keeps it.
        qCDebug(mailboxLog).noquote()
            << "Lock file" << m_lockFile.path() << "is no longer ours: found"
            << found + QStringLiteral("; left in place");
        if (lockHeld) {
            lose(found);
        } else {
            // Taken over before the lock was had whole: a busy lock, not a
            // lost one.
            m_lockFile.release();
            m_hasLockFile = false;
        }
        return Release::NotOurs;
    }
    bool released = false;
    if (m_heldKind->unlockArguments.isEmpty()) {
        released = m_io->remove(m_lockFile.path());
        if (!released)
            m_error.setFromErrno(QStringLiteral("Cannot remove lock file"), m_lockFile.path());
    } else {
        released = runProgram(m_heldKind->program,
                              lockProgramArguments(m_heldKind->unlockArguments, QString(),
                                                   programPath(m_file.fileName())),
                              programTimeout(*m_heldKind)) == 0;
        if (!released) {
            m_error.set(MBox::IoError, QStringLiteral("%1 could not release the lock file %2")
                                           .arg(m_heldKind->program, m_lockFile.path()));
        }
    }
    if (!released)
        return Release::Failed;
    m_lockFile.release();
    m_hasLockFile = false;
    return Release::Released;
}

MailboxLock::Release MailboxLock::giveUpLockFileToWait()
{
    const QString lockFile = m_lockFile.path();
    const Release released = releaseLockFile(false);
    if (released != Release::Failed)
        return released;
    // The lock file that cannot be given up is still ours, kept fresh: the
    // lock was not had, but part of it is held until unlock() gives it up,
    // as after any failed release. The file is closed meanwhile.
    releaseKernelLock();
    (void)m_file.close();
    m_lockedAsKnown = false;
    enter(State::ReleaseFailed);
    m_reason = QStringLiteral("another process holds the kernel lock, and our lock file %1 "
                              "could not be given up while waiting for it (%2); unlock() "
                              "tries again")
                   .arg(lockFile, m_error.text);
    // The failed removal has set the error (the first failure of the call
    // is the one reported); this sentence says the rest.
    m_error.set(MBox::LockBusyError,
                QStringLiteral("Cannot lock mbox file %1: %2").arg(m_file.fileName(), m_reason));
    return Release::Failed;
}

bool MailboxLock::release(KeepFile keepFile)
{
    if (m_state == State::Unlocked) {
        // A release of no lock closes a file kept open since the last one.
        if (m_file.isOpen())
            (void)m_file.close();
        return true;
    }
    // Only a lock that ends as it should keeps its file; a lost one, or one
    // whose lock file stays, closes it.
    const bool keep =
        m_state == State::Held && ((keepFile == KeepFile::Unwritten && m_file.isOpen()) ||
                                   (keepFile == KeepFile::IfUnwritten && mayKeepFile()));
    m_lockedAsKnown = false;
    releaseKernelLock();
    // Closed before the lock file goes, so that a late write error is still
    // ours to report.
    const bool closed = keep || !m_file.isOpen() || m_file.close();
    if (!closed)
        m_error.setFromErrno(QStringLiteral("Cannot close mbox file"), m_file.fileName(), true);
    if (m_state == State::Lost) {
        // Said when it was found; this false is the one the caller gets for
        // it, and the error says why once more without logging it again.
        m_error.code = MBox::LockLostError;
        m_error.text = m_lostMessage;
        abandon();
        return false;
    }
    switch (releaseLockFile()) {
    case Release::Released:
        enter(State::Unlocked);
        return closed;
    case Release::NotOurs:
        (void)m_file.close();
        abandon();
        return false;
    case Release::Failed:
        (void)m_file.close();
        enter(State::ReleaseFailed);
        return false;
    }
    return false;
}

void MailboxLock::abandon()
{
    m_lockedAsKnown = false;
    releaseKernelLock();
    m_lockFile.release();
    m_hasLockFile = false;
    m_heldKind = nullptr;
    enter(State::Unlocked);
}

} // namespace Morvane
