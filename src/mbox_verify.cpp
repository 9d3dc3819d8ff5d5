// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "mbox_p.h"
#include "mboxlog.h"
#include "separator.h"

// Between load() and a later purge() the lock is normally released, and
// another mail program may rewrite the file: add a header, mark a message
// read, expunge one. Compacting with the old index would then cut messages
// at the wrong places. So a purge first checks, under the lock, that the
// file is still the one indexed:
//
// - the same file (device and inode): not replaced by a rename;
// - not shorter than indexed;
// - when the size, the modification time or the status change time
//   changed: every indexed separator line still starts its line at its
//   offset with its length, and the last bytes in front of the indexed end
//   are unchanged. The status change time counts because some mail programs
//   put the modification time back after they rewrote a file, to the whole
//   second; a rewrite of the same size would slip through otherwise.
//
// The last check costs one small read per message (about 20 000 reads of a
// hundred bytes on a 1 GiB mailbox of 50 KB messages) and runs only when
// the file was touched; an unchanged file costs one fstat. Growth behind
// the indexed end is a delivery and stays allowed.

namespace Morvane {

namespace {

// Enough to tell a rewritten end from an untouched one at the cost of one
// small read.
constexpr qint64 tailCheckSize = 4096;

} // namespace

void MBoxPrivate::rememberIndexedFile()
{
    indexedTail.clear();
    if (!mboxFile.identify(&indexedFile)) {
        indexedFile = FileIdentity();
        return;
    }
    // The index describes initialFileSize bytes, whatever the file grew to
    // while it was read.
    indexedFile.size = initialFileSize;
    const qint64 tail = qMin<qint64>(tailCheckSize, qint64(initialFileSize));
    indexedTail.resize(tail);
    if (tail > 0 && !readAllAt(io, mboxFile.handle(), indexedTail.data(), tail,
                               initialFileSize - quint64(tail)))
        indexedTail.clear();
}

bool MBoxPrivate::indexStillMatches()
{
    const QString name = mboxFile.fileName();
    FileIdentity now;
    if (!mboxFile.identify(&now)) {
        error.setFromErrno(QStringLiteral("Cannot examine mbox file"), name, true);
        return false;
    }
    const auto changedText = [&](const QString &how) {
        return QStringLiteral("mbox file %1 changed since it was loaded: %2; load it again")
            .arg(name, how);
    };
    if (indexedFile.inode == 0 || !now.isSameFile(indexedFile)) {
        qCWarning(mailboxLog)
            << "mbox file" << name
            << "changed since it was loaded: it is another file now; load it again";
        error.set(MBox::ChangedError, changedText(QStringLiteral("it is another file now")), true);
        return false;
    }
    if (now.size < indexedFile.size) {
        qCWarning(mailboxLog) << "mbox file" << name
                              << "changed since it was loaded: it is shorter; load it again";
        error.set(MBox::ChangedError, changedText(QStringLiteral("it is shorter")), true);
        return false;
    }
    if (now.isUnchangedSince(indexedFile))
        return true;

    const auto changed = [&](quint64 offset) {
        qCWarning(mailboxLog) << "mbox file" << name << "changed since it was loaded, at offset"
                              << offset << "; load it again";
        error.set(MBox::ChangedError,
                  changedText(QStringLiteral("its bytes at offset %1 differ").arg(offset)), true);
        return false;
    };
    if (!indexedTailMatches())
        return changed(indexedFile.size - quint64(indexedTail.size()));
    for (const MBoxEntry &entry : std::as_const(entryList)) {
        if (!separatorStillAt(entry))
            return changed(entry.messageOffset());
    }
    return true;
}

bool MBoxPrivate::indexedTailMatches()
{
    if (indexedTail.isEmpty())
        return true;
    QByteArray bytes(indexedTail.size(), Qt::Uninitialized);
    const quint64 at = indexedFile.size - quint64(bytes.size());
    return readAllAt(io, mboxFile.handle(), bytes.data(), bytes.size(), at) && bytes == indexedTail;
}

bool MBoxPrivate::separatorStillAt(const MBoxEntry &entry)
{
    const quint64 offset = entry.messageOffset();
    const quint64 length = entry.separatorSize();
    if (offset >= indexedFile.size || length == 0)
        return true;
    // The byte in front must end the previous line; with the loose rule
    // the two in front of it tell whether that line is empty.
    const quint64 from = offset - qMin<quint64>(offset, looseSeparators ? 3 : 1);
    QByteArray line(qsizetype(offset - from + length), Qt::Uninitialized);
    if (!readAllAt(io, mboxFile.handle(), line.data(), line.size(), from))
        return false;
    const QByteArrayView before = QByteArrayView(line).first(qsizetype(offset - from));
    const QByteArrayView text = QByteArrayView(line).sliced(qsizetype(offset - from));
    const bool separator =
        isSeparatorLine(text) ||
        (looseSeparators && followsEmptyLine(before, offset) && isBareSeparatorLine(text));
    // Only a line that ended the indexed bytes may have been cut short.
    return (offset == 0 || before.back() == '\n') && separator &&
           (text.indexOf('\n') == text.size() - 1 || offset + length == indexedFile.size);
}

bool MBoxPrivate::separatorLineAt(quint64 offset, quint64 size)
{
    // Reads a little more until the line's end shows up: separator lines
    // are short, but nothing stops one from being long.
    if (offset >= size)
        return false;
    bool bareAllowed = false;
    if (looseSeparators && offset == 0) {
        bareAllowed = true;
    } else if (looseSeparators) {
        const quint64 back = qMin<quint64>(offset, 3);
        QByteArray before(qsizetype(back), Qt::Uninitialized);
        if (!readAllAt(io, mboxFile.handle(), before.data(), before.size(), offset - back))
            return false;
        bareAllowed = followsEmptyLine(before, offset);
    }
    QByteArray line;
    for (qint64 want = 512;; want *= 2) {
        want = qint64(qMin<quint64>(quint64(want), size - offset));
        line.resize(want);
        if (!readAllAt(io, mboxFile.handle(), line.data(), want, offset))
            return false;
        const bool endsFile = offset + quint64(want) == size;
        if (line.contains('\n') || endsFile)
            return separatorLineSize(line, endsFile, bareAllowed) != 0;
    }
}

bool MBoxPrivate::syncFile(int fd, const QString &fileName)
{
    if (!syncEnabled || io->syncData(fd))
        return true;
    error.setFromErrno(QStringLiteral("Cannot sync mbox file"), fileName);
    return false;
}

} // namespace Morvane
