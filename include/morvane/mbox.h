#pragma once

/// \file
/// The mailbox class, Morvane::MBox.

#include <morvane/mbox_export.h>
#include <morvane/mboxentry.h>

#include <parvex/message.h>

#include <QByteArray>
#include <QFlags>
#include <QList>
#include <QString>

#include <memory>
#include <utility>

/// The Morvane mailbox library.
namespace Morvane {

class MBoxPrivate;
class FileIo;

/// One mbox mailbox file: its index, its reads, its appended messages that
/// wait in memory until saved, and the lock that keeps other mail programs
/// out while it works on the file.
///
/// A mailbox belongs to the thread that creates it and is used from that
/// thread only; the unlock timer fires through that thread's event loop.
/// Every call that touches the file takes the lock first and, unless its
/// contract says otherwise, releases it before returning. No call throws:
/// failures are reported through the result (false, an empty QByteArray, an
/// invalid MBoxEntry, a null pointer) and through debug messages on the
/// logging category "org.morvane.mbox". Nothing is retried.
///
/// The call order is: construct, configure (setLockType(), setLockFile(),
/// setUnlockTimeout(), setReadOnly()), load(), then any mix of reads,
/// appends, saves and purges, then destroy.
class MORVANE_MBOX_EXPORT MBox
{
public:
    /// How the mailbox keeps other mail programs away from its file. The
    /// programs are looked up on the executable search path and run
    /// synchronously with an argument list, never through a shell; exit
    /// code 0 means success.
    enum LockType : int {
        /// `lockfile -l20 -r5 FILE.lock` (or the file set with setLockFile());
        /// released by removing that lock file.
        LockfileTool = 0,
        /// `mutt_dotlock FILE`; released by `mutt_dotlock -u FILE`.
        DotlockTool = 1,
        /// `mutt_dotlock -p FILE`; released by `mutt_dotlock -u -p FILE`.
        DotlockToolPrivileged = 2,
        /// No lock (the default): only the file is opened and closed, and
        /// other processes are not kept out.
        NoLock = 3,
    };

    /// How load() treats the lock.
    enum LoadOption : int {
        /// Leaves the lock held after a successful load(), so that the
        /// save() or purge() that follows (each releases it) works on the very
        /// file that was indexed, with no other program in between. The caller
        /// releases it with unlock() when nothing follows.
        KeepLock = 0x1,
    };
    Q_DECLARE_FLAGS(LoadOptions, LoadOption)

    /// What load() found of a purge that was interrupted (by a kill, a crash
    /// or a power cut) and what it did about it. The journal that purge()
    /// keeps (see there) says how far it got.
    enum PurgeRecovery : int {
        /// No purge of this file was interrupted.
        NoInterruptedPurge = 0,
        /// An interrupted purge was finished: the file holds exactly the
        /// messages that were to survive it, and those appended since.
        InterruptedPurgeFinished = 1,
        /// The journal was incomplete: the purge had not yet changed the
        /// file, which holds all its messages as before. The journal was
        /// removed.
        IncompletePurgeJournalRemoved = 2,
        /// A purge was interrupted and is not finished, because the mailbox
        /// is read-only or its file or journal cannot be written, or
        /// finishing it failed. The file is not indexed and load() returns
        /// false; a later load() that may write finishes it.
        InterruptedPurgePending = 3,
        /// A journal by the name of this file's does not fit it: the file
        /// was replaced, cut or rewritten since the purge was interrupted.
        /// Journal and file are left alone and load() returns false; remove
        /// the journal once the file has been checked.
        ForeignPurgeJournal = 4,
        /// Another process is purging the file right now; load() returns
        /// false.
        PurgeInProgress = 5,
    };

    /// Creates a mailbox bound to no file, with lock type NoLock, unlock
    /// timeout 0 and the read-only flag clear.
    MBox();
    /// Releases a lock still held and closes the file. Pending appended
    /// messages are dropped, never written.
    ~MBox();

    /// Returns the file bound by the last load() (also a failed one), as a
    /// local path; empty before the first load().
    QString fileName() const;
    /// Returns true while the mailbox holds its lock (and normally has its
    /// file open).
    bool locked() const;

    /// Sets the read-only flag. A read-only mailbox never writes its file:
    /// save() in place and purge() return false. Has no other effect.
    void setReadOnly(bool readOnly);
    /// Returns the read-only flag. The library sets it itself when the file
    /// can only be opened for reading or a locking program fails; it stays
    /// set, also across load(), until setReadOnly(false).
    bool isReadOnly() const;

    /// Takes the lock and opens the file. Returns true when the lock is held
    /// with the file open; when it already was, returns true and does
    /// nothing else (the unlock timer is not restarted). Returns false when
    /// no file is bound, when the file cannot be opened, or when the locking
    /// program fails, which also makes the mailbox read-only. A file that
    /// can only be read is opened read-only and makes the mailbox read-only.
    /// Starts the unlock timer when the unlock timeout is positive, also
    /// after a failed locking program, but not when NoLock cannot open the
    /// file.
    bool lock();
    /// Releases the lock and closes the file. Returns true when the lock is
    /// no longer held, also when it was not held (then no program runs).
    /// Returns false when releasing fails (the lock file has vanished, the
    /// release program fails): the mailbox then stays locked, with its file
    /// closed. Does not stop a running unlock timer.
    bool unlock();

    /// Binds the mailbox to `fileName` and indexes it, dropping the previous
    /// index and all pending messages. Takes the lock and releases it before
    /// returning, unless `options` holds KeepLock and the load succeeds. A
    /// file that does not exist is created empty (mode 0600, never through a
    /// symbolic link) unless the mailbox is read-only. Anything but a regular
    /// file (a directory, a FIFO, a device, a socket) is refused.
    ///
    /// Remembers the file's identity, size and modification time, so that a
    /// later purge() can refuse to work on a file that another program has
    /// rewritten meanwhile.
    ///
    /// Before indexing, finishes a purge of the file that was interrupted,
    /// under the lock (see purgeRecovery()). Looking for its journal costs
    /// one or two stat calls. A purge it cannot finish makes load() return
    /// false with an empty index.
    ///
    /// Returns false while the mailbox is locked (nothing changes), when the
    /// lock cannot be taken (the new name stays bound, the index empty),
    /// when the final unlock() fails, and for a non-empty file without any
    /// separator line (no entries). An empty file loads as true with an
    /// empty index.
    bool load(const QString &fileName, LoadOptions options = {});

    /// Returns what the last load() found of an interrupted purge and what
    /// it did about it.
    PurgeRecovery purgeRecovery() const;
    /// Returns the path of the purge journal the last load() found, empty
    /// when it found none.
    QString purgeJournalPath() const;

    /// Returns the index in file order, appended messages last. With
    /// `deletedEntries` not empty, returns the index without the entries
    /// that equal one of them (by offset, see MBoxEntry::operator==()).
    /// Touches no file and takes no lock.
    QList<MBoxEntry> entries(const QList<MBoxEntry> &deletedEntries = {}) const;

    /// Chooses the locking method for the next lock(). Returns false and
    /// keeps the current method while the mailbox is locked, and for
    /// LockfileTool, DotlockTool and DotlockToolPrivileged when `lockfile`
    /// or `mutt_dotlock` is not on the executable search path. NoLock is
    /// always accepted.
    bool setLockType(LockType type);
    /// Sets the lock file that LockfileTool creates and removes; empty (the
    /// default) means the mailbox file name with ".lock" appended. Takes
    /// effect at the next lock(): a lock already held is released through
    /// the file it was taken with.
    void setLockFile(const QString &lockFile);
    /// Sets how long, in milliseconds, a lock taken by lock() or by
    /// readRawMessage() is kept before the unlock timer releases it, so that
    /// a run of reads shares one lock; 0 or less (the default) disables the
    /// timer. Neither starts nor stops the timer; a running timer goes on
    /// with the new interval. The timer fires only while the owning thread
    /// runs an event loop.
    void setUnlockTimeout(int milliseconds);

    /// Sets whether writes are made durable before they are reported as
    /// done (the default): save() syncs the file's data, a copy is synced
    /// before it gets its name and its directory after, purge() syncs before
    /// and after it cuts the file. With syncs off, a write survives the
    /// killing of the process but not a power cut or a crash of the system;
    /// for callers that batch many writes and sync once themselves. A purge
    /// with syncs off also copies less to its journal.
    void setSyncEnabled(bool enabled);
    /// Returns whether writes are synced; true by default.
    bool isSyncEnabled() const;

    /// Adds `message` to the pending messages and to the index; nothing is
    /// written until save(). Quotes its "From " lines and builds its
    /// separator line from its From and Date headers. Returns the new entry,
    /// which can be read back at once, or an invalid entry when the message
    /// has no content. Reads `message` during the call only and keeps no
    /// reference to it; `message` must not be null. Takes no lock, does not
    /// look at the read-only flag and never writes the file.
    MBoxEntry appendMessage(const std::shared_ptr<Parvex::Message> &message);

    /// Saves the pending messages.
    ///
    /// With an empty name, or one naming the mailbox's own file, writes them
    /// behind the current end of the file, taking the lock and releasing it
    /// before returning (also when the caller held it). Returns true when
    /// nothing is pending (without locking) or all of it was written, and
    /// the final unlock() succeeded. Returns false on a read-only mailbox,
    /// when the lock cannot be taken, when the file is open for reading only,
    /// and when a write fails: the file is then cut back to its old length
    /// and the pending messages are kept for a later attempt.
    ///
    /// With another name, writes a copy of the file plus the pending
    /// messages there, with the file's permissions and owner-write added,
    /// without taking the lock and also on a read-only mailbox. Returns
    /// false when the copy cannot be made (a file of that name already
    /// exists, no file is bound) or written; a copy that could not be
    /// completed is removed. The mailbox itself does not change: the pending
    /// messages stay pending.
    bool save(const QString &fileName = QString());

    /// Returns the message that `entry` names (only its offset counts), from
    /// the file or from the pending messages: every line between its
    /// separator line and the next one, without the empty line behind it,
    /// with the "From " quoting undone. Returns an empty QByteArray when the
    /// lock cannot be taken, when no separator line begins at the offset,
    /// when the offset lies beyond the pending messages and when reading the
    /// file fails.
    ///
    /// Takes the lock when it is not held. With a positive unlock timeout it
    /// then leaves the lock held and restarts the unlock timer, which
    /// releases it later; otherwise, and on every failure, it releases the
    /// lock before returning. A read made while the lock is held shares it
    /// and does not restart the timer.
    QByteArray readRawMessage(const MBoxEntry &entry);
    /// Returns readRawMessage(), with CR LF turned into LF, as a parsed
    /// message that the caller owns; null when the raw message is empty.
    /// Takes and keeps or releases the lock as readRawMessage() does.
    std::unique_ptr<Parvex::Message> readMessage(const MBoxEntry &entry);
    /// Returns the separator line and the header lines of the message that
    /// `entry` names, up to the first empty line (LF or CR LF) or the next
    /// separator line, neither included; the header lines are not unquoted.
    /// Returns an empty QByteArray when the lock cannot be taken or the
    /// offset lies beyond the pending messages. Releases a lock it took at
    /// once, whatever the unlock timeout.
    QByteArray readMessageHeaders(const MBoxEntry &entry);

    /// Deletes the messages named in `deletedEntries` by compacting the file
    /// in place: the surviving messages behind the first deleted one move
    /// down and the file is cut. Rebuilds the index in file order and, when
    /// `movedEntries` is not null, replaces its contents with one pair per
    /// moved message, in file order: an entry holding the old offset and
    /// one holding the new offset (both invalid, offsets only). When every
    /// message of the file is deleted, and the file has not grown since it
    /// was indexed, the file is cut to 0 bytes and `movedEntries` is left as
    /// it was.
    ///
    /// Takes the lock and releases it before returning, also when the caller
    /// held it. Returns true at once, without locking, when `deletedEntries`
    /// is empty. Returns false without changing anything when no file is
    /// bound, on a read-only mailbox, when the lock cannot be taken or the
    /// file is open for reading only, when the file is shorter than when it
    /// was indexed, when the file cannot be mapped, and when an entry does
    /// not point at a separator line in the file (an unsaved appended
    /// message included). Returns false, with the file and index already
    /// changed, when cutting the file or the final unlock() fails.
    ///
    /// Appended messages not yet saved stay pending and keep their place
    /// behind the file's messages; messages that another program appended
    /// to the file since it was indexed are kept, though not indexed.
    ///
    /// Before the file changes, a journal describing the whole compaction
    /// is written beside it (`.NAME.purge-journal`, or in
    /// `$XDG_STATE_HOME/morvane/purge-journals/` when the directory may not
    /// be written) and made durable; its progress is recorded as the
    /// messages move, and it is removed at the end. When the purge is
    /// interrupted, by a kill, a crash or a power cut, the next load()
    /// finishes it, so that the file then holds exactly the surviving
    /// messages; one that fails before the journal is complete leaves the
    /// file unchanged. Where a bit of the file is overwritten while the gap
    /// in front of it is small, its old bytes go to the journal first: the
    /// journal needs at most 64 MiB and a few KiB per thousand moves, which
    /// it reserves before the file changes. With syncs on, every step is
    /// made durable before the next (a few syncs per 64 MiB moved); with
    /// syncs off, only a kill is survived.
    ///
    /// When a write fails after the file began to change, purge() returns
    /// false, clears the index (load() again, which finishes the purge) and
    /// still replaces `movedEntries` with the pairs the finished purge will
    /// have moved.
    bool purge(const QList<MBoxEntry> &deletedEntries,
               QList<std::pair<MBoxEntry, MBoxEntry>> *movedEntries = nullptr);

private:
    friend void setFileIo(MBox &mbox, FileIo *io);
    friend void setPurgeTuning(MBox &mbox, bool journaled, quint64 maxEpoch, quint64 minUnstaged,
                               quint64 sector);
    Q_DECLARE_PRIVATE(MBox)
    Q_DISABLE_COPY_MOVE(MBox)
    std::unique_ptr<MBoxPrivate> d_ptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(MBox::LoadOptions)

} // namespace Morvane
