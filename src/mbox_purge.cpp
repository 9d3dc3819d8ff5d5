// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "mbox_p.h"
#include "mboxlog.h"
#include "progress.h"
#include "purgejournal.h"
#include "purgemover.h"
#include "purgeplan.h"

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
    for (const MBoxEntry &entry : deletedEntries)
        deleted.insert(entry.messageOffset());
    if (!d->deletedSeparatorsFound(deletedEntries, deleted, sizeBefore))
        return fail();
    const int fd = d->mboxFile.handle();

    // Unsaved messages live in pendingMessages; only the file's entries take part.
    const quint64 oldFileSize = d->initialFileSize;
    QList<MBoxEntry> fileEntries;
    QList<MBoxEntry> pendingEntries;
    fileEntries.reserve(d->entryList.size());
    for (const MBoxEntry &entry : std::as_const(d->entryList))
        (d->pendingMessages.holds(entry) ? pendingEntries : fileEntries).append(entry);

    const bool everyFileEntry =
        !fileEntries.isEmpty() && sizeBefore == oldFileSize &&
        std::all_of(fileEntries.cbegin(), fileEntries.cend(), [&](const MBoxEntry &entry) {
            return deleted.contains(entry.messageOffset());
        });
    // The index is normally in file order already: the check is cheaper than
    // the sort.
    const auto byOffset = [](const MBoxEntry &a, const MBoxEntry &b) {
        return a.m_offset < b.m_offset;
    };
    if (!std::is_sorted(fileEntries.cbegin(), fileEntries.cend(), byOffset))
        std::sort(fileEntries.begin(), fileEntries.end(), byOffset);
    PurgePlan plan = planPurge(fileEntries, deleted, oldFileSize, sizeBefore);
    const QString name = d->mboxFile.fileName();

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
    ProgressMeter progress(d->progressHandler, everyFileEntry ? oldFileSize : toMove);

    bool synced = true;
    if (!plan.moves.isEmpty()) {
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
    } else if (plan.cuts) {
        // Only the deleted messages at the end go: a cut, which loses
        // nothing wherever it stops. Refused, it changed nothing.
        if (!d->io->truncate(fd, everyFileEntry ? 0 : plan.newSize)) {
            reportFileError("Cannot cut mbox file", name);
            d->error.setFromErrno(QStringLiteral("Cannot cut mbox file"), name, true);
            return fail();
        }
        synced = d->syncFile(fd, name);
    }

    // The one ending of a purge that has done its work: the index follows
    // the file, then the lock goes.
    d->indexAfterPurge(&plan, pendingEntries, oldFileSize);
    // Emptying the file moves nothing and leaves the caller's list alone.
    if (movedEntries && !everyFileEntry)
        *movedEntries = std::move(plan.moved);
    if (!synced)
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
    // really small gaps are worth staging, and epochs are kept short: a
    // staged one copies nearly all it writes to the journal first, and the
    // gap behind a small deleted message soon grows past the threshold.
    if (!syncEnabled) {
        limits.minUnstaged = 64 * 1024;
        limits.maxLength = 1024 * 1024;
    } else {
        limits.sector = 4096;
    }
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
            error.set(
                MBox::JournalRefusedError,
                QStringLiteral("Cannot delete from %1: its journal cannot go beside it, and "
                               "not in the state directory either: %2.")
                    .arg(name, why.isEmpty() ? QString::fromLocal8Bit(std::strerror(errno)) : why));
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

bool MBoxPrivate::deletedSeparatorsFound(const QList<MBoxEntry> &deletedEntries,
                                         const QSet<quint64> &deleted, quint64 sizeBefore)
{
    // One small read per deleted separator line, ascending: deleted
    // messages may lie anywhere, and a larger window around each would read
    // bytes that nothing looks at.
    QList<quint64> offsets(deleted.cbegin(), deleted.cend());
    std::sort(offsets.begin(), offsets.end());
    const bool separatorsFound = std::all_of(offsets.cbegin(), offsets.cend(), [&](quint64 offset) {
        // Offset 0 also starts the entry of the bytes in front of the
        // first separator line, which is deleted like any other.
        return offset < sizeBefore && (offset == 0 || separatorLineAt(offset, sizeBefore));
    });
    if (!separatorsFound) {
        // Name the first bad one in the caller's order.
        for (const MBoxEntry &entry : deletedEntries) {
            const quint64 offset = entry.messageOffset();
            if (offset >= sizeBefore || (offset != 0 && !separatorLineAt(offset, sizeBefore))) {
                qCDebug(mailboxLog) << "Found invalid separator at:" << entry.messageOffset();
                error.set(MBox::InvalidEntryError,
                          QStringLiteral("Cannot purge mbox file %1: no message begins at "
                                         "offset %2; nothing was deleted")
                              .arg(mboxFile.fileName())
                              .arg(offset),
                          true);
                break;
            }
        }
        if (error.code == MBox::NoError)
            error.set(MBox::IoError,
                      QStringLiteral("Cannot purge mbox file %1: its separator lines "
                                     "could not be read; nothing was deleted")
                          .arg(mboxFile.fileName()));
        return false;
    }
    return true;
}

void MBoxPrivate::indexAfterPurge(PurgePlan *purged, const QList<MBoxEntry> &pendingEntries,
                                  quint64 oldFileSize)
{
    PurgePlan &plan = *purged;
    // The survivors all lie below the old size, so the pending entries are
    // still told apart by it while they move with the file's new size.
    const qsizetype firstMoved = plan.entries.size() - plan.moved.size();
    for (qsizetype i = firstMoved; i < plan.entries.size(); ++i) {
        const MBoxEntry &entry = plan.entries.at(i);
        plan.entries[i] =
            MBoxPrivate::makeEntry(plan.moved.at(i - firstMoved).second.messageOffset(),
                                   entry.messageSize(), entry.separatorSize());
    }
    plan.entries.append(pendingEntries);
    entryList = std::move(plan.entries);
    const quint64 newFileSize = quint64(mboxFile.size());
    shiftPendingEntries(qint64(newFileSize) - qint64(oldFileSize));
    initialFileSize = newFileSize;
    rememberIndexedFile();
}

} // namespace Morvane
