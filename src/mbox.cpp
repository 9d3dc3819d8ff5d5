#include <morvane/mbox.h>

#include "filekind.h"
#include "mbox_p.h"
#include "mboxlog.h"

#include <QSet>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane {

MBoxPrivate::MBoxPrivate(MBox *owner) : owner(owner)
{
    unlockTimer.setSingleShot(true);
    unlockTimer.setInterval(0);
    connect(&unlockTimer, &QTimer::timeout, this, &MBoxPrivate::releaseOnTimeout);
}

MBoxPrivate::~MBoxPrivate()
{
    if (mboxFile.isOpen())
        mboxFile.close();
}

void MBoxPrivate::releaseOnTimeout()
{
    (void)owner->unlock();
}

bool MBoxPrivate::openFile()
{
    if (mboxFile.isOpen())
        return true;
    // The library reads and writes in large blocks of its own; Qt's buffer
    // would only add a copy.
    QIODevice::OpenMode mode = readOnly ? QIODevice::ReadOnly : QIODevice::ReadWrite;
    // Whatever was read before may have changed while the file was closed.
    fileWindow.invalidate();
    const QString name = mboxFile.fileName();
    const QByteArray path = QFile::encodeName(name);
    QString kind;
    int fd = openRegularFile(path, readOnly ? O_RDONLY : O_RDWR | O_CREAT, 0666, &kind);
    if (fd < 0 && kind.isEmpty() && !readOnly) {
        fd = openRegularFile(path, O_RDONLY, 0, &kind);
        mode = QIODevice::ReadOnly;
    }
    if (fd < 0) {
        if (!kind.isEmpty())
            qCDebug(mailboxLog) << "Cannot open mbox file `" << name << "': it is"
                                << qPrintable(kind) << "and no regular file";
        else
            qCDebug(mailboxLog) << "Cannot open mbox file `" << name
                                << "' FileError:" << qt_error_string(errno);
        return false;
    }
    // ### QFile keeps its name only when it opens the file itself, so the
    // checked descriptor serves to see that QFile opened the same file.
    // A FIFO put in its place in between could still block a read-only
    // open; opening through the checked descriptor will close that gap.
    struct stat checked;
    struct stat opened;
    const bool same = ::fstat(fd, &checked) == 0 && mboxFile.open(mode | QIODevice::Unbuffered) &&
                      ::fstat(mboxFile.handle(), &opened) == 0 && checked.st_dev == opened.st_dev &&
                      checked.st_ino == opened.st_ino;
    ::close(fd);
    if (!same) {
        if (mboxFile.isOpen()) {
            mboxFile.close();
            qCDebug(mailboxLog) << "Cannot open mbox file `" << name
                                << "': it was replaced while being opened";
        } else {
            reportFileError("Cannot open mbox file `", mboxFile, "' FileError:");
        }
        return false;
    }
    if (mode == QIODevice::ReadOnly)
        readOnly = true;
    return true;
}

void MBoxPrivate::closeFile()
{
    if (mboxFile.isOpen())
        mboxFile.close();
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

bool MBox::load(const QString &fileName)
{
    Q_D(MBox);
    if (d->fileLocked) {
        (void)d->lockLost();
        return false;
    }
    d->resetForLoad(fileName);
    if (!lock()) {
        qCDebug(mailboxLog) << "Failed to lock";
        return false;
    }
    d->initialFileSize = d->mboxFile.size();
    const bool sawSeparator = d->indexFile();
    if (!unlock())
        return false;
    return sawSeparator || d->initialFileSize == 0;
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
