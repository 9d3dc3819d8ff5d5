#include "mbox_p.h"
#include "mboxlog.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

// The locking programs make the same lock files that other mail programs
// respect: "lockfile" creates FILE.lock (or the file set with setLockFile()),
// which the mailbox removes itself; "mutt_dotlock" creates and removes the
// dot-lock beside the mailbox. They run synchronously, with an argument list
// and never through a shell.

namespace Morvane {

namespace {

const QString lockfileProgram = QStringLiteral("lockfile");
const QString dotlockProgram = QStringLiteral("mutt_dotlock");

// A path as the program will see it: in the file system's encoding, and
// never taken for an option.
QString programPath(const QString &path)
{
    const QString local = QString::fromLocal8Bit(QFile::encodeName(path));
    return local.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + local : local;
}

int run(const QString &program, const QStringList &arguments)
{
    return QProcess::execute(program, arguments);
}

} // namespace

QString MBoxPrivate::lockFilePath() const
{
    return lockFileName.isEmpty() ? mboxFile.fileName() + QStringLiteral(".lock") : lockFileName;
}

void MBoxPrivate::takeProgramLock()
{
    const QString fileName = mboxFile.fileName();
    int rc = 0;
    switch (lockType) {
    case MBox::LockfileTool: {
        const QString lockFile = lockFilePath();
        rc = run(lockfileProgram,
                 {QStringLiteral("-l20"), QStringLiteral("-r5"), programPath(lockFile)});
        if (rc == 0) {
            heldLockFile = lockFile;
            fileLocked = true;
        } else {
            qCDebug(mailboxLog) << "lockfile -l20 -r5 " << fileName << ": Failed (" << rc
                                << ") switching to read only mode";
        }
        break;
    }
    case MBox::DotlockTool:
        rc = run(dotlockProgram, {programPath(fileName)});
        if (rc == 0)
            fileLocked = true;
        else
            qCDebug(mailboxLog) << "mutt_dotlock " << fileName << ": Failed (" << rc
                                << ") switching to read only mode";
        break;
    case MBox::DotlockToolPrivileged:
        rc = run(dotlockProgram, {QStringLiteral("-p"), programPath(fileName)});
        if (rc == 0)
            fileLocked = true;
        else
            qCDebug(mailboxLog) << "mutt_dotlock -p " << fileName << ":"
                                << ": Failed (" << rc << ") switching to read only mode";
        break;
    case MBox::NoLock:
    default:
        // Not a locking method: nothing runs and the mailbox stays unlocked.
        return;
    }
    if (!fileLocked)
        readOnly = true;
}

bool MBoxPrivate::releaseLock()
{
    const QString fileName = mboxFile.fileName();
    int rc = 0;
    switch (lockType) {
    case MBox::LockfileTool: {
        const QString lockFile = heldLockPath();
        if (!io->remove(lockFile)) {
            reportFileError("Cannot remove lock file", lockFile);
            return false;
        }
        heldLockFile.clear();
        return true;
    }
    case MBox::DotlockTool:
        rc = run(dotlockProgram, {QStringLiteral("-u"), programPath(fileName)});
        break;
    case MBox::DotlockToolPrivileged:
        rc = run(dotlockProgram,
                 {QStringLiteral("-u"), QStringLiteral("-p"), programPath(fileName)});
        break;
    case MBox::NoLock:
    default:
        return true;
    }
    if (rc != 0)
        qCDebug(mailboxLog) << "Cannot remove lock file" << heldLockPath() << ": mutt_dotlock -u"
                            << fileName << "failed (" << rc << ")";
    return rc == 0;
}

QString MBoxPrivate::heldLockPath() const
{
    if (lockType == MBox::LockfileTool)
        return heldLockFile.isEmpty() ? lockFilePath() : heldLockFile;
    // mutt_dotlock's lock file.
    return mboxFile.fileName() + QStringLiteral(".lock");
}

bool MBoxPrivate::lockLost() const
{
    // Only a failed release leaves the lock held with the file closed.
    if (!fileLocked || mboxFile.isOpen())
        return false;
    qCDebug(mailboxLog) << "Lock file" << heldLockPath() << "of mbox file" << mboxFile.fileName()
                        << "is lost: the file stays closed until unlock() succeeds";
    return true;
}

bool MBox::lock()
{
    Q_D(MBox);
    if (d->mboxFile.fileName().isEmpty())
        return false;
    if (d->fileLocked)
        return !d->lockLost();
    if (d->lockType == NoLock) {
        d->fileLocked = true;
        if (!d->openFile()) {
            d->fileLocked = false;
            return false;
        }
        d->armUnlockTimer();
        return true;
    }
    d->takeProgramLock();
    if (d->fileLocked && !d->openFile())
        (void)unlock();
    d->armUnlockTimer();
    // A lock that could not be released after a failed open is held
    // without a file.
    return d->fileLocked && d->mboxFile.isOpen();
}

bool MBox::unlock()
{
    Q_D(MBox);
    if (!d->fileLocked) {
        if (d->mboxFile.isOpen())
            d->mboxFile.close();
        return true;
    }
    if (d->releaseLock())
        d->fileLocked = false;
    if (d->mboxFile.isOpen())
        d->mboxFile.close();
    return !d->fileLocked;
}

bool MBox::setLockType(LockType type)
{
    Q_D(MBox);
    if (d->fileLocked) {
        qCDebug(mailboxLog) << "File is currently locked.";
        return false;
    }
    switch (type) {
    case LockfileTool:
        if (QStandardPaths::findExecutable(lockfileProgram).isEmpty()) {
            qCDebug(mailboxLog) << "Could not find the lockfile executable";
            return false;
        }
        break;
    case DotlockTool:
    case DotlockToolPrivileged:
        if (QStandardPaths::findExecutable(dotlockProgram).isEmpty()) {
            qCDebug(mailboxLog) << "Could not find the mutt_dotlock executable";
            return false;
        }
        break;
    default:
        break;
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

} // namespace Morvane
