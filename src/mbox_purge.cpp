// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "mbox_p.h"
#include "mboxlog.h"
#include "progress.h"
#include "purgejournal.h"
#include "purgemover.h"
#include "purgeplan.h"
#include "separator.h"

#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Purging compacts the file in place, without a temporary file and keeping
// its inode.
//
// The entries are walked in file order (planPurge()). Everything in front of
// the first deleted message stays where it is and is never read. From there
// on each survivor moves down to where the next one belongs, taking along
// everything up to the next entry's separator line. Deleted messages are
// skipped. Finally the file is cut behind the last survivor.
//
// Before anything moves, the file is checked, under the lock, to be the one
// the index describes (see indexStillMatches()), and every entry to delete to
// begin with a separator line. The moves copy through a bounded buffer with
// positioned reads and writes, ascending: a region moving down never
// overwrites bytes it has yet to read.
//
// The walk ends at the size the file had when it was indexed. Messages that
// another program appended since then are kept, moved down behind the last
// survivor. Unsaved appended messages stay in the index behind the file's
// messages, their offsets moved with the file's new size.
//
// A compaction in place destroys the old copy of each survivor as it goes,
// so an interrupted one must be finished. It runs in epochs recorded in a
// journal (purgejournal.h), done by PurgeMover and finished by the next
// load() after an interruption (mbox_recover.cpp):
//
// - the journal, holding the whole plan, is durable before the first byte
//   of the file changes;
// - the gap in front of destination byte y, g(y) = source - destination,
//   never shrinks towards the end of the file. So when every destination
//   byte below x is final, every source still needed lies at or above
//   x + g(x), and an epoch writing [x, x + U) with U <= g(x) overwrites only
//   deleted bytes and sources of recorded epochs: done twice, it writes the
//   same bytes. The gap grows with each deleted message passed, and so do
//   the epochs;
// - where the gap is small (a small message deleted in front of much mail),
//   epochs that short would be many: such an epoch runs longer and first
//   copies those of its own sources that it overwrites, [x + g(x), x + U),
//   to the journal (it is staged), from where a restart takes them;
// - an epoch is recorded, in one of two checksummed slots, only once its
//   bytes are durable, and the file is cut only once the last epoch is
//   recorded: the file keeps its size until then, so that mail another
//   program delivers meanwhile lands behind all of it.
//
// With syncs on, the order is: journal, its directory; for each epoch the
// stage (synced, then its descriptor, synced), the copy, a sync of the
// file, the record, a sync of the journal; the cut, a sync of the file; the
// journal's removal and its directory. About 2 syncs per epoch plus 4.
// With syncs off the same writes in the same order survive a kill: a killed
// process's writes all reach the file; and epochs are staged only where the
// gap is below 64 KiB, since each epoch costs only a small write.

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

// Whether every offset in `offsets` begins a separator line, read in
// ascending order through one window, so that thousands of checks cost a
// few large reads.
bool checkSeparators(MBoxPrivate *d, const QSet<quint64> &offsets, quint64 size)
{
    FileIo *const io = d->io;
    const int fd = d->mboxFile.handle();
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
                if (!d->separatorLineAt(offset, size))
                    return false;
                continue;
            }
        }
        const QByteArrayView line =
            QByteArrayView(window).sliced(qsizetype(offset - windowStart), qsizetype(want));
        const qsizetype end = line.indexOf('\n');
        if (end < 0 && offset + want < size) {
            if (!d->separatorLineAt(offset, size))
                return false;
        } else if (!isSeparatorLine(end < 0 ? line : line.first(end + 1))) {
            // A bare line needs the bytes in front of it, which the window
            // may not hold.
            if (!d->looseSeparators || !d->separatorLineAt(offset, size))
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
    const ErrorState::Call call(d->error);
    const MBoxPrivate::Busy busy(d);
    if (d->mboxFile.fileName().isEmpty()) {
        d->error.set(UsageError, QStringLiteral("No mbox file to purge: load() binds one first"));
        return false;
    }
    if (d->readOnly) {
        // Silent in the log, as it has always been; error() says it.
        d->error.set(ReadOnlyError, d->readOnlyText("Cannot purge"), true);
        return false;
    }
    if (d->appendOnly) {
        qCDebug(mailboxLog) << "Cannot purge mbox file" << d->mboxFile.fileName()
                            << "loaded for appending only";
        d->error.set(UsageError,
                     QStringLiteral("Cannot purge mbox file %1: it was loaded for appending only")
                         .arg(d->mboxFile.fileName()),
                     true);
        return false;
    }
    if (deletedEntries.isEmpty())
        return true;
    // Every ending gives up the lock, also one the caller held.
    LockScope scope(d, LockScope::Policy::Release);
    if (!scope.enter())
        return false;
    const auto fail = [&] {
        (void)scope.end(false);
        return false;
    };
    if (!d->lockStillOurs())
        return fail();
    // The read-only fallback of lock() opens the file for reading only.
    if (!d->isWritable()) {
        qCDebug(mailboxLog) << "Cannot purge mbox file" << d->mboxFile.fileName()
                            << "opened read-only";
        d->error.set(ReadOnlyError, d->readOnlyText("Cannot purge"), true);
        return fail();
    }
    d->fileWindow.invalidate();
    if (!d->indexStillMatches())
        return fail();
    // A journal that may be genuine means the file may be half moved: no
    // rewrite before it is dealt with. Planted things are only noted.
    bool besideTaken = false;
    if (!d->journalsAllowRewrite(&besideTaken))
        return fail();
    const quint64 sizeBefore = quint64(d->mboxFile.size());

    QSet<quint64> deleted;
    deleted.reserve(deletedEntries.size());
    const int fd = d->mboxFile.handle();
    for (const MBoxEntry &entry : deletedEntries)
        deleted.insert(entry.messageOffset());
    if (!checkSeparators(d, deleted, sizeBefore)) {
        // Name the first bad one in the caller's order.
        for (const MBoxEntry &entry : deletedEntries) {
            // Offset 0 also starts the entry of the bytes in front of the first
            // separator line, which is deleted like any other.
            const quint64 offset = entry.messageOffset();
            if (offset >= sizeBefore || (offset != 0 && !d->separatorLineAt(offset, sizeBefore))) {
                qCDebug(mailboxLog) << "Found invalid separator at:" << entry.messageOffset();
                d->error.set(InvalidEntryError,
                             QStringLiteral("Cannot purge mbox file %1: no message begins at "
                                            "offset %2; nothing was deleted")
                                 .arg(d->mboxFile.fileName())
                                 .arg(offset),
                             true);
                break;
            }
        }
        if (d->error.code == NoError)
            d->error.set(IoError, QStringLiteral("Cannot purge mbox file %1: its separator lines "
                                                 "could not be read; nothing was deleted")
                                      .arg(d->mboxFile.fileName()));
        return fail();
    }

    // Unsaved messages live in pendingMessages; only the file's entries take part.
    const quint64 oldFileSize = d->initialFileSize;
    QList<MBoxEntry> fileEntries;
    QList<MBoxEntry> pendingEntries;
    fileEntries.reserve(d->entryList.size());
    for (const MBoxEntry &entry : std::as_const(d->entryList))
        (d->pendingMessages.holds(entry) ? pendingEntries : fileEntries).append(entry);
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
        ProgressMeter progress(d->progressHandler, oldFileSize);
        if (!d->io->truncate(fd, 0)) {
            reportFileError("Cannot cut mbox file", name);
            d->error.setFromErrno(QStringLiteral("Cannot cut mbox file"), name, true);
            return fail();
        }
        finishWith({});
        if (!d->syncFile(fd, name))
            return fail();
        progress.finish();
        qCDebug(mailboxLog) << purgeDoneText;
        return scope.end(true);
    }

    // The index is normally in file order already: the check is cheaper than
    // the sort.
    const auto byOffset = [](const MBoxEntry &a, const MBoxEntry &b) {
        return a.m_offset < b.m_offset;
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
            d->error.setFromErrno(QStringLiteral("Cannot write to mbox file"), name, true);
            return fail();
        }
    }
    quint64 toMove = 0;
    for (const PurgeMove &move : std::as_const(plan.moves))
        toMove += move.size;
    ProgressMeter progress(d->progressHandler, toMove);
    if (!plan.moves.isEmpty() && d->purgeJournaled) {
        switch (d->moveJournaled(plan, sizeBefore, progress, besideTaken)) {
        case MBoxPrivate::MoveResult::Done:
            break;
        case MBoxPrivate::MoveResult::NotStarted:
            return fail();
        case MBoxPrivate::MoveResult::Interrupted:
            // The file is half moved: the index no longer matches it until
            // the next load() finishes the purge, exactly as planned.
            d->entryList.clear();
            d->indexedFile = FileIdentity();
            if (movedEntries)
                *movedEntries = std::move(plan.moved);
            return fail();
        }
        finishWith(std::move(plan.entries));
        if (movedEntries)
            *movedEntries = std::move(plan.moved);
        progress.finish();
        qCDebug(mailboxLog) << purgeDoneText;
        return scope.end(true);
    }
    if (!moveAll(d->io, fd, plan.moves, progress)) {
        reportFileError("Cannot move messages in mbox file", name);
        d->error.setFromErrno(QStringLiteral("Cannot move messages in mbox file"), name, true);
        d->entryList.clear();
        d->indexedFile = FileIdentity();
        return fail();
    }
    // Without moves only the cut remains, which loses nothing whenever it
    // stops; the unjournaled moves must be durable before it.
    if (plan.cuts && !plan.moves.isEmpty() && !d->syncFile(fd, name))
        return fail();
    bool cut = true;
    if (plan.cuts && !(cut = d->io->truncate(fd, plan.newSize))) {
        reportFileError("Cannot cut mbox file", name);
        d->error.setFromErrno(QStringLiteral("Cannot cut mbox file"), name, true);
    }
    finishWith(std::move(plan.entries));
    if (movedEntries)
        *movedEntries = std::move(plan.moved);
    if (!cut || (plan.cuts && !d->syncFile(fd, name)))
        return fail();
    progress.finish();
    qCDebug(mailboxLog) << purgeDoneText;
    return scope.end(true);
}

EpochLimits MBoxPrivate::epochLimits() const
{
    if (purgeLimits)
        return *purgeLimits;
    EpochLimits limits;
    // Without syncs an epoch costs one small write of its record, so only
    // really small gaps are worth staging.
    if (!syncEnabled)
        limits.minUnstaged = 64 * 1024;
    else
        limits.sector = 4096;
    return limits;
}

MBoxPrivate::MoveResult MBoxPrivate::moveJournaled(const PurgePlan &plan, quint64 sizeBefore,
                                                   ProgressMeter &progress, bool besideTaken)
{
    const QString name = mboxFile.fileName();
    FileIdentity identity;
    if (!mboxFile.identify(&identity)) {
        error.setFromErrno(QStringLiteral("Cannot examine mbox file"), name, true);
        return MoveResult::NotStarted;
    }
    JournalHeader header;
    header.inode = identity.inode;
    header.originalSize = sizeBefore;
    header.newSize = plan.newSize;
    header.limits = epochLimits();
    header.moves = plan.moves;
    header.stageCapacity = largestStage(plan.moves, header.limits);
    const quint64 first = destinationBegin(plan.moves);
    header.headCarry.resize(qsizetype(first % qMax<quint64>(header.limits.sector, 1)));
    if (!readAllAt(io, mboxFile.handle(), header.headCarry.data(), header.headCarry.size(),
                   first - quint64(header.headCarry.size()))) {
        reportFileError("Cannot read mbox file", name);
        error.setFromErrno(QStringLiteral("Cannot read mbox file"), name, true);
        return MoveResult::NotStarted;
    }
    // What binds the journal to this file's content: the first bytes the
    // first epoch overwrites, and the first it reads.
    const PurgeMove &lead = plan.moves.constFirst();
    if (!PurgeJournal::contentCheck(io, mboxFile.handle(), first, sizeBefore, &header.firstCheck) ||
        !PurgeJournal::contentCheck(io, mboxFile.handle(), lead.from, lead.from + lead.size,
                                    &header.sourceCheck)) {
        error.setFromErrno(QStringLiteral("Cannot read"), name);
        return MoveResult::NotStarted;
    }

    PurgeJournal journal(io, syncEnabled);
    QString path = PurgeJournal::pathBeside(name);
    bool created = !besideTaken && journal.create(path, header);
    if (!created && (besideTaken || PurgeJournal::isPermissionError(errno))) {
        // The second place, seen only by this user's programs.
        QString why;
        const QString directory = PurgeJournal::stateDirectory(&why);
        bool exists = false;
        if (directory.isEmpty() || !JournalTrust::checkDirectory(directory, &exists, &why) ||
            (!exists && (!io->createDirectory(directory) ||
                         !JournalTrust::checkDirectory(directory, &exists, &why)))) {
            error.set(MBox::JournalRefusedError,
                      QStringLiteral("Cannot delete from %1: its journal cannot go beside it, and "
                                     "not in the state directory either: %2.")
                          .arg(name, why.isEmpty() ? QString::fromLocal8Bit(std::strerror(errno))
                                                   : why));
            return MoveResult::NotStarted;
        }
        path = PurgeJournal::newPathInStateDirectory(directory, identity.inode);
        created = journal.create(path, header);
    }
    if (!created) {
        if (errno == ENOSPC || errno == EDQUOT) {
            error.set(MBox::NoSpaceError,
                      QStringLiteral("Cannot delete from %1: its journal %2 needs %3 bytes free "
                                     "on that file system; nothing was changed.")
                          .arg(name, path)
                          .arg(PurgeJournal::sizeFor(header)));
        } else {
            error.setFromErrno(QStringLiteral("Cannot create purge journal"), path);
        }
        return MoveResult::NotStarted;
    }
    PurgeMover mover(io, mboxFile.handle(), name, journal, journal.header().moves, header.limits,
                     syncEnabled);
    mover.setProgress(&progress);
    mover.setLockCheck([this] { return lockStillOurs(); });
    if (!mover.run(std::nullopt, std::nullopt)) {
        qCWarning(mailboxLog) << "Purge of mbox file" << name << "interrupted; journal" << path
                              << "stays for the next load() to finish it";
        const int saved = errno;
        error.set(errorFromErrno(saved),
                  QStringLiteral("The purge of mbox file %1 stopped half way (%2): its journal %3 "
                                 "stays, and the next load() finishes it")
                      .arg(name, qt_error_string(saved), path),
                  true);
        return MoveResult::Interrupted;
    }
    return MoveResult::Done;
}

} // namespace Morvane
