// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include <morvane/mbox.h>

#include "mbox_p.h"
#include "mboxlog.h"

#include <QSet>
#include <QUrl>

#include <cerrno>

namespace Morvane {

// Binds a mailbox object to its file: load() takes the lock, opens the file, finishes what an
// interrupted purge or append left, then fills the entry list from the cache or by a scan, and
// entries() hands that list out. openFile() decides between a writable and a read-only descriptor,
// and the choice it ends with stays in the read-only flag. A release that the unlock timer asks
// for while a Busy exists is put off until the last Busy ends. Results reach the caller as a bool,
// with the code and text in the shared error state.
MBoxPrivate::MBoxPrivate(MBox *owner) : owner(owner)
{
    unlockTimer.setSingleShot(true);
    // An interval of 0 means no delayed release: armUnlockTimer() then returns false without
    // starting the timer.
    unlockTimer.setInterval(0);
    connect(&unlockTimer, &QTimer::timeout, this, &MBoxPrivate::releaseOnTimeout);
    fileWindow.setGuard([this] { return mayReadFile(); });
}

MBoxPrivate::~MBoxPrivate() = default;

// Unlocks when the timer fires, unless a call is counted in busy: the lock must not vanish under
// that call, so the release is only marked as due and left to ~Busy().
void MBoxPrivate::releaseOnTimeout()
{
    if (busy > 0) {
        releaseDue = true;
        return;
    }
    const ErrorState::Call call(error, true);
    (void)owner->unlock();
}

MBoxPrivate::Busy::~Busy()
{
    // Busy objects nest, so only the one that brings the count back to 0 may unlock; an inner one
    // going from 2 to 1 leaves releaseDue set for the outer.
    if (--m_d->busy > 0 || !m_d->releaseDue)
        return;
    // Cleared before unlock(), so that a Busy created and destroyed inside that call would not
    // find it set and unlock again.
    m_d->releaseDue = false;
    (void)m_d->owner->unlock();
}

bool MBoxPrivate::openFile()
{
    // Whatever was read before may have changed while the file was not
    // locked.
    fileWindow.invalidate();
    // The descriptor kept from the last lock serves when it is open the way
    // the read-only flag now asks for: the kernel lock is a shared one on a
    // file open for reading only.
    if (mboxFile.isOpen()) {
        // The two flags are opposites, so unequal means a match: writable with readOnly false, or
        // not writable with readOnly true. Otherwise the descriptor is closed and the file opened
        // anew.
        if (mboxFile.isWritable() != readOnly)
            return true;
        (void)mboxFile.close();
    }
    const auto refused = [&] {
        error.set(MBox::NotRegularFileError,
                  QStringLiteral("%1 is %2, not a regular file: only a regular file is a mailbox")
                      .arg(mboxFile.fileName(), mboxFile.refusedKind()),
                  true);
        return false;
    };
    if (!readOnly) {
        const MailFile::OpenResult result = mboxFile.open(true, true);
        // Refused has to be sorted out before errno is looked at, since errno tells something only
        // after Failed.
        if (result != MailFile::Failed)
            return result == MailFile::Opened || refused();
        // Only a file we may not write falls back to reading; a directory
        // is opened for reading to be refused as what it is.
        if (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY &&
            errno != EISDIR) {
            reportFileError("Cannot open mbox file `", mboxFile.fileName(), "' FileError:");
            error.setFromErrno(QStringLiteral("Cannot open mbox file"), mboxFile.fileName(), true);
            return false;
        }
    }
    // Neither writes nor creates, so a missing file stays missing and ends as Failed when the
    // mailbox is read-only.
    switch (mboxFile.open(false, false)) {
    case MailFile::Opened:
        // Remembers the fallback: the next openFile() finds a read-only descriptor matching the
        // flag and keeps it.
        readOnly = true;
        return true;
    case MailFile::Failed:
        reportFileError("Cannot open mbox file `", mboxFile.fileName(), "' FileError:");
        error.setFromErrno(QStringLiteral("Cannot open mbox file"), mboxFile.fileName(), true);
        return false;
    case MailFile::Refused:
        break;
    }
    return refused();
}

// Abandoning the lock does not release its lock file, so a lock that is still held has to be given
// up with unlock() first, as ~MBox() does.
void MBoxPrivate::closeFile()
{
    (void)mboxFile.close();
    mailLock.abandon();
}

// True tells the caller that the timer will do the release. Starting a timer that already runs
// begins its interval again, so repeated calls push the release back.
bool MBoxPrivate::armUnlockTimer()
{
    if (unlockTimer.interval() <= 0)
        return false;
    unlockTimer.start();
    return true;
}

void MBoxPrivate::resetForLoad(const QString &fileName)
{
    // A descriptor kept from a lock of the file bound before.
    (void)mboxFile.close();
    mboxFile.setFileName(QUrl::fromLocalFile(fileName).toLocalFile());
    pendingMessages.clear();
    entryList.clear();
    appendOnly = false;
    // The remembered identity and tail describe the file bound before and must not be compared
    // with the new one.
    indexedFile = FileIdentity();
    indexedTail.clear();
}

MBoxEntry MBoxPrivate::makeEntry(quint64 offset, quint64 messageSize, quint64 separatorSize)
{
    return MBoxEntry(offset, messageSize, separatorSize);
}

// Moves the entries held by pendingMessages by `shift` bytes, which may be negative: with -100 an
// entry at 1000 goes to 900. Other entries keep their offsets.
void MBoxPrivate::shiftPendingEntries(qint64 shift)
{
    if (shift == 0)
        return;
    for (MBoxEntry &entry : entryList) {
        // Asked before the offset changes, while the entry is still the one pendingMessages knows.
        if (pendingMessages.holds(entry))
            entry.m_offset += shift;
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
    // Only the flag changes here; a descriptor already open is compared with it at the next
    // openFile().
    d->readOnly = readOnly;
}

bool MBox::isReadOnly() const
{
    Q_D(const MBox);
    return d->readOnly;
}

// Tells load() whether the outcome of the purge recovery forbids indexing the file. A foreign
// journal does so only when it is not marked as belonging to another file.
bool MBoxPrivate::recoveryKeepsIndexOut() const
{
    switch (purgeRecovery) {
    case MBox::ForeignPurgeJournal:
        return !journalOfAnotherFile;
    case MBox::InterruptedPurgePending:
    case MBox::PurgeInProgress:
    case MBox::DamagedPurgeJournal:
        return true;
    default:
        return false;
    }
}

bool MBox::load(const QString &fileName, LoadOptions options)
{
    Q_D(MBox);
    const ErrorState::Call call(d->error);
    // Declared before the LockScope and so destroyed after it: a release that came due during the
    // load runs once the scope is finished.
    const MBoxPrivate::Busy busy(d);
    if (d->fileLocked) {
        if (!d->lockLost())
            d->error.set(UsageError, QStringLiteral("Cannot load %1 while mbox file %2 is locked: "
                                                    "unlock() first")
                                         .arg(fileName, d->mboxFile.fileName()));
        return false;
    }
    // From here on the old index is gone; a load that fails later leaves the mailbox bound to the
    // new name.
    d->resetForLoad(fileName);
    d->purgeRecovery = NoInterruptedPurge;
    d->purgeJournalPath.clear();
    LockScope scope(d, options.testFlag(KeepLock) ? LockScope::Policy::KeepOnSuccess
                                                  : LockScope::Policy::Release);
    if (!scope.enter()) {
        qCDebug(mailboxLog) << "Failed to lock";
        return false;
    }
    d->purgeRecovery = d->recoverPurge();
    if (d->recoveryKeepsIndexOut()) {
        // A journal that does not fit the file, or one damaged beyond what
        // its copies restore, is never carried out on it; mail may still go
        // behind the file's end, so a delivery does not fail for it.
        const bool cannotBeCarriedOut =
            d->purgeRecovery == ForeignPurgeJournal || d->purgeRecovery == DamagedPurgeJournal;
        // With AppendOnly a foreign or damaged journal gets past this point with a warning, while
        // a pending or running purge still fails the load.
        if (!cannotBeCarriedOut || !options.testFlag(AppendOnly)) {
            d->setRecoveryError();
            return false;
        }
        qCWarning(mailboxLog).noquote()
            << QStringLiteral("The purge journal %1 of mbox file %2 cannot be carried out "
                              "and is left alone; appending all the same")
                   .arg(d->purgeJournalPath, d->mboxFile.fileName());
    }
    (void)d->recoverAppend();
    // Read after both recoveries, so that the index covers the file as they leave it.
    const qint64 size = d->mboxFile.size();
    // size() gives -1 on failure, which as an unsigned number would be an enormous length to scan.
    d->initialFileSize = size > 0 ? quint64(size) : 0;
    bool sawSeparator = false;
    d->appendOnly = options.testFlag(AppendOnly);
    d->useIndexCache = options.testFlag(UseIndexCache) && !d->appendOnly;
    MBoxPrivate::CacheUse cacheUse = MBoxPrivate::CacheUse::NotUsed;
    FileIdentity before;
    if (d->useIndexCache) {
        cacheUse = d->indexFromCache();
        // An index that holds an entry saw a separator line.
        sawSeparator = !d->entryList.isEmpty();
        // Noted before the scan reads anything, so the identity passed to storeIndexCache() is the
        // one the file had when indexing began.
        if (cacheUse == MBoxPrivate::CacheUse::NotUsed)
            before = d->identifyForCache();
    }
    // The order matters: indexFile() runs only when entries are wanted and the cache gave none.
    const bool indexed = d->appendOnly || cacheUse != MBoxPrivate::CacheUse::NotUsed ||
                         d->indexFile(d->entryList, 0, d->initialFileSize, &sawSeparator);
    // A scan that failed halfway may have added entries; a partial index must not be handed out.
    if (!indexed)
        d->entryList.clear();
    if (cacheUse == MBoxPrivate::CacheUse::NotUsed)
        d->rememberIndexedFile();
    if (indexed && d->useIndexCache && cacheUse == MBoxPrivate::CacheUse::NotUsed &&
        (sawSeparator || d->initialFileSize == 0))
        d->storeIndexCache(before);
    // An empty file is a valid mailbox, and AppendOnly has not looked for a separator. A scanned
    // file of 300 bytes without one counts as indexed but not loaded, and gets NotMailboxError.
    const bool loaded = indexed && (sawSeparator || d->initialFileSize == 0 || d->appendOnly);
    if (indexed && !loaded)
        d->error.set(NotMailboxError,
                     QStringLiteral("%1 is not an mbox file: its %2 bytes hold no separator line "
                                    "(a line beginning with \"From \" and a date)")
                         .arg(d->mboxFile.fileName())
                         .arg(d->initialFileSize));
    // scope.end() stands first so that it runs for a failed load too; a false from it makes the
    // load fail.
    return scope.end(loaded) && loaded;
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

QString MBoxPrivate::readOnlyText(const char *what) const
{
    QString why;
    // A lock failure is named first, because it can make the mailbox read-only whatever the
    // descriptor allows.
    if (const QString lockError = mailLock.reason(); !lockError.isEmpty())
        why = QStringLiteral("its lock failed (%1)").arg(lockError);
    else if (mboxFile.isOpen() && !mboxFile.isWritable())
        why = QStringLiteral("the file can be opened for reading only");
    else
        why = QStringLiteral("setReadOnly(), or the file could be opened for reading only");
    // One arg() call with all three texts replaces the markers in a single pass, so a file name
    // containing "%3" is left as it is.
    return QStringLiteral("%1 mbox file %2: the mailbox is read-only (%3); nothing was written")
        .arg(QLatin1String(what), mboxFile.fileName(), why);
}

void MBoxPrivate::setRecoveryError()
{
    // The journal's own code says more where it can; this is what is left
    // when it did not.
    if (error.code != MBox::NoError)
        return;
    const QString name = mboxFile.fileName();
    switch (purgeRecovery) {
    case MBox::InterruptedPurgePending:
        error.set(MBox::RecoveryPendingError,
                  QStringLiteral("A purge of mbox file %1 was interrupted and is not finished "
                                 "(journal %2): load it with write access to finish it")
                      .arg(name, purgeJournalPath));
        break;
    case MBox::ForeignPurgeJournal:
        error.set(MBox::JournalRefusedError,
                  QStringLiteral("The purge journal %1 does not fit mbox file %2, which changed "
                                 "since the purge was interrupted: check the file, then remove "
                                 "the journal")
                      .arg(purgeJournalPath, name));
        break;
    case MBox::PurgeInProgress:
        error.set(MBox::LockBusyError,
                  QStringLiteral("Another process is purging mbox file %1 (journal %2): try "
                                 "again later")
                      .arg(name, purgeJournalPath));
        break;
    default:
        break;
    }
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

// Entries are matched by message offset alone, in the order of the index. With entries at 0, 500
// and 900 and one deleted at 500, the result holds 0 and 900; offsets not in the index and
// repeated ones have no effect.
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
