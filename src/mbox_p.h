// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <morvane/mbox.h>

#include "bytesource.h"
#include "fileio.h"
#include "heldlockfile.h"
#include "journaltrust.h"
#include "lockscope.h"
#include "locktable.h"
#include "mailboxlock.h"
#include "mailfile.h"
#include "mboxerror.h"
#include "parallelscan.h"
#include "pendingmessages.h"
#include "purgeplan.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

namespace Morvane {

class PurgeJournal;
class AppendIntent;

class ProgressMeter;
struct IntentRecord;

class MBoxPrivate : public QObject
{
    Q_OBJECT

public:
    explicit MBoxPrivate(MBox *owner);
    ~MBoxPrivate() override;

    // The private side of `mbox`, for the test hooks (testhooks.cpp), which
    // MBox does not befriend.
    static MBoxPrivate *get(MBox &mbox) { return mbox.d_func(); }

    // Opens the file read-write (read-only when readOnly is set), falling
    // back to read-only and setting readOnly when it may not be written.
    // Creates a missing file unless readOnly is set. True when the file is
    // open.
    [[nodiscard]] bool openFile();
    void closeFile();
    // (Re)starts the unlock timer when the timeout is positive.
    bool armUnlockTimer();

    // Marks the library's own work on the file (load, save, purge, refresh,
    // a read) for as long as it lives. A progress handler that runs the
    // event loop would otherwise let the unlock timer close the file and
    // drop the lock in the middle of that work; a timeout that comes due
    // meanwhile releases the lock once the work is done instead.
    class Busy
    {
    public:
        explicit Busy(MBoxPrivate *d) : m_d(d) { ++m_d->busy; }
        ~Busy();
        Q_DISABLE_COPY_MOVE(Busy)

    private:
        MBoxPrivate *m_d;
    };
    void resetForLoad(const QString &fileName);

    // The work of lock(), for a frame that says how it uses the file.
    [[nodiscard]] bool takeLock(MailboxLock::Use use);
    // The lock's own calls, forwarded to mailLock (see mailboxlock.h).
    // The lock file: released only when it is still ours.
    [[nodiscard]] bool releaseLock();
    // The lock file of the current lock type and settings; empty for a
    // type without one.
    QString lockFilePath() const;
    // The lock file the held lock consists of.
    QString heldLockPath() const;
    // True, with the error set, while the held lock must not be used: it
    // was lost (another program removed or replaced its lock file), or its
    // release failed and the file is closed. Only unlock() leaves that
    // state.
    [[nodiscard]] bool lockLost();
    // The guard of fileWindow: whether it may read the file now. A held
    // lock's lock file is asked (lockLost()), except in the frame that took
    // the lock, whose take() has just made or checked it. The reads of a
    // caller's lock ask nothing up front, so bytes already in the window
    // cost no look at the lock file.
    [[nodiscard]] bool mayReadFile();
    int programTimeout(const LockKind &kind) const;
    // The record lock on the open file, with a few tries; false with the
    // error set when another process keeps it.
    [[nodiscard]] bool takeKernelLock();
    void releaseKernelLock();
    // Whether the lock file of the held lock is still the one lock() made.
    // Every write of the file asks right after lock(): a lock file that
    // another program removed or replaced means that program may be
    // writing now, so nothing may be written; the lock is then lost, which
    // is reported once (LockLostError).
    [[nodiscard]] bool lockStillOurs();

    // Indexes the bytes of the open file from `from` (0, or the offset of a
    // separator line whose entry is to be built again) up to `to`, appending
    // the entries to `into`. False when a byte up to `to` could not be read;
    // `sawSeparator` tells whether a separator line was seen.
    [[nodiscard]] bool indexFile(QList<MBoxEntry> &into, quint64 from, quint64 to,
                                 bool *sawSeparator);
    bool isWritable() const { return mboxFile.isWritable(); }
    // Remembers what the index was built from, so that a later write can
    // tell whether the file is still the one the index describes.
    void rememberIndexedFile();
    // True when the open file is still the one the index describes: same
    // identity, not shorter, and, when it was modified since, every entry's
    // separator line still at its offset and the bytes in front of the old
    // end unchanged. Growth behind the indexed end is allowed.
    [[nodiscard]] bool indexStillMatches();
    // The bytes in front of the indexed end are still those indexed.
    [[nodiscard]] bool indexedTailMatches();
    // The separator line of `entry` still begins a line at its offset, with
    // its length (true for entries without one or beyond the indexed end).
    [[nodiscard]] bool separatorStillAt(const MBoxEntry &entry);
    // The work of refresh() on the open, locked file.
    MBox::RefreshResult refreshIndex(qsizetype *firstNewEntry);
    // True when `identity` is the indexed file, unchanged since.
    bool isIndexedFile(const FileIdentity &identity) const;
    // Moves the pending entries, counted behind the file's end as indexed,
    // behind its end at `newSize`, and fits the separating line feeds in
    // front of the pending data to that end.
    void movePendingBehind(QList<MBoxEntry> *pending, quint64 newSize);
    // Whether a separator line begins at `offset` of the open file of
    // `size` bytes.
    [[nodiscard]] bool separatorLineAt(quint64 offset, quint64 size);
    [[nodiscard]] bool appendedAt(quint64 offset, quint64 size);
    // Whether the file of `size` bytes still holds, behind the end a purge
    // moves its survivors to, what the purge left there before cutting it.
    [[nodiscard]] bool uncutBehind(const QList<PurgeMove> &moves, quint64 newSize,
                                   quint64 originalSize, quint64 size);
    // Finishes, under the lock and before indexing, a purge of the open
    // file that was interrupted (see mbox_recover.cpp).
    MBox::PurgeRecovery recoverPurge();
    // Sets error() for a purgeRecovery that keeps the file from being
    // indexed, unless recoverPurge() has set it.
    void setRecoveryError();
    // Whether the purge recovery just made leaves the file half moved or in
    // doubt, so that it may not be indexed: a purge pending or in progress,
    // a damaged journal, or a journal that does not fit the file (one that
    // names another file only blocks purges).
    bool recoveryKeepsIndexOut() const;
    // "`what` mbox file NAME: it is read-only ...", saying why it is.
    QString readOnlyText(const char *what) const;
    MBox::PurgeRecovery recoverFrom(const QString &path, bool inStateDirectory,
                                    const FileIdentity &mailbox, const MailboxWriters &writers);
    // Whether no journal beside the file or in the state directory stands
    // in the way of rewriting it in place; sets `error` when one does.
    // `besideTaken`: something not ours sits where the journal goes beside
    // the file, so a purge journals in the state directory.
    [[nodiscard]] bool journalsAllowRewrite(bool *besideTaken);
    [[nodiscard]] bool sourceFits(PurgeJournal &journal, const PurgeMove &lead);
    // Whether a separator line begins at each of the `deleted` offsets of
    // the file of `sizeBefore` bytes (offset 0 always does); when not, sets
    // error() naming the first bad one of `deletedEntries`.
    [[nodiscard]] bool deletedSeparatorsFound(const QList<MBoxEntry> &deletedEntries,
                                              const QSet<quint64> &deleted, quint64 sizeBefore);
    // After a purge did its work: the index becomes the plan's survivors at
    // their new offsets and the pending entries behind the file's new end.
    void indexAfterPurge(PurgePlan *plan, const QList<MBoxEntry> &pendingEntries,
                         quint64 oldFileSize);
    // How the moves of a journaled purge are cut into epochs.
    EpochLimits epochLimits() const;
    enum class MoveResult { Done, NotStarted, Interrupted };
    // Carries out the moves of `plan` through a journal and cuts the file.
    // NotStarted: the file is unchanged; Interrupted: the journal stays.
    MoveResult moveJournaled(const PurgePlan &plan, quint64 sizeBefore, ProgressMeter &progress,
                             bool besideTaken);
    // Makes what was written to the open file durable, unless syncs are
    // switched off.
    [[nodiscard]] bool syncFile(int fd, const QString &fileName);

    // Reads from `source` the message whose separator line begins at
    // `offset`: the bytes between that line and the next separator line (or
    // the end of the data). False when no separator line begins there.
    // `sizeHint` is how many bytes the caller expects, or 0. With `stored`
    // (for the file, not the pending data), offset 0 also reads the entry
    // that loading gives separator size 0 there: the bytes in front of the
    // first separator line, or, for an entry of separator size 0
    // (`unseparated`), a separator line that is all the data. That entry
    // comes back whole, with `*stored` set: it was not written by us.
    static bool readMessageAt(ByteSource &source, quint64 offset, quint64 sizeHint,
                              QByteArray *message, bool *stored = nullptr, bool unseparated = false,
                              bool loose = false);
    // Up to `size` bytes at `pos` of `source`, fewer only at the end of the
    // data or on a read error.
    static QByteArray readRange(ByteSource &source, quint64 pos, qsizetype size);
    // With honorContentLength, lets `message`, read from the file entry at
    // `offset` by readMessageAt(), run on to the entry's end in the index
    // when a Content-Length header put separator lines inside it.
    [[nodiscard]] bool readOnToIndexedEnd(quint64 offset, QByteArray *message);
    // The separator line and header lines at `offset` of `source`.
    static QByteArray readHeadersAt(ByteSource &source, quint64 offset);
    // Reads the file entry `entry` by the sizes the index gives it, without
    // looking for separator lines inside it: true, with the bytes behind its
    // separator line up to its end (the empty line behind it included), when
    // its separator line stands at its offset and a separator line or the
    // end of the data follows its end. False when the index does not
    // describe the bytes (the file changed), which a scan must then find.
    [[nodiscard]] bool readIndexedMessage(const MBoxEntry &entry, QByteArray *message);
    // Whether a bare separator line counts at `at` of `bytes`, which hold
    // the file from `bytesOffset` on: with the loose rule, behind an empty
    // line.
    bool bareAllowedAt(QByteArrayView bytes, qsizetype at, quint64 bytesOffset) const;

    // The start of every read of a message: enters `scope` (false when the
    // lock cannot be had) and sets up the read window for `entry`.
    enum class ReadKind { Message, Headers };
    [[nodiscard]] bool beginRead(const MBoxEntry &entry, ReadKind kind, LockScope &scope);
    // Sets error() for a read of the file entry at `offset` that failed: an
    // I/O error when a read of the file failed, else an invalid entry.
    void setReadError(quint64 offset);

    // Writes the pending data behind the current end of the open file `fd`,
    // with in front what keeps exactly one empty line between the file's
    // last message and the first new one, in one write in append mode, and
    // syncs it. Returns false on a failed or partial write, after cutting
    // the file back; `shift` receives how far the pending entries move from
    // where appendMessage() counted them, `end` where the written data ends.
    [[nodiscard]] bool writePending(int fd, const QString &fileName, qint64 *shift, quint64 *end);
    // Appends `lead`, then the pending messages, to `fd`; `landed` receives
    // where the first byte went. Returns how many bytes were written, or
    // -1 when none were.
    qint64 appendPendingData(int fd, QByteArrayView lead, quint64 *landed);
    // Makes the intent of the save that writes `lead` and the pending data
    // behind the file `before` durable. Failed: the error is set and the
    // mailbox untouched; Busy: another process kept the intent too long, or
    // no place may hold one.
    enum class IntentResult { Written, Busy, Failed };
    [[nodiscard]] IntentResult writeAppendIntent(AppendIntent &intent, QByteArrayView lead,
                                                 const FileIdentity &before);
    [[nodiscard]] bool saveCopy(const QString &fileName);
    // The last two bytes of the file (fewer for a shorter one, none when it
    // cannot be read).
    QByteArray readFileTail();
    // Where the next pending message begins; the first one sets the lead
    // for the file's end as it is now.
    quint64 beginPending();
    // Appends to the pending messages; false with the error set.
    [[nodiscard]] bool appendPending(QByteArrayView bytes);
    // Reads the pending message (or its header block) at `offset` into
    // `message`; false with the error set when none begins there or the
    // spool cannot be read.
    [[nodiscard]] bool readPendingAt(quint64 offset, quint64 sizeHint, ReadKind kind,
                                     QByteArray *message);
    bool isOwnFile(const QString &fileName) const;
    // Moves every pending entry by `shift` bytes.
    void shiftPendingEntries(qint64 shift);

    static MBoxEntry makeEntry(quint64 offset, quint64 messageSize, quint64 separatorSize);
    // The append intent (see mbox_appendrecover.cpp). Where the intent of
    // the mailbox file (inode `inode`) may be, the usual place first.
    QStringList appendIntentPaths(quint64 inode) const;
    // Describes the pending data, written behind `lead` at `start` of the
    // open file; false when it cannot be read.
    [[nodiscard]] bool describePending(QByteArrayView lead, quint64 start, quint64 inode,
                                       IntentRecord *record);
    struct TailVerdict
    {
        enum Kind { NotFitting, Unreadable, Complete, Torn } kind = NotFitting;
        // Torn: where mail of another program begins behind our bytes, or
        // the file's size when none does.
        quint64 foreignAt = 0;
        QString why;
    };
    TailVerdict judgeTail(const IntentRecord &record, quint64 size);
    [[nodiscard]] bool settleTail(const IntentRecord &record, const TailVerdict &verdict,
                                  quint64 size);
    // Finds and settles an intent of the open, locked file: false when one
    // is left that could not be settled (the error says why). On a
    // mailbox that may not be written, notes the torn bytes instead.
    bool recoverAppend();

    // The index cache (see mbox_indexcache.cpp). What indexFromCache()
    // made of it: not used (the index is still to be built), used as it
    // was, or used and brought up to date (and written again).
    enum class CacheUse { NotUsed, Unchanged, Updated };
    [[nodiscard]] CacheUse indexFromCache();
    // The open file's identity before it is indexed, for storeIndexCache();
    // inode 0 when it cannot be had or the file changed too recently to be
    // cached.
    FileIdentity identifyForCache();
    // Caches the index when the file is still as `before` saw it.
    void storeIndexCache(const FileIdentity &before);
    quint32 indexCacheSettings() const;

public Q_SLOTS:
    void releaseOnTimeout();

public:
    QList<MBoxEntry> entryList;
    quint64 initialFileSize = 0;
    QString lockFileName;
    MBox *owner;
    FileIo *io = FileIo::system();
    MailFile mboxFile{io};
    // The messages appended since the load or the last save, counted
    // behind initialFileSize.
    PendingMessages pendingMessages{io, initialFileSize};
    // What the index was built from (see rememberIndexedFile()).
    FileIdentity indexedFile;
    QByteArray indexedTail;
    bool syncEnabled = true;
    MBox::ProgressHandler progressHandler;
    MBox::PurgeRecovery purgeRecovery = MBox::NoInterruptedPurge;
    QString purgeJournalPath;
    // The ForeignPurgeJournal found names another inode: the file may be
    // read and appended to, not rewritten.
    bool journalOfAnotherFile = false;
    // Tests and benchmarks only: saves without an append intent.
    bool appendIntentEnabled = true;
    // Bytes an interrupted save left that a read-only load leaves out.
    quint64 tornBegin = 0;
    quint64 tornEnd = 0;
    // Tests and benchmarks only: other epoch limits.
    std::optional<EpochLimits> purgeLimits;
    QTimer unlockTimer;
    // See Busy.
    int busy = 0;
    bool releaseDue = false;
    // The default keeps out every program that takes the kernel lock,
    // which all the mail programs we know of do.
    MBox::LockType lockType = MBox::KernelLock;
    bool readOnly = false;
    // What error() and errorString() report.
    ErrorState error;
    // The lock: its state, the lock file it holds, its timings and why it
    // last failed.
    MailboxLock mailLock{io, mboxFile, error};
    // Whether the mailbox holds its lock (mailLock is in any state but
    // Unlocked), for the operations that only ask.
    const bool &fileLocked = mailLock.held();
    // Reads of the file go through this window; see FileWindow.
    FileWindow fileWindow{mboxFile};
    // While the frame that took the lock runs (LockScope).
    bool lockTakenByFrame = false;
    // Where the message behind the last one read begins: a read there
    // continues a run of reads in file order, which the window's read-ahead
    // pays off for.
    quint64 nextReadOffset = ~quint64(0);
    // Whether indexing believes Content-Length headers; see contentlength.h.
    bool honorContentLength = true;
    // How "From " lines of messages are quoted; see fromquoting.h.
    MBox::Quoting quoting = MBox::Mboxrd;
    // Whether bare separator lines count; see isBareSeparatorLine().
    bool looseSeparators = false;
    // Loaded with AppendOnly: the file's messages are not in the index.
    bool appendOnly = false;
    ParallelScanSettings parallelScan = defaultParallelScanSettings();
    // Loaded with UseIndexCache.
    bool useIndexCache = false;
    // How long, in nanoseconds, a file must have been left alone before
    // its index is cached (tests shorten it).
    qint64 indexCacheQuietTime = 1000000000;
};

} // namespace Morvane
