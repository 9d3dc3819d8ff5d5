// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "locksurvey.h"
#include "locktable.h"
#include "mbox_p.h"
#include "mboxlog.h"

#include <QStandardPaths>

// The mailbox's side of the lock: the public calls, and the forwards through
// which the other operations ask the lock (mailboxlock.h) what they need.

namespace Morvane {

int MBoxPrivate::programTimeout(const LockKind &kind) const
{
    return mailLock.programTimeout(kind);
}

QString MBoxPrivate::lockFilePath() const
{
    // Worked out afresh from the current settings, whether or not a lock is held, so after a
    // setLockFile() it can differ from the file the held lock uses.
    return mailLock.lockFilePath(lockType, lockFileName);
}

bool MBoxPrivate::takeKernelLock()
{
    return mailLock.waitForKernelLock();
}

void MBoxPrivate::releaseKernelLock()
{
    mailLock.releaseKernelLock();
}

bool MBoxPrivate::lockStillOurs()
{
    return mailLock.checkStillOurs();
}

bool MBoxPrivate::releaseLock()
{
    return mailLock.release();
}

QString MBoxPrivate::heldLockPath() const
{
    // The path mailLock holds comes first because setLockFile() may change the settings while the
    // lock is held; the computed path only fills in when no held path is recorded.
    return mailLock.heldPath().isEmpty() ? lockFilePath() : mailLock.heldPath();
}

bool MBoxPrivate::lockLost()
{
    return mailLock.refusesUse();
}

bool MBoxPrivate::mayReadFile()
{
    // fileLocked is also true for a lock that was lost or whose release failed, so the state must
    // be Held as well; in any other state the frame that took the lock goes through the full check
    // too.
    if (lockTakenByFrame && mailLock.state() == MailboxLock::State::Held)
        return true;
    return !mailLock.refusesUse();
}

bool MBox::lock()
{
    Q_D(MBox);
    const ErrorState::Call call(d->error);
    return d->takeLock(MailboxLock::Use::MayWrite);
}

bool MBoxPrivate::takeLock(MailboxLock::Use use)
{
    if (mboxFile.fileName().isEmpty()) {
        error.set(MBox::UsageError,
                     QStringLiteral("No mbox file to lock: load() binds one first"));
        return false;
    }
    // A second call while locked takes nothing and does not restart the unlock timer. Nesting is
    // not counted either: after two lock() calls, one unlock() is enough to release.
    if (fileLocked) {
        // A read under the caller's lock asks the lock file when it goes to
        // the file (mayReadFile()), not for bytes already in the window.
        return use == MailboxLock::Use::ReadsOnly ? !mailLock.refusesReads() : !lockLost();
    }
    // Opening the file is handed over as a callback so that take() decides when it happens;
    // openFile() may itself set readOnly on the way.
    switch (mailLock.take(lockType, lockFileName, [this] { return openFile(); }, use)) {
    case MailboxLock::TakeResult::Taken:
        armUnlockTimer();
        return true;
    case MailboxLock::TakeResult::Refused:
        // The flag outlives this call: a later openFile() opens the file read-only and does not
        // create a missing one.
        readOnly = true;
        break;
    case MailboxLock::TakeResult::OpenFailed:
        // The file is opened before any lock is taken: nothing is held.
        return false;
    case MailboxLock::TakeResult::NoSuchType:
        // Not a locking method: nothing runs and the mailbox stays unlocked.
        // Silent in the log, as it has always been; error() says it.
        error.set(MBox::UsageError,
                     QStringLiteral("Cannot lock mbox file %1: lock type %2 is no locking method")
                         .arg(mboxFile.fileName())
                         .arg(int(lockType)),
                     true);
        break;
    }
    // A refused lock can still leave the file open, so the timer is started here too and the call
    // reports false all the same.
    armUnlockTimer();
    return false;
}

bool MBox::unlock()
{
    Q_D(MBox);
    const ErrorState::Call call(d->error);
    return d->mailLock.release();
}

// A failed call leaves lockType as it was. A type without an entry in the lock table is stored
// unchecked and only fails once a lock is tried.
bool MBox::setLockType(LockType type)
{
    Q_D(MBox);
    const ErrorState::Call call(d->error);
    // lockFilePath() and take() both read lockType, so it has to stay the same for as long as the
    // lock is held.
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
    // Kinds with an empty program name need no helper, so the search path is looked at only for
    // the others.
    if (kind && !kind->program.isEmpty() &&
        QStandardPaths::findExecutable(kind->program).isEmpty()) {
        qCDebug(mailboxLog).noquote()
            << QStringLiteral("Could not find the %1 executable").arg(kind->program);
        // The short reason is what lockError() returns, while the full text below goes to error();
        // both are set so that callers of either learn of it.
        d->mailLock.setReason(QStringLiteral("program %1 not found").arg(kind->program));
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

// Unlike the lock type, the name may change while locked: it counts from the next take() on.
void MBox::setLockFile(const QString &lockFile)
{
    Q_D(MBox);
    d->lockFileName = lockFile;
}

// With zero or less, armUnlockTimer() starts nothing, so the lock then stays until it is released
// explicitly.
void MBox::setUnlockTimeout(int milliseconds)
{
    Q_D(MBox);
    d->unlockTimer.setInterval(milliseconds);
}

QString MBox::lockError() const
{
    Q_D(const MBox);
    return d->mailLock.reason();
}

QString MBox::lockTypeName(LockType type)
{
    const LockKind *kind = lockKind(type);
    return kind ? QString(kind->name) : QString();
}

// The match is exact, case included. An unknown name gives NoLock, so a caller that must tell the
// two apart has to pass `ok`, which may be null.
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

// Works from the names alone, without a loaded mailbox. An empty `lockFile` means the default
// beside the mailbox: "inbox" gives "inbox.lock".
bool MBox::removeStaleLockFile(const QString &fileName, const QString &lockFile, int minimumAge,
                               QString *report)
{
    // Stands in for a null `report`, so removeStaleLock() gets a valid string to write to and the
    // text is dropped.
    QString ignored;
    return removeStaleLock(FileIo::system(), fileName,
                           lockFile.isEmpty() ? fileName + QStringLiteral(".lock") : lockFile,
                           minimumAge, report ? report : &ignored);
}

} // namespace Morvane
