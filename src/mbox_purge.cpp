#include "mbox_p.h"
#include "mboxlog.h"
#include "progress.h"
#include "purgeplan.h"
#include "separator.h"

#include <QSet>

#include <algorithm>
#include <cstring>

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
// From this size on a survivor is read on its own rather than in a window.
constexpr quint64 directReadSize = 16 * 1024;

// Copies the moves ascending through two bounded buffers: the file is read
// in large windows (deleted bytes in between included, as one large read is
// cheaper than many small ones) and the survivors gathered into an output
// buffer that is written whenever it is full. Writing never overwrites a
// byte not yet read: every byte lands at or below where it came from, and
// everything in the output buffer came from below the read position.
bool moveAll(FileIo *io, int fd, const QList<PurgeMove> &moves, ProgressMeter &progress)
{
    if (moves.isEmpty())
        return true;
    quint64 moved = 0;
    QByteArray window(moveBlockSize, Qt::Uninitialized);
    QByteArray output(moveBlockSize, Qt::Uninitialized);
    quint64 windowStart = 0;
    qint64 windowSize = 0;
    quint64 outputStart = moves.constFirst().to;
    qint64 outputSize = 0;
    const auto flushOutput = [&] {
        const bool ok = writeAllAt(io, fd, output.constData(), outputSize, outputStart);
        outputStart += quint64(outputSize);
        moved += quint64(outputSize);
        outputSize = 0;
        progress.advance(moved);
        return ok;
    };
    for (const PurgeMove &move : moves) {
        // Moves follow each other without gaps at their destinations.
        Q_ASSERT(move.to == outputStart + quint64(outputSize));
        for (quint64 done = 0; done < move.size;) {
            const quint64 from = move.from + done;
            const bool inWindow = from >= windowStart && from < windowStart + quint64(windowSize);
            if (!inWindow && move.size - done >= directReadSize) {
                // A large survivor is read straight into place: reading the
                // deleted bytes around it would cost more than the call.
                const qint64 n = qMin<qint64>(qint64(move.size - done), output.size() - outputSize);
                if (!readAllAt(io, fd, output.data() + outputSize, n, from))
                    return false;
                outputSize += n;
                done += quint64(n);
                if (outputSize == output.size() && !flushOutput())
                    return false;
                continue;
            }
            if (!inWindow) {
                windowStart = from;
                windowSize = io->readAt(fd, window.data(), window.size(), from);
                if (windowSize <= 0)
                    return false;
            }
            const qint64 n = std::min<qint64>({qint64(move.size - done),
                                               qint64(windowStart + quint64(windowSize) - from),
                                               output.size() - outputSize});
            std::memcpy(output.data() + outputSize, window.constData() + (from - windowStart),
                        size_t(n));
            outputSize += n;
            done += quint64(n);
            if (outputSize == output.size() && !flushOutput())
                return false;
        }
    }
    return flushOutput();
}

// Whether a separator line begins at `offset` of a file of `size` bytes.
// Reads a little more until the line's end shows up: separator lines are
// short, but nothing stops one from being long.
bool startsWithSeparatorLine(FileIo *io, int fd, quint64 offset, quint64 size)
{
    if (offset >= size)
        return false;
    // Offset 0 also starts the entry of the bytes in front of the first
    // separator line, which is deleted like any other.
    if (offset == 0)
        return true;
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

// Whether every offset in `offsets` begins a separator line, read in
// ascending order through one window, so that thousands of checks cost a
// few large reads.
bool checkSeparators(FileIo *io, int fd, const QSet<quint64> &offsets, quint64 size)
{
    QList<quint64> sorted(offsets.cbegin(), offsets.cend());
    std::sort(sorted.begin(), sorted.end());
    QByteArray window(moveBlockSize, Qt::Uninitialized);
    quint64 windowStart = 0;
    qint64 windowSize = 0;
    for (const quint64 offset : std::as_const(sorted)) {
        if (offset >= size)
            return false;
        if (offset == 0)
            continue;
        // A separator line needs its time within the first few hundred
        // bytes in practice; a longer one is looked at on its own.
        const quint64 want = qMin<quint64>(size - offset, 1024);
        if (offset < windowStart || offset + want > windowStart + quint64(windowSize)) {
            windowStart = offset;
            windowSize = io->readAt(fd, window.data(), window.size(), offset);
            if (windowSize < qint64(want)) {
                // A short read: look at this one on its own.
                windowSize = 0;
                if (!startsWithSeparatorLine(io, fd, offset, size))
                    return false;
                continue;
            }
        }
        const QByteArrayView line =
            QByteArrayView(window).sliced(qsizetype(offset - windowStart), qsizetype(want));
        const qsizetype end = line.indexOf('\n');
        if (end < 0 && offset + want < size) {
            if (!startsWithSeparatorLine(io, fd, offset, size))
                return false;
        } else if (!isSeparatorLine(end < 0 ? line : line.first(end + 1))) {
            return false;
        }
    }
    return true;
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
    for (const MBoxEntry &entry : deletedEntries)
        deleted.insert(entry.messageOffset());
    if (!checkSeparators(d->io, fd, deleted, sizeBefore)) {
        // Name the first bad one in the caller's order.
        for (const MBoxEntry &entry : deletedEntries) {
            if (!startsWithSeparatorLine(d->io, fd, entry.messageOffset(), sizeBefore)) {
                qCDebug(mailboxLog) << "Found invalid separator at:" << entry.messageOffset();
                break;
            }
        }
        return fail();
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
    quint64 toMove = 0;
    for (const PurgeMove &move : std::as_const(plan.moves))
        toMove += move.size;
    ProgressMeter progress(d->progressHandler, toMove);
    if (!moveAll(d->io, fd, plan.moves, progress)) {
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
    progress.finish();
    qCDebug(mailboxLog) << purgeDoneText;
    return unlock();
}

} // namespace Morvane
