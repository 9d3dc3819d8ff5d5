#include <morvane/mbox.h>

#include "mbox_p.h"
#include "mboxlog.h"

#include <QSet>
#include <QUrl>

#include <cerrno>

namespace Morvane {

MBoxPrivate::MBoxPrivate(MBox *owner) : owner(owner)
{
    unlockTimer.setSingleShot(true);
    unlockTimer.setInterval(0);
    connect(&unlockTimer, &QTimer::timeout, this, &MBoxPrivate::releaseOnTimeout);
}

MBoxPrivate::~MBoxPrivate() = default;

void MBoxPrivate::releaseOnTimeout()
{
    if (busy > 0) {
        releaseDue = true;
        return;
    }
    (void)owner->unlock();
}

MBoxPrivate::Busy::~Busy()
{
    if (--m_d->busy > 0 || !m_d->releaseDue)
        return;
    m_d->releaseDue = false;
    (void)m_d->owner->unlock();
}

bool MBoxPrivate::openFile()
{
    if (mboxFile.isOpen())
        return true;
    // Whatever was read before may have changed while the file was closed.
    fileWindow.invalidate();
    if (!readOnly) {
        const MailFile::OpenResult result = mboxFile.open(true, true);
        if (result != MailFile::Failed)
            return result == MailFile::Opened;
        // Only a file we may not write falls back to reading; a directory
        // is opened for reading to be refused as what it is.
        if (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY &&
            errno != EISDIR) {
            reportFileError("Cannot open mbox file `", mboxFile.fileName(), "' FileError:");
            return false;
        }
    }
    switch (mboxFile.open(false, false)) {
    case MailFile::Opened:
        readOnly = true;
        return true;
    case MailFile::Failed:
        reportFileError("Cannot open mbox file `", mboxFile.fileName(), "' FileError:");
        return false;
    case MailFile::Refused:
        break;
    }
    return false;
}

void MBoxPrivate::closeFile()
{
    (void)mboxFile.close();
    kernelLocked = false;
    fileLocked = false;
}

bool MBoxPrivate::armUnlockTimer()
{
    if (unlockTimer.interval() <= 0)
        return false;
    unlockTimer.start();
    return true;
}

void MBoxPrivate::resetForLoad(const QString &fileName)
{
    mboxFile.setFileName(QUrl::fromLocalFile(fileName).toLocalFile());
    pendingData.clear();
    entryList.clear();
    appendOnly = false;
    indexedFile = FileIdentity();
    indexedTail.clear();
}

MBoxEntry MBoxPrivate::makeEntry(quint64 offset, quint64 messageSize, quint64 separatorSize)
{
    MBoxEntry entry(offset);
    entry.d->messageSize = messageSize;
    entry.d->separatorSize = separatorSize;
    return entry;
}

void MBoxPrivate::shiftPendingEntries(qint64 shift)
{
    if (shift == 0)
        return;
    for (MBoxEntry &entry : entryList) {
        if (entry.messageOffset() >= initialFileSize)
            entry.d->offset += shift;
    }
}

MBox::MBox() : d_ptr(std::make_unique<MBoxPrivate>(this)) {}

MBox::~MBox()
{
    Q_D(MBox);
    if (d->fileLocked)
        (void)unlock();
    d->closeFile();
}

QString MBox::fileName() const
{
    Q_D(const MBox);
    return d->mboxFile.fileName();
}

bool MBox::locked() const
{
    Q_D(const MBox);
    return d->fileLocked;
}

void MBox::setReadOnly(bool readOnly)
{
    Q_D(MBox);
    d->readOnly = readOnly;
}

bool MBox::isReadOnly() const
{
    Q_D(const MBox);
    return d->readOnly;
}

bool MBox::load(const QString &fileName, LoadOptions options)
{
    Q_D(MBox);
    const MBoxPrivate::Busy busy(d);
    if (d->fileLocked) {
        (void)d->lockLost();
        return false;
    }
    d->resetForLoad(fileName);
    d->purgeRecovery = NoInterruptedPurge;
    d->purgeJournalPath.clear();
    if (!lock()) {
        qCDebug(mailboxLog) << "Failed to lock";
        return false;
    }
    d->purgeRecovery = d->recoverPurge();
    switch (d->purgeRecovery) {
    case InterruptedPurgePending:
    case ForeignPurgeJournal:
    case PurgeInProgress:
        (void)unlock();
        return false;
    default:
        break;
    }
    (void)d->recoverAppend();
    const qint64 size = d->mboxFile.size();
    d->initialFileSize = size > 0 ? quint64(size) : 0;
    bool sawSeparator = false;
    d->appendOnly = options.testFlag(AppendOnly);
    const bool indexed =
        d->appendOnly || d->indexFile(d->entryList, 0, d->initialFileSize, &sawSeparator);
    if (!indexed)
        d->entryList.clear();
    d->rememberIndexedFile();
    const bool loaded = indexed && (sawSeparator || d->initialFileSize == 0 || d->appendOnly);
    if (loaded && options.testFlag(KeepLock))
        return true;
    if (!unlock())
        return false;
    return loaded;
}

void MBox::setProgressHandler(ProgressHandler handler)
{
    Q_D(MBox);
    d->progressHandler = std::move(handler);
}

MBox::PurgeRecovery MBox::purgeRecovery() const
{
    Q_D(const MBox);
    return d->purgeRecovery;
}

MBox::Error MBox::error() const
{
    Q_D(const MBox);
    return d->error.code;
}

QString MBox::errorString() const
{
    Q_D(const MBox);
    return d->error.text;
}

QString MBox::purgeJournalPath() const
{
    Q_D(const MBox);
    return d->purgeJournalPath;
}

void MBox::setSyncEnabled(bool enabled)
{
    Q_D(MBox);
    d->syncEnabled = enabled;
}

bool MBox::isSyncEnabled() const
{
    Q_D(const MBox);
    return d->syncEnabled;
}

void setFileIo(MBox &mbox, FileIo *io)
{
    mbox.d_func()->io = io ? io : FileIo::system();
}

QList<MBoxEntry> MBox::entries(const QList<MBoxEntry> &deletedEntries) const
{
    Q_D(const MBox);
    if (deletedEntries.isEmpty())
        return d->entryList;
    QSet<quint64> deleted;
    deleted.reserve(deletedEntries.size());
    for (const MBoxEntry &entry : deletedEntries)
        deleted.insert(entry.messageOffset());
    QList<MBoxEntry> result;
    result.reserve(d->entryList.size());
    for (const MBoxEntry &entry : d->entryList) {
        if (!deleted.contains(entry.messageOffset()))
            result.append(entry);
    }
    return result;
}

} // namespace Morvane
