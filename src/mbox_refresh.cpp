// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "mbox_p.h"
#include "mboxlog.h"
#include "separatorline.h"

// A mail program keeps its mailbox open while deliveries go on behind its
// back, and wants to see the new mail without paying for the whole file.
// A delivery only ever adds bytes at the end, so refresh() tells a delivery
// from any other change by what the index remembers of the file:
//
// - the same file (device and inode): not replaced by a rename;
// - not shorter than indexed;
// - the last indexed separator line still begins a line at its offset, and
//   the last few KiB in front of the indexed end are unchanged.
//
// Then every entry in front of the last one is still right, and the scan
// takes up at the last entry's separator line: that entry may have grown (a
// message caught while it was being written, a file that did not end in a
// line feed), and whatever follows is new. The cost is the new bytes plus
// the last message, plus two small reads for the checks.
//
// The checks are those that purge() runs, cut down to the end of the file:
// purge() reads every separator line, which costs a read per message, and
// a refresh meant for one new message cannot pay that. The end is where an
// append, or a writer that shortens or moves anything, leaves its trace:
// a rewrite that changes the length of anything in front of the old end
// moves the bytes in front of it, and a rewrite to a shorter file is caught
// by its size. What the end cannot show is a rewrite that keeps every byte
// of the last few KiB in place and also grows the file; no mail program
// writes a mailbox that way.
//
// A file of unchanged size whose time changed was written in place, which
// no delivery does: it is indexed again from the start, and reported as
// rewritten only when the index came out different.

namespace Morvane {

namespace {

bool sameIndex(QList<MBoxEntry>::const_iterator begin, QList<MBoxEntry>::const_iterator end,
               const QList<MBoxEntry> &other)
{
    return std::equal(
        begin, end, other.cbegin(), other.cend(), [](const MBoxEntry &a, const MBoxEntry &b) {
            return a.messageOffset() == b.messageOffset() && a.messageSize() == b.messageSize() &&
                   a.separatorSize() == b.separatorSize();
        });
}

} // namespace

qsizetype MBoxPrivate::fileEntryCount() const
{
    // The pending entries come last and lie at or behind the file's end.
    qsizetype count = entryList.size();
    while (count > 0 && entryList.at(count - 1).messageOffset() >= initialFileSize)
        --count;
    return count;
}

bool MBoxPrivate::isIndexedFile(const FileIdentity &identity) const
{
    return indexedFile.inode != 0 && identity.isUnchangedSince(indexedFile);
}

MBox::RefreshResult MBoxPrivate::refreshIndex(qsizetype *firstNewEntry)
{
    using Result = MBox::RefreshResult;
    const QString name = mboxFile.fileName();
    FileIdentity now;
    if (!mboxFile.identify(&now)) {
        error.setFromErrno(QStringLiteral("Cannot examine mbox file"), name, true);
        return Result::Failed;
    }
    const qsizetype fileEntries = fileEntryCount();
    if (isIndexedFile(now)) {
        if (firstNewEntry)
            *firstNewEntry = fileEntries;
        return Result::Unchanged;
    }

    // Why the index cannot be taken up where it ended; null when it can.
    const char *why = nullptr;
    if (indexedFile.inode == 0)
        why = "it was not indexed before";
    else if (!now.isSameFile(indexedFile))
        why = "it is another file now";
    else if (now.size < indexedFile.size)
        why = "it is shorter";
    else if (now.size == indexedFile.size)
        why = "it was written in place";

    // The last entry that was indexed from the file (our own saved messages
    // behind another program's delivery are not; they are found again).
    qsizetype kept = fileEntries;
    while (kept > 0 && entryList.at(kept - 1).messageOffset() >= indexedFile.size)
        --kept;
    const bool hadLast = kept > 0;
    if (hadLast)
        --kept;
    if (!why && (!indexedTailMatches() || (hadLast && !separatorStillAt(entryList.at(kept)))))
        why = "its end was rewritten";
    quint64 from = 0;
    if (why) {
        qCDebug(mailboxLog) << "mbox file" << name << "changed since it was indexed:" << why
                            << "; indexing it again";
        kept = 0;
    } else if (hadLast) {
        from = entryList.at(kept).messageOffset();
    }

    QList<MBoxEntry> scanned;
    bool sawSeparator = false;
    if (!indexFile(scanned, from, now.size, &sawSeparator)) {
        qCDebug(mailboxLog) << "Cannot refresh mbox file" << name << ": it could not be read to"
                            << now.size << "bytes";
        return Result::Failed;
    }

    const auto oldBegin = entryList.cbegin() + kept;
    const auto oldEnd = entryList.cbegin() + fileEntries;
    Result result = Result::Appended;
    qsizetype firstNew = kept;
    if (sameIndex(oldBegin, oldEnd, scanned)) {
        result = Result::Unchanged;
        firstNew = fileEntries;
    } else if (why) {
        result = Result::Rewritten;
        firstNew = 0;
    } else if (hadLast && !scanned.isEmpty() && scanned.first().messageOffset() == from) {
        // The last entry is still there, grown or not; it is not new.
        ++firstNew;
    }

    QList<MBoxEntry> pending = entryList.mid(fileEntries);
    entryList.resize(kept);
    entryList.append(scanned);
    const quint64 oldSize = initialFileSize;
    initialFileSize = now.size;
    rememberIndexedFile();
    if (!pending.isEmpty())
        movePendingBehind(pending, oldSize);
    entryList.append(pending);
    if (firstNewEntry)
        *firstNewEntry = firstNew;
    return result;
}

void MBoxPrivate::movePendingBehind(QList<MBoxEntry> &pending, quint64 oldSize)
{
    // The pending messages go behind the new end, with in front what keeps
    // one empty line between it and them, as save() will write it.
    QByteArray tail(qMin<qsizetype>(2, qsizetype(initialFileSize)), Qt::Uninitialized);
    const qsizetype counted = pendingLead();
    qsizetype lead = counted;
    if (readAllAt(io, mboxFile.handle(), tail.data(), tail.size(),
                  initialFileSize - quint64(tail.size()))) {
        const QByteArrayView needed = separatingLineFeeds(tail);
        pendingData.setLead(needed.toByteArray());
        lead = needed.size();
    }
    const qint64 shift = qint64(initialFileSize) - qint64(oldSize) + lead - counted;
    for (MBoxEntry &entry : pending)
        entry.m_offset += shift;
}

MBox::RefreshResult MBox::refresh(qsizetype *firstNewEntry)
{
    Q_D(MBox);
    const ErrorState::Call call(d->error);
    const MBoxPrivate::Busy busy(d);
    const QString name = d->mboxFile.fileName();
    if (name.isEmpty()) {
        qCDebug(mailboxLog) << "Cannot refresh: no mbox file was loaded";
        d->error.set(UsageError, QStringLiteral("No mbox file to refresh: load() binds one first"),
                     true);
        return RefreshResult::Failed;
    }
    if (d->appendOnly) {
        qCDebug(mailboxLog) << "Cannot refresh mbox file" << name << "loaded for appending only";
        d->error.set(UsageError,
                     QStringLiteral("Cannot refresh mbox file %1: it was loaded for appending only")
                         .arg(name),
                     true);
        return RefreshResult::Failed;
    }
    const bool held = d->fileLocked;
    if (!held) {
        // lock() would create a file that has gone, and an unchanged file
        // needs no lock: nothing is read.
        FileIdentity seen;
        if (!d->io->identifyPath(name, &seen, true)) {
            reportFileError("Cannot refresh mbox file", name);
            d->error.setFromErrno(QStringLiteral("Cannot refresh mbox file"), name, true);
            return RefreshResult::Failed;
        }
        if (d->isIndexedFile(seen)) {
            if (firstNewEntry)
                *firstNewEntry = d->fileEntryCount();
            return RefreshResult::Unchanged;
        }
    }
    LockScope scope(d, LockScope::Policy::ReleaseIfTaken);
    if (!scope.enter()) {
        // A lock held already fails only when it was lost, and lock() has
        // said so.
        if (!held)
            qCDebug(mailboxLog) << "Failed to lock";
        return RefreshResult::Failed;
    }
    // A purge that was interrupted left the file half moved: it is finished
    // first, as load() does, and nothing is indexed while it cannot be.
    d->purgeRecovery = d->recoverPurge();
    switch (d->purgeRecovery) {
    case ForeignPurgeJournal:
        if (d->journalOfAnotherFile)
            break;
        [[fallthrough]];
    case InterruptedPurgePending:
    case PurgeInProgress:
    case DamagedPurgeJournal:
        d->setRecoveryError();
        return RefreshResult::Failed;
    default:
        break;
    }
    (void)d->recoverAppend();
    // The window may hold bytes from before the change.
    d->fileWindow.invalidate();
    const FileIdentity before = d->useIndexCache ? d->identifyForCache() : FileIdentity();
    const RefreshResult result = d->refreshIndex(firstNewEntry);
    if (d->useIndexCache &&
        (result == RefreshResult::Appended || result == RefreshResult::Rewritten))
        d->storeIndexCache(before);
    if (!scope.end(result != RefreshResult::Failed))
        return RefreshResult::Failed;
    return result;
}

} // namespace Morvane
