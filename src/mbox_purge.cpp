#include "mbox_p.h"
#include "mboxlog.h"
#include "purgeplan.h"
#include "separator.h"

#include <QSet>

#include <algorithm>

// Purging compacts the file in place, without a temporary file.
//
// The entries are walked in file order. Everything in front of the first
// deleted message stays where it is and is never read. From there on a write
// offset marks where the next surviving message belongs: each survivor moves
// down to it, taking along everything up to the next entry's separator line
// (its separator line, its text and the empty line behind it), and the write
// offset advances by that many bytes. Deleted messages are skipped. Finally
// the moved bytes are synced, the file is cut at the write offset, and the
// cut is synced.
//
// Before anything moves, the file is checked, under the lock, to be the one
// the index describes (see indexStillMatches()), and every entry to delete to
// begin with a separator line. The moves copy through a bounded buffer with
// positioned reads and writes, ascending: a region moving down never
// overwrites bytes it has yet to read. A file cut short under us by a
// program that ignores the lock then gives a failed read, not a SIGBUS.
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
// copy is still incomplete, so the kill loses it.

namespace Morvane {

namespace {

const char purgeDoneText[] = "Purge completed successfully, unlocking the file.";

// Bytes moved per read and write: large enough that the per-call cost
// vanishes, small enough to stay in the caches.
constexpr qint64 moveBlockSize = 1024 * 1024;

// Copies each move through one buffer, ascending: a region moving down
// never overwrites bytes it has yet to read.
bool moveAll(FileIo *io, int fd, const QList<PurgeMove> &moves)
{
    QByteArray buffer;
    for (const PurgeMove &move : moves) {
        if (buffer.isEmpty())
            buffer.resize(moveBlockSize);
        for (quint64 done = 0; done < move.size;) {
            const qint64 n = qint64(qMin<quint64>(move.size - done, quint64(moveBlockSize)));
            if (!readAllAt(io, fd, buffer.data(), n, move.from + done) ||
                !writeAllAt(io, fd, buffer.constData(), n, move.to + done))
                return false;
            done += quint64(n);
        }
    }
    return true;
}

// Whether a separator line begins at `offset` of a file of `size` bytes.
// Reads a little more until the line's end shows up: separator lines are
// short, but nothing stops one from being long.
bool startsWithSeparatorLine(FileIo *io, int fd, quint64 offset, quint64 size)
{
    if (offset >= size)
        return false;
    QByteArray line;
    for (qint64 want = 512;; want *= 2) {
        want = qint64(qMin<quint64>(quint64(want), size - offset));
        line.resize(want);
        if (!readAllAt(io, fd, line.data(), want, offset))
            return false;
        if (line.contains('\n') || offset + quint64(want) == size)
            return isSeparatorLine(line);
    }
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
    if (!d->lockStillOurs())
        return fail();
    // The read-only fallback of lock() opens the file for reading only.
    if (!d->isWritable()) {
        qCDebug(mailboxLog) << "Cannot purge mbox file" << d->mboxFile.fileName()
                            << "opened read-only";
        return fail();
    }
    d->fileWindow.invalidate();
    if (!d->indexStillMatches())
        return fail();
    const quint64 sizeBefore = quint64(d->mboxFile.size());

    QSet<quint64> deleted;
    deleted.reserve(deletedEntries.size());
    const int fd = d->mboxFile.handle();
    for (const MBoxEntry &entry : deletedEntries) {
        const quint64 offset = entry.messageOffset();
        deleted.insert(offset);
        if (!startsWithSeparatorLine(d->io, fd, offset, sizeBefore)) {
            qCDebug(mailboxLog) << "Found invalid separator at:" << offset;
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
        d->rememberIndexedFile();
    };

    const bool everyFileEntry =
        !fileEntries.isEmpty() && sizeBefore == oldFileSize &&
        std::all_of(fileEntries.cbegin(), fileEntries.cend(), [&](const MBoxEntry &entry) {
            return deleted.contains(entry.messageOffset());
        });
    const QString name = d->mboxFile.fileName();
    if (everyFileEntry) {
        if (!d->io->truncate(fd, 0)) {
            reportFileError("Cannot cut mbox file", name);
            return fail();
        }
        finishWith({});
        if (!d->syncFile(fd, name))
            return fail();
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
    PurgePlan plan = planPurge(fileEntries, deleted, oldFileSize, sizeBefore);

    // Every write lands below the new end: if the highest byte can be
    // written (a file-size limit, a read-only medium), all of them can, so
    // a refusal comes before anything moved.
    if (!plan.moves.isEmpty()) {
        const PurgeMove &last = plan.moves.constLast();
        char byte = 0;
        const quint64 top = last.to + last.size - 1;
        if (!readAllAt(d->io, fd, &byte, 1, top) || !writeAllAt(d->io, fd, &byte, 1, top)) {
            reportFileError("Cannot write to mbox file", name);
            return fail();
        }
    }
    if (!moveAll(d->io, fd, plan.moves)) {
        // ### Survivors may already have moved: the index no longer matches
        // the file, and the next load() must rebuild it.
        reportFileError("Cannot move messages in mbox file", name);
        d->entryList.clear();
        d->indexedFile = FileIdentity();
        return fail();
    }
    // The moved bytes must be durable before the cut makes their old copies
    // unreachable.
    if (plan.cuts && !d->syncFile(fd, name))
        return fail();
    bool cut = true;
    if (plan.cuts && !(cut = d->io->truncate(fd, plan.newSize)))
        reportFileError("Cannot cut mbox file", name);
    finishWith(std::move(plan.entries));
    if (movedEntries)
        *movedEntries = std::move(plan.moved);
    if (!cut || (plan.cuts && !d->syncFile(fd, name)))
        return fail();
    qCDebug(mailboxLog) << purgeDoneText;
    return unlock();
}

} // namespace Morvane
