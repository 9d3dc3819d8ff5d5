// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "locksurvey.h"
#include "locktable.h"
#include "mbox_p.h"
#include "mboxlog.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <thread>

// A lock of one of the program kinds is three things, taken in this order
// and given up in the reverse one:
//
// 1. the lock file, made by "lockfile" (FILE.lock or the file set with
//    setLockFile(), which the mailbox removes itself) or by "mutt_dotlock"
//    (FILE.lock beside the mailbox's real file, which it removes again);
//    the programs run with an argument list, never through a shell, and
//    with a bound on their time;
// 2. the open mailbox file;
// 3. a POSIX record lock on that file, shared when the file is open for
//    reading only. It keeps out the programs that lock with fcntl() alone
//    and tells a live lock file from one left behind. Taking it after the
//    lock file, as the other mail programs do, means two of them never
//    wait on each other in opposite order. It belongs to the open file
//    description, so closing another descriptor of the file keeps it.
//
// The lock file is pinned and kept fresh by HeldLockFile; before every
// write and before its release the mailbox checks that it is still ours.

namespace Morvane {

namespace {

// The first pause between tries for the kernel lock, in milliseconds; each
// next one is twice as long, up to the pause of the lock timings.
constexpr int firstKernelLockPause = 25;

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

} // namespace

int MBoxPrivate::programTimeout(const LockKind &kind) const
{
    return lockTimings.programTimeout > 0 ? lockTimings.programTimeout : kind.programTimeout;
}

QString MBoxPrivate::lockFilePath() const
{
    const LockKind *kind = lockKind(lockType);
    switch (kind ? kind->lockFile : LockFileRule::None) {
    case LockFileRule::Named:
        return lockFileName.isEmpty() ? mboxFile.fileName() + QStringLiteral(".lock")
                                      : lockFileName;
    case LockFileRule::BesideMailbox: {
        const QString real = QFileInfo(mboxFile.fileName()).canonicalFilePath();
        return (real.isEmpty() ? mboxFile.fileName() : real) + QStringLiteral(".lock");
    }
    case LockFileRule::None:
        break;
    }
    return QString();
}

void MBoxPrivate::takeProgramLock(const LockKind &kind)
{
    const QString fileName = mboxFile.fileName();
    const QString lockFile = lockFilePath();
    FileIdentity existing;
    if (io->identifyPath(lockFile, &existing, true) && !existing.isRegular()) {
        // lockfile would wait for it for ever.
        lockError = QStringLiteral("the lock file %1 is %2, not a regular file")
                        .arg(lockFile, existing.kindDescription());
        qCWarning(mailboxLog).noquote()
            << "Lock file" << lockFile << "is" << existing.kindDescription()
            << "and not a regular file: switching to read only mode";
        error.set(MBox::LockBusyError,
                  QStringLiteral("Cannot lock mbox file %1: %2").arg(fileName, lockError), true);
        readOnly = true;
        return;
    }

    const QString programLockFile = programPath(lockFile);
    const int rc =
        runProgram(kind.program,
                   lockProgramArguments(kind.lockArguments, programLockFile, programPath(fileName)),
                   programTimeout(kind));
    if (rc != 0) {
        {
            QDebug message = QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO).warning(mailboxLog());
            message << kind.failurePrefix.data() << fileName;
            if (!kind.failureSuffix.isEmpty())
                message << kind.failureSuffix.data();
            message << ": Failed (" << rc << ") switching to read only mode";
        }
        const LockSurvey survey = surveyLock(io, fileName, lockFile);
        qCDebug(mailboxLog).noquote()
            << "Cannot lock" << fileName + QLatin1Char(':') << survey.describe();
        const QString result = rc == programTimedOut ? QStringLiteral("did not finish in time")
                                                     : QStringLiteral("failed (exit %1)").arg(rc);
        lockError = QStringLiteral("%1 %2; %3")
                        .arg(commandLine(kind, programLockFile, programPath(fileName)), result,
                             survey.describe());
        error.set(MBox::LockBusyError,
                  QStringLiteral("Cannot lock mbox file %1: %2").arg(fileName, lockError), true);
        readOnly = true;
        return;
    }

    fileLocked = true;
    QString found;
    if (!heldLock.take(lockFile, &found)) {
        qCDebug(mailboxLog).noquote()
            << "Lock file" << lockFile << "missing after" << kind.program << "succeeded: found"
            << found + QStringLiteral("; nothing is written under this lock");
        return;
    }
    QString error;
    if (!heldLock.keepFresh(std::chrono::milliseconds(lockTimings.refreshInterval), &error) &&
        !untouchableLockFileReported) {
        untouchableLockFileReported = true;
        qCDebug(mailboxLog) << "Cannot keep lock file" << lockFile << "fresh:" << error
                            << "- another program may take it for stale";
    }
}

bool MBoxPrivate::takeKernelLock()
{
    const int fd = mboxFile.handle();
    const FileIo::RecordLock kind = isWritable() ? FileIo::ExclusiveLock : FileIo::SharedLock;
    // As patient as the locking programs, (tries - 1) pauses in all, but
    // tried often at first: a reader that takes the lock for each short
    // read leaves gaps far shorter than a second, which tries a second
    // apart would mostly miss.
    const int patience = qMax(0, lockTimings.kernelLockTries - 1) * lockTimings.kernelLockPause;
    int pause = qMin(firstKernelLockPause, lockTimings.kernelLockPause);
    for (int waited = 0;;) {
        if (io->tryLock(fd, kind)) {
            kernelLocked = true;
            return true;
        }
        if ((errno != EAGAIN && errno != EACCES) || waited >= patience)
            break;
        const int step = qMin(pause, patience - waited);
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        waited += step;
        pause = qMin(pause * 2, lockTimings.kernelLockPause);
    }
    const int error = errno;
    const QString fileName = mboxFile.fileName();
    QString reason;
    if (error == EAGAIN || error == EACCES) {
        LockSurvey survey;
        survey.holder = io->lockHolder(fd, kind);
        reason = survey.describeHolder();
    } else {
        reason = qt_error_string(error);
    }
    qCWarning(mailboxLog).noquote() << "fcntl lock on" << fileName + QLatin1Char(':') << "Failed ("
                                    << reason << ") switching to read only mode";
    lockError = QStringLiteral("the fcntl lock on %1 cannot be had: %2").arg(fileName, reason);
    // EACCES is how some systems say that another process holds the lock.
    this->error.set(error == EACCES ? MBox::LockBusyError : errorFromErrno(error),
                    QStringLiteral("Cannot lock mbox file %1: %2").arg(fileName, lockError), true);
    return false;
}

void MBoxPrivate::releaseKernelLock()
{
    if (kernelLocked && mboxFile.isOpen())
        (void)io->unlock(mboxFile.handle());
    kernelLocked = false;
}

bool MBoxPrivate::lockStillOurs()
{
    const LockKind *kind = lockKind(lockType);
    if (!kind || kind->lockFile == LockFileRule::None)
        return true;
    QString found;
    if (heldLock.stillOurs(&found))
        return true;
    qCWarning(mailboxLog).noquote() << "Lock file" << heldLock.path() << "is no longer ours: found"
                                    << found + QStringLiteral("; nothing written");
    error.set(MBox::LockLostError,
              QStringLiteral("The lock on mbox file %1 was lost: its lock file %2 is no longer "
                             "ours (found %3); nothing was written")
                  .arg(mboxFile.fileName(), heldLock.path(), found),
              true);
    return false;
}

bool MBoxPrivate::releaseLock()
{
    const LockKind *kind = lockKind(lockType);
    if (!kind || kind->lockFile == LockFileRule::None)
        return true;
    QString found;
    if (!heldLock.stillOurs(&found)) {
        // Whoever holds it now keeps it.
        qCWarning(mailboxLog).noquote()
            << "Lock file" << heldLock.path() << "is no longer ours: found"
            << found + QStringLiteral("; left in place");
        error.set(MBox::LockLostError,
                  QStringLiteral("The lock on mbox file %1 was lost: its lock file %2 is no "
                                 "longer ours (found %3) and was left in place")
                      .arg(mboxFile.fileName(), heldLock.path(), found),
                  true);
        return false;
    }
    bool released = false;
    if (kind->unlockArguments.isEmpty()) {
        released = io->remove(heldLock.path());
        if (!released) {
            reportFileError("Cannot remove lock file", heldLock.path());
            error.setFromErrno(QStringLiteral("Cannot remove lock file"), heldLock.path(), true);
        }
    } else {
        released = runProgram(kind->program,
                              lockProgramArguments(kind->unlockArguments, QString(),
                                                   programPath(mboxFile.fileName())),
                              programTimeout(*kind)) == 0;
        if (!released)
            error.set(MBox::IoError,
                      QStringLiteral("Cannot release the lock on mbox file %1: %2 -u failed; the "
                                     "mailbox stays locked until unlock() succeeds")
                          .arg(mboxFile.fileName(), kind->program));
    }
    if (released)
        heldLock.release();
    return released;
}

QString MBoxPrivate::heldLockPath() const
{
    return heldLock.path().isEmpty() ? lockFilePath() : heldLock.path();
}

bool MBoxPrivate::lockLost()
{
    // Only a failed release leaves the lock held with the file closed.
    if (!fileLocked || mboxFile.isOpen())
        return false;
    qCWarning(mailboxLog) << "Lock file" << heldLockPath() << "of mbox file" << mboxFile.fileName()
                          << "is lost: the file stays closed until unlock() succeeds";
    error.set(MBox::LockLostError,
              QStringLiteral("The lock file %1 of mbox file %2 is lost: the file stays closed "
                             "until unlock() succeeds")
                  .arg(heldLockPath(), mboxFile.fileName()),
              true);
    return true;
}

bool MBox::lock()
{
    Q_D(MBox);
    const ErrorState::Call call(d->error);
    if (d->mboxFile.fileName().isEmpty()) {
        d->error.set(UsageError, QStringLiteral("No mbox file to lock: load() binds one first"));
        return false;
    }
    if (d->fileLocked)
        return !d->lockLost();
    d->lockError.clear();
    const LockKind *kind = lockKind(d->lockType);
    if (!kind) {
        // Silent in the log, as it has always been; error() says it.
        d->error.set(UsageError,
                     QStringLiteral("Cannot lock mbox file %1: lock type %2 is no locking method")
                         .arg(d->mboxFile.fileName())
                         .arg(int(d->lockType)),
                     true);
        // Not a locking method: nothing runs and the mailbox stays unlocked.
        d->armUnlockTimer();
        return false;
    }
    if (kind->program.isEmpty()) {
        d->fileLocked = true;
        if (!d->openFile()) {
            d->fileLocked = false;
            return false;
        }
        if (kind->kernelLock && !d->takeKernelLock()) {
            d->closeFile();
            d->readOnly = true;
            d->armUnlockTimer();
            return false;
        }
        d->armUnlockTimer();
        return true;
    }
    d->takeProgramLock(*kind);
    bool locked = d->fileLocked;
    if (locked && !d->openFile()) {
        (void)unlock();
        locked = d->fileLocked;
    } else if (locked && kind->kernelLock && !d->takeKernelLock()) {
        (void)unlock();
        d->readOnly = true;
        locked = false;
    }
    d->armUnlockTimer();
    // A lock that could not be released after a failed open is held
    // without a file.
    return locked && d->mboxFile.isOpen();
}

bool MBox::unlock()
{
    Q_D(MBox);
    const ErrorState::Call call(d->error);
    if (!d->fileLocked) {
        if (d->mboxFile.isOpen())
            (void)d->mboxFile.close();
        return true;
    }
    d->releaseKernelLock();
    // Closed before the lock goes, so that a late write error is still ours
    // to report.
    const bool closed = d->mboxFile.close();
    if (!closed)
        d->error.setFromErrno(QStringLiteral("Cannot close mbox file"), d->mboxFile.fileName(),
                              true);
    if (d->releaseLock())
        d->fileLocked = false;
    return !d->fileLocked && closed;
}

bool MBox::setLockType(LockType type)
{
    Q_D(MBox);
    const ErrorState::Call call(d->error);
    if (d->fileLocked) {
        qCDebug(mailboxLog) << "File is currently locked.";
        d->error.set(UsageError,
                     QStringLiteral("Cannot change the lock type of mbox file %1 while it is "
                                    "locked: unlock() first")
                         .arg(d->mboxFile.fileName()),
                     true);
        return false;
    }
    const LockKind *kind = lockKind(type);
    if (kind && !kind->program.isEmpty() &&
        QStandardPaths::findExecutable(kind->program).isEmpty()) {
        qCDebug(mailboxLog).noquote()
            << QStringLiteral("Could not find the %1 executable").arg(kind->program);
        d->lockError = QStringLiteral("program %1 not found").arg(kind->program);
        d->error.set(MissingProgramError,
                     QStringLiteral("Cannot use lock type %1: program %2 not found on the search "
                                    "path; install it or choose another lock type")
                         .arg(kind->name, kind->program),
                     true);
        return false;
    }
    d->lockType = type;
    return true;
}

void MBox::setLockFile(const QString &lockFile)
{
    Q_D(MBox);
    d->lockFileName = lockFile;
}

void MBox::setUnlockTimeout(int milliseconds)
{
    Q_D(MBox);
    d->unlockTimer.setInterval(milliseconds);
}

QString MBox::lockError() const
{
    Q_D(const MBox);
    return d->lockError;
}

QString MBox::lockTypeName(LockType type)
{
    const LockKind *kind = lockKind(type);
    return kind ? QString(kind->name) : QString();
}

MBox::LockType MBox::lockTypeFromName(const QString &name, bool *ok)
{
    for (const LockKind &kind : lockKinds()) {
        if (name == kind.name) {
            if (ok)
                *ok = true;
            return kind.type;
        }
    }
    if (ok)
        *ok = false;
    return NoLock;
}

QStringList MBox::lockTypeNames()
{
    QStringList names;
    for (const LockKind &kind : lockKinds())
        names.append(kind.name);
    return names;
}

bool MBox::removeStaleLockFile(const QString &fileName, const QString &lockFile, int minimumAge,
                               QString *report)
{
    QString ignored;
    return removeStaleLock(FileIo::system(), fileName,
                           lockFile.isEmpty() ? fileName + QStringLiteral(".lock") : lockFile,
                           minimumAge, report ? report : &ignored);
}

} // namespace Morvane
