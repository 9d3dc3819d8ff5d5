#include "mbox_p.h"
#include "mboxlog.h"
#include "separator.h"

#include <QSet>

#include <algorithm>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

// Purging compacts the file in place, without a temporary file and without
// copying messages through a buffer of our own.
//
// The entries are walked in file order. Everything in front of the first
// deleted message stays where it is and is never read. From there on a write
// offset marks where the next surviving message belongs: each survivor moves
// down to it, taking along everything up to the next entry's separator line
// (its separator line, its text and the empty line behind it), and the write
// offset advances by that many bytes. Deleted messages are skipped. Finally
// the file is cut at the write offset.
//
// The moves go through one shared mapping of the file, from the first
// deleted message to the end, made before anything moves: a refused mapping
// then leaves the file untouched. Survivors that follow each other move in
// one memmove; memmove is safe for the overlap of a region moving down.
//
// The walk ends at the size the file had when it was indexed. Messages that
// another program appended since then are not in the index; they are kept,
// moved down behind the last survivor. Unsaved appended messages are not in
// the file at all: they stay in the index behind the file's messages, their
// offsets moved with the file's new size.
//
// ### The compaction is not atomic. A process killed during the moves leaves
// survivors that exist twice and a tail not yet cut; worse, a survivor longer
// than the gap it moves into is overwritten at its old place while its new
// copy is still incomplete, so the kill loses it. Only a copy to a second
// file would avoid that, at the price of twice the disk space.

namespace Morvane {

namespace {

const char purgeDoneText[] = "Purge completed successfully, unlocking the file.";

// Collects consecutive moves into as few memmove calls as possible.
class Mover
{
public:
    Mover(uchar *base, quint64 baseOffset) : m_base(base), m_baseOffset(baseOffset) {}
    ~Mover() { flush(); }
    Q_DISABLE_COPY_MOVE(Mover)

    void move(quint64 from, quint64 to, quint64 size)
    {
        if (m_size != 0 && from == m_from + m_size && to == m_to + m_size) {
            m_size += size;
            return;
        }
        flush();
        m_from = from;
        m_to = to;
        m_size = size;
    }

    void flush()
    {
        if (m_size != 0)
            std::memmove(m_base + (m_to - m_baseOffset), m_base + (m_from - m_baseOffset), m_size);
        m_size = 0;
    }

private:
    uchar *m_base;
    quint64 m_baseOffset;
    quint64 m_from = 0;
    quint64 m_to = 0;
    quint64 m_size = 0;
};

// Nearly every page behind the first deleted message is read and written;
// faulting them in one call is much cheaper than one fault per page. Only a
// hint: without it the pages fault in as they are touched.
void prefault(uchar *map, quint64 size)
{
#if defined(MADV_POPULATE_WRITE)
    static const quintptr pageSize = quintptr(sysconf(_SC_PAGESIZE));
    const quintptr start = quintptr(map) & ~(pageSize - 1);
    (void)madvise(reinterpret_cast<void *>(start), size_t(quintptr(map) + size - start),
                  MADV_POPULATE_WRITE);
#else
    Q_UNUSED(map);
    Q_UNUSED(size);
#endif
}

} // namespace

bool MBox::purge(const QList<MBoxEntry> &deletedEntries,
                 QList<std::pair<MBoxEntry, MBoxEntry>> *movedEntries)
{
    Q_D(MBox);
    if (d->mboxFile.fileName().isEmpty() || d->readOnly)
        return false;
    if (deletedEntries.isEmpty())
        return true;
    if (!lock())
        return false;
    const auto fail = [&] {
        (void)unlock();
        return false;
    };
    // The read-only fallback of lock() opens the file for reading only.
    if (!d->isWritable()) {
        qCDebug(mailboxLog) << "Cannot purge mbox file" << d->mboxFile.fileName()
                            << "opened read-only";
        return fail();
    }
    d->fileWindow.invalidate();
    const quint64 sizeBefore = quint64(d->mboxFile.size());
    if (sizeBefore < d->initialFileSize) {
        qCDebug(mailboxLog) << "mbox file" << d->mboxFile.fileName()
                            << "is shorter than when it was loaded; load it again";
        return fail();
    }

    QSet<quint64> deleted;
    deleted.reserve(deletedEntries.size());
    quint64 mapStart = sizeBefore;
    for (const MBoxEntry &entry : deletedEntries) {
        deleted.insert(entry.messageOffset());
        mapStart = qMin(mapStart, entry.messageOffset());
    }

    // One mapping serves the separator checks and the moves.
    uchar *map = nullptr;
    if (mapStart < sizeBefore) {
        map = d->mboxFile.map(qint64(mapStart), qint64(sizeBefore - mapStart));
        if (!map) {
            reportFileError("Cannot map mbox file", d->mboxFile);
            return fail();
        }
        prefault(map, sizeBefore - mapStart);
    }
    const auto unmap = [&] {
        if (map && !d->mboxFile.unmap(map))
            reportFileError("Cannot unmap mbox file", d->mboxFile);
        map = nullptr;
    };

    for (const MBoxEntry &entry : deletedEntries) {
        const quint64 offset = entry.messageOffset();
        // Offset 0 also starts the entry of the bytes in front of the first
        // separator line, which is deleted like any other.
        const bool separator =
            offset < sizeBefore &&
            (offset == 0 || isSeparatorLine(QByteArrayView(reinterpret_cast<const char *>(map) +
                                                               (offset - mapStart),
                                                           qsizetype(sizeBefore - offset))));
        if (!separator) {
            qCDebug(mailboxLog) << "Found invalid separator at:" << offset;
            unmap();
            return fail();
        }
    }

    // Unsaved messages live in pendingData; only the file's entries take part.
    const quint64 oldFileSize = d->initialFileSize;
    QList<MBoxEntry> fileEntries;
    QList<MBoxEntry> pendingEntries;
    fileEntries.reserve(d->entryList.size());
    for (const MBoxEntry &entry : std::as_const(d->entryList))
        (entry.messageOffset() < oldFileSize ? fileEntries : pendingEntries).append(entry);
    // The survivors all lie below the old size, so the pending entries are
    // still told apart by it while they move with the file's new size.
    const auto finishWith = [&](QList<MBoxEntry> result) {
        result.append(pendingEntries);
        d->entryList = std::move(result);
        const quint64 newFileSize = quint64(d->mboxFile.size());
        d->shiftPendingEntries(qint64(newFileSize) - qint64(oldFileSize));
        d->initialFileSize = newFileSize;
    };

    const bool everyFileEntry =
        !fileEntries.isEmpty() && sizeBefore == oldFileSize &&
        std::all_of(fileEntries.cbegin(), fileEntries.cend(), [&](const MBoxEntry &entry) {
            return deleted.contains(entry.messageOffset());
        });
    if (everyFileEntry) {
        unmap();
        if (!d->mboxFile.resize(0)) {
            reportFileError("Cannot cut mbox file", d->mboxFile);
            return fail();
        }
        finishWith({});
        qCDebug(mailboxLog) << purgeDoneText;
        return unlock();
    }

    // The index is normally in file order already: the check is cheaper than
    // the sort.
    const auto byOffset = [](const MBoxEntry &a, const MBoxEntry &b) {
        return a.d->offset < b.d->offset;
    };
    if (!std::is_sorted(fileEntries.cbegin(), fileEntries.cend(), byOffset))
        std::sort(fileEntries.begin(), fileEntries.end(), byOffset);
    QList<MBoxEntry> result;
    QList<std::pair<MBoxEntry, MBoxEntry>> moved;
    result.reserve(fileEntries.size());
    moved.reserve(fileEntries.size());
    quint64 writeOffset = 0;
    bool writing = false;
    {
        Mover mover(map, mapStart);
        for (qsizetype i = 0; i < fileEntries.size(); ++i) {
            const MBoxEntry &entry = fileEntries.at(i);
            const quint64 offset = entry.messageOffset();
            const bool isDeleted = deleted.contains(offset);
            if (isDeleted && !writing) {
                writeOffset = offset;
                writing = true;
            } else if (writing && writeOffset < offset && !isDeleted) {
                const quint64 next = i + 1 < fileEntries.size()
                                         ? fileEntries.at(i + 1).messageOffset()
                                         : oldFileSize;
                const quint64 size = next - offset;
                mover.move(offset, writeOffset, size);
                result.append(MBoxPrivate::makeEntry(writeOffset, entry.messageSize(),
                                                     entry.separatorSize()));
                moved.append({MBoxEntry(offset), MBoxEntry(writeOffset)});
                writeOffset += size;
            } else if (!isDeleted) {
                result.append(entry);
            }
        }
        // What others appended since the load stays, behind the survivors.
        if (writing && sizeBefore > oldFileSize) {
            mover.move(oldFileSize, writeOffset, sizeBefore - oldFileSize);
            writeOffset += sizeBefore - oldFileSize;
        }
    }
    unmap();

    bool cut = true;
    if (writing && !(cut = d->mboxFile.resize(qint64(writeOffset))))
        reportFileError("Cannot cut mbox file", d->mboxFile);
    finishWith(std::move(result));
    if (movedEntries)
        *movedEntries = std::move(moved);
    if (!cut)
        return fail();
    qCDebug(mailboxLog) << purgeDoneText;
    return unlock();
}

} // namespace Morvane
