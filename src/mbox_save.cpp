#include "filekind.h"
#include "mbox_p.h"
#include "mboxlog.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Saving never leaves half a message behind: a write that fails, in whole or
// in part, is cut back to the file's old length and the pending data stays
// for a later attempt. Another program (a delivery agent holding the same
// lock) may have appended to the file since it was loaded, so the pending
// data goes behind the file's current end and the entries follow it there.

namespace Morvane {

bool MBoxPrivate::isOwnFile(const QString &fileName) const
{
    const QString own = mboxFile.fileName();
    // A name such as "inbox" comes back from fromUserInput as a web address,
    // so compare the paths as well.
    if (QUrl::fromUserInput(fileName).toLocalFile() == own)
        return true;
    const QFileInfo given(fileName);
    const QFileInfo mine(own);
    if (QDir::cleanPath(given.absoluteFilePath()) == QDir::cleanPath(mine.absoluteFilePath()))
        return true;
    return given.exists() && mine.exists() && given.canonicalFilePath() == mine.canonicalFilePath();
}

// QFile::copy() would block on a FIFO as the source and does not say what
// stands in the copy's place; only regular files are copied, onto nothing.
bool MBoxPrivate::isCopyPossible(const QString &fileName) const
{
    QString kind;
    const int fd = openRegularFile(QFile::encodeName(mboxFile.fileName()), O_RDONLY, 0, &kind);
    if (fd >= 0)
        ::close(fd);
    if (!kind.isEmpty()) {
        qCDebug(mailboxLog) << "Cannot copy mbox file" << mboxFile.fileName() << "to" << fileName
                            << ": the mbox file is" << qPrintable(kind) << "and no regular file";
        return false;
    }
    struct stat target;
    const QByteArray path = QFile::encodeName(fileName);
    if (::lstat(path.constData(), &target) == 0 && !S_ISREG(target.st_mode)) {
        struct stat followed;
        const bool dangling = S_ISLNK(target.st_mode) && ::stat(path.constData(), &followed) != 0;
        kind = dangling ? QStringLiteral("a symbolic link to a missing file")
                        : describeNonRegular(target);
        qCDebug(mailboxLog) << "Cannot copy mbox file" << mboxFile.fileName() << "to" << fileName
                            << ": the target is" << qPrintable(kind);
        return false;
    }
    return true;
}

bool MBoxPrivate::writePending(QFile &file, qint64 &shift)
{
    const qint64 end = file.size();
    // pendingData begins with an LF exactly when the file was not empty at
    // the first append; keep one empty line between messages whatever the
    // file holds now, and none in front of the file's first message.
    const bool leadingLF = pendingData.startsWith('\n');
    const qint64 skip = (end == 0 && leadingLF) ? 1 : 0;
    const bool addLF = end > 0 && !leadingLF;
    const qint64 size = pendingData.size() - skip;

    bool ok = file.seek(end);
    if (ok && addLF)
        ok = file.write("\n", 1) == 1;
    if (ok)
        ok = file.write(pendingData.constData() + skip, size) == size;
    if (ok)
        ok = file.flush();
    if (!ok) {
        reportFileError("Cannot write to mbox file", file);
        if (!file.resize(end))
            reportFileError("Cannot cut back mbox file", file);
        return false;
    }
    shift = end + (addLF ? 1 : 0) - skip - qint64(initialFileSize);
    return true;
}

bool MBoxPrivate::saveCopy(const QString &fileName)
{
    if (!isCopyPossible(fileName))
        return false;
    if (!QFile::copy(mboxFile.fileName(), fileName)) {
        qCDebug(mailboxLog) << "Cannot copy mbox file" << mboxFile.fileName() << "to" << fileName;
        return false;
    }
    QFile::setPermissions(fileName, QFile::permissions(mboxFile.fileName()) | QFile::WriteOwner);
    if (pendingData.isEmpty())
        return true;
    QFile copy(fileName);
    if (!copy.open(QIODevice::ReadWrite)) {
        reportFileError("Cannot open copy", copy);
        return false;
    }
    qint64 shift = 0;
    if (!writePending(copy, shift)) {
        // The copy is this call's own file: an incomplete one must not stay
        // behind looking like a mailbox.
        copy.close();
        QFile::remove(fileName);
        return false;
    }
    return true;
}

bool MBox::save(const QString &fileName)
{
    Q_D(MBox);
    if (!fileName.isEmpty() && !d->isOwnFile(fileName))
        return d->saveCopy(fileName);

    if (d->readOnly)
        return false;
    if (d->pendingData.isEmpty())
        return true;
    if (!lock())
        return false;
    d->fileWindow.invalidate();
    qint64 shift = 0;
    bool written = false;
    // lock() may have opened the file for reading only.
    if (!d->isWritable()) {
        qCDebug(mailboxLog) << "Cannot write to mbox file" << d->mboxFile.fileName()
                            << "opened read-only";
    } else if ((written = d->writePending(d->mboxFile, shift))) {
        d->shiftPendingEntries(shift);
        d->pendingData.clear();
        d->initialFileSize = quint64(d->mboxFile.size());
    }
    const bool released = unlock();
    return written && released;
}

} // namespace Morvane
