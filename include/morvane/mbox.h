// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// The mailbox class, Morvane::MBox.

#include <morvane/mbox_export.h>
#include <morvane/mboxentry.h>

#include <parvex/message.h>

#include <QByteArray>
#include <QDateTime>
#include <QFlags>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>

class QIODevice;

/// The Morvane mailbox library.
namespace Morvane {

class MBoxPrivate;

/// One mbox mailbox file: its index, its reads, its appended messages that
/// wait in memory until saved, and the lock that keeps other mail programs
/// out while it works on the file.
///
/// A mailbox belongs to the thread that creates it and is used from that
/// thread only; the unlock timer fires through that thread's event loop.
/// Every call that touches the file takes the lock first and, unless its
/// contract says otherwise, releases it before returning. No call throws:
/// failures are reported through the result (false, an empty QByteArray, an
/// invalid MBoxEntry, a null pointer), through error() and errorString(),
/// and through messages on the logging category "org.morvane.mbox" (see
/// errorString() for their levels). Nothing is retried.
///
/// The call order is: construct, configure (setLockType(), setLockFile(),
/// setUnlockTimeout(), setReadOnly()), load(), then any mix of reads,
/// appends, saves and purges, then destroy.
///
/// Only a regular file is a mailbox. Every call that opens the file refuses
/// a FIFO, a character or block device, a socket or a directory, without
/// blocking and without reading it, with a debug message saying what the
/// path names; it never creates a file through a symbolic link that points
/// to a missing file.
///
/// A lock whose lock file another program removed or replaced while it was
/// held is lost: that program may be writing now. The next call that needs
/// the lock (lock(), load(), a read, save() in place, purge(), refresh(),
/// unlock()) finds it, writes nothing and fails with LockLostError; the
/// warning naming the lock file is logged once. The calls that need the lock
/// keep failing so until unlock(), which gives up what is left of the lock
/// (the kernel lock, the worker that keeps the lock file fresh, the state),
/// never removes the other program's lock file, and returns false that one
/// time. Afterwards locked() is false and lock() takes a fresh lock as soon
/// as the other program is done. entries(), appendMessage() and save() with
/// another name keep working throughout, and pending messages are kept.
///
/// A lock file that is still ours but whose release failed (the release
/// program failed, the file could not be removed) keeps the mailbox locked
/// with its file closed: the calls that need the file fail until a later
/// unlock() succeeds, or the mailbox is destroyed (which leaves the lock
/// file to its staleness).
class MORVANE_MBOX_EXPORT MBox
{
public:
    /// How the mailbox keeps other mail programs away from its file.
    ///
    /// The three program kinds make a lock file that other mail programs
    /// respect. The programs are looked up on the executable search path and
    /// run with an argument list, never through a shell, and with a bound on
    /// their time (60 s for lockfile, 30 s for mutt_dotlock, longer than
    /// their own retries); exit code 0 means success, anything else,
    /// running out of time included, a failed lock. A lock file path that
    /// names a directory or another file that is not a regular file is
    /// refused at once.
    ///
    /// Freshness: programs that find a lock file older than their timeout
    /// take it for left behind and break it (lockfile -l20, which this
    /// library passes too, after 20 s; Dovecot after two minutes). While the
    /// lock is held, a small worker thread of the mailbox, started by
    /// lock() and stopped by unlock(), sets the lock file's modification
    /// time anew every 5 s, whether or not the owning thread runs an event
    /// loop and however long a load(), save() or purge() takes. (A thread,
    /// not a timer: a timer would fire only in an event loop, and not at all
    /// during the mailbox's own long work.) Where the lock file cannot be
    /// touched (a DotlockToolPrivileged lock in a spool directory that does
    /// not let the user change it), one debug message says so and the lock
    /// file ages like any other.
    ///
    /// Identity: lock() notes which file its lock file is (device and inode,
    /// held open so that the inode number cannot pass to another file) and
    /// the modification time it last set. save() in place, purge() and
    /// unlock() check that the lock file is still that file with that time.
    /// If it is gone or another file is in its place, another program may
    /// hold the lock now: the lock is lost (see the class description), save()
    /// and purge() write nothing and return false (pending messages and the
    /// file untouched), and unlock() leaves the other program's lock file
    /// alone; the warning names the lock file and what was found.
    ///
    /// Kernel lock: with every kind but NoLock the mailbox holds a POSIX
    /// record lock (fcntl(), on the open file description, so that closing
    /// another descriptor of the file does not drop it) on the whole file: a
    /// write lock, or a read lock when the file is open for reading only.
    /// procmail, mutt, Dovecot and Python's mailbox take the same lock, so
    /// they are kept out even where they skip or break the lock file, and a
    /// lock file whose owner holds no kernel lock can be recognised as stale
    /// (see removeStaleLockFile()). Because it belongs to the open file, two
    /// MBox objects of one process on one file keep each other out as two
    /// processes would (for no longer than the patience below).
    ///
    /// Order and patience: the lock file first, then the file is opened,
    /// then the kernel lock; they are given up the other way round. When the
    /// kernel lock is not had at once, the lock file is given up again and
    /// both are tried anew after a pause (25 ms, the pauses doubling up to
    /// 200 ms), for about 4 s in all, so that programs that take the kernel
    /// lock first and then wait for the lock file (mutt, Python's mailbox,
    /// Dovecot by default) get through instead of waiting for us while we
    /// wait for them. A lock not had in time fails with LockBusyError, as a
    /// failed program does, and makes the mailbox read-only. On a file
    /// system without record locks (ENOLCK, EOPNOTSUPP) a held lock file
    /// must do, with one warning per mailbox; without a lock file (KernelLock)
    /// the lock then fails.
    ///
    /// Native lock file (NativeLockFile, mboxtool's default): the library
    /// makes FILE.lock (or the file set with setLockFile()) itself, the way
    /// lockers that work over NFS do: a file of a unique name in the same
    /// directory, created with mode 0600 and never through a symbolic link,
    /// gets the lock file's name with link(), which never replaces a file,
    /// and the lock is ours when that file then has two links; the unique
    /// name goes again at once. The lock file is kept fresh and its identity
    /// checked as the programs' lock files are. A lock file of another
    /// program is waited for within the patience above; one that nobody
    /// touched for 5 minutes and whose holder holds no kernel lock on the
    /// mailbox is taken for left behind and broken. A symbolic link or
    /// anything else but a regular file at the lock file's path is never
    /// broken nor followed. Where the directory may not be written (a mail
    /// spool that only its group may write), `mutt_dotlock -p FILE` makes
    /// the lock file when it is installed; otherwise the kernel lock alone
    /// is taken, with one warning per mailbox: a delivery never fails for
    /// want of a lock file.
    enum LockType : int {
        /// `lockfile -l20 -r5 FILE.lock` (or the file set with setLockFile()),
        /// then the kernel lock; released by removing that lock file.
        LockfileTool = 0,
        /// `mutt_dotlock FILE`, which makes FILE.lock beside the real file
        /// (symbolic links followed), then the kernel lock; released by
        /// `mutt_dotlock -u FILE`.
        DotlockTool = 1,
        /// `mutt_dotlock -p FILE`, then the kernel lock; released by
        /// `mutt_dotlock -u -p FILE`.
        DotlockToolPrivileged = 2,
        /// No lock of any kind: only the file is opened and closed, and
        /// other processes are not kept out. Beside any program that
        /// rewrites or compacts the mailbox under its own lock, this loses
        /// mail; it was the default before KernelLock.
        NoLock = 3,
        /// The kernel lock alone (the default); kept out are the programs
        /// that take the kernel lock, which all the mail programs named
        /// above do, but not those that take only a lock file (lockfile
        /// scripts, mutt set to dot-locking).
        KernelLock = 4,
        /// FILE.lock (or the file set with setLockFile()) made by the
        /// library itself, then the kernel lock; released by removing that
        /// lock file. See "Native lock file" above.
        NativeLockFile = 5,
    };

    /// The name of `type` in messages and in mboxtool's --lock option
    /// ("lockfile", "dotlock", "dotlock-privileged", "none", "kernel",
    /// "native");
    /// empty for a value outside the enum.
    static QString lockTypeName(LockType type);
    /// The lock type called `name` (see lockTypeName()); sets `*ok` to
    /// whether there is one, and returns NoLock when not.
    static LockType lockTypeFromName(const QString &name, bool *ok = nullptr);
    /// Every lock type's name, in the order of the enum.
    static QStringList lockTypeNames();

    /// Removes a lock file left behind, and only that: `lockFile` (empty:
    /// `fileName` with ".lock" appended) is removed when it is a regular
    /// file at least `minimumAge` seconds old and no process holds a kernel
    /// lock on the mailbox `fileName`. Returns true when it was removed or
    /// there was none; false when it stays. `report`, when not null,
    /// receives what was done and why, naming the lock file, its age and
    /// whether a process holds the mailbox. Takes no lock itself.
    static bool removeStaleLockFile(const QString &fileName, const QString &lockFile,
                                    int minimumAge, QString *report = nullptr);

    /// How load() treats the lock.
    enum LoadOption : int {
        /// Leaves the lock held after a successful load(), so that the
        /// save() or purge() that follows (each releases it) works on the very
        /// file that was indexed, with no other program in between. The caller
        /// releases it with unlock() when nothing follows.
        KeepLock = 0x1,
        /// Opens the mailbox for appending only, as a program that delivers
        /// does: load() locks the file (and finishes an interrupted purge, as
        /// always) but does not index it, so that its cost does not grow
        /// with the file. entries() then holds the appended messages only,
        /// which save() writes behind the file's end as it is then, with
        /// exactly one empty line in front, moving their entries to where
        /// they landed. The file's own messages are unknown: reading one of
        /// them fails (the appended ones read as always, also once saved), and purge() and
        /// refresh() fail until a load() without this option. load() looks
        /// at no more than the file's size and last bytes, so it accepts a
        /// file that is no mailbox as well.
        AppendOnly = 0x2,
        /// Keeps the index between runs in a cache of the running user's
        /// ($XDG_CACHE_HOME/morvane-mbox/, else ~/.cache/morvane-mbox/), so
        /// that a mailbox seen before opens without reading the whole file:
        /// the cached index is checked against the file (a sample of its
        /// separator lines and its last bytes) and brought up to date as
        /// refresh() does, so a file grown since costs only what was added,
        /// and one rewritten or replaced is indexed from the start. The
        /// index is the one a load() without the cache builds. A cache that
        /// is damaged, not the running user's own (owner, mode 0600, one
        /// link, no symbolic link, in folders nobody else may change), of
        /// other settings (quoting, Content-Length, separator rule) or of
        /// another file is ignored; with no usable HOME or XDG_CACHE_HOME
        /// nothing is cached. Written (not synced) after a load() or
        /// refresh() that indexed anything, once the file has been left
        /// alone for a second. Ignored with AppendOnly.
        UseIndexCache = 0x4,
    };
    Q_DECLARE_FLAGS(LoadOptions, LoadOption)

    /// What refresh() found.
    enum class RefreshResult {
        /// The index is as it was. The file has not changed, or not in a way
        /// that shows in the index: written without moving any message, or
        /// grown by the first bytes behind a separator line.
        Unchanged,
        /// The file grew at its end: the entries in front of the last one
        /// are as they were, the last one may have grown, and new entries
        /// may follow it.
        Appended,
        /// The file was replaced, cut or rewritten: the index was built
        /// again from the start, as load() builds it.
        Rewritten,
        /// The file could not be examined, locked or read; the index is as
        /// it was.
        Failed,
    };

    /// What load() found of a purge that was interrupted (by a kill, a crash
    /// or a power cut) and what it did about it. The journal that purge()
    /// keeps (see there) says how far it got.
    enum PurgeRecovery : int {
        /// No purge of this file was interrupted.
        NoInterruptedPurge = 0,
        /// An interrupted purge was finished: the file holds exactly the
        /// messages that were to survive it, and those appended since.
        InterruptedPurgeFinished = 1,
        /// The purge never began: its journal was never armed, and the file
        /// provably holds all its messages as before (the purge was rolled
        /// back). The journal was removed.
        IncompletePurgeJournalRemoved = 2,
        /// A purge was interrupted and is not finished, because the mailbox
        /// is read-only or its file or journal cannot be written, or
        /// finishing it failed. The file is not indexed and load() returns
        /// false; a later load() that may write finishes it.
        InterruptedPurgePending = 3,
        /// A journal by the name of this file's does not fit it: the file
        /// was replaced, cut or rewritten since the purge was interrupted.
        /// Journal and file are left alone; remove the journal once the
        /// file has been checked. load() returns false (JournalRefusedError),
        /// unless the journal names another inode (it cannot be this
        /// file's): then the file is loaded for reading and appending, and
        /// purges are refused. A load() with AppendOnly goes on all the
        /// same, with a warning: such a journal is never carried out on the
        /// file, and a delivery must not fail for it.
        ForeignPurgeJournal = 4,
        /// Another process is purging the file right now; load() returns
        /// false.
        PurgeInProgress = 5,
        /// Something at a journal's path is not a journal of ours: its owner
        /// could not write the file. It was reported, is ignored and left
        /// alone; the file was loaded, and purges journal elsewhere.
        UntrustedPurgeJournalIgnored = 6,
        /// A journal whose owner could write the file fails the other
        /// checks (writable by others, more than one link, not a regular
        /// file): it may record an unfinished purge but cannot be believed.
        /// The file is loaded for reading and appending; purges are refused
        /// (JournalRefusedError) until the journal's owner has dealt with
        /// it.
        UntrustedPurgeJournalRefused = 7,
        /// A journal of this file is damaged beyond what its copies can
        /// restore, and the purge may have written the file. Neither is
        /// changed; load() returns false (JournalRefusedError).
        DamagedPurgeJournal = 8,
        /// A journal of this file belongs to a user that this one cannot
        /// act for (it cannot be read or written): only that user can
        /// finish the purge ("recovery pending: run repair as ..."). The
        /// file is loaded for reading and appending; purges are refused
        /// (RecoveryPendingError).
        PurgePendingForAnotherUser = 9,
    };

    /// Why the last call that can fail did fail; see error() and
    /// errorString(). The values are kept stable: new ones are only added.
    ///
    /// The finer detail stays where it was: lockError() says how a lock
    /// failed (the command line, the holder, the age of the lock file), and
    /// purgeRecovery() with purgeJournalPath() what load() found of an
    /// interrupted purge. error() says which kind of failure it was, so
    /// that a caller can decide what to do (wait and retry, ask the user,
    /// give up) without parsing sentences.
    enum Error : int {
        /// The last call succeeded.
        NoError = 0,
        /// The file, or a directory on its path, does not exist: load() of a
        /// missing file on a read-only mailbox, of one in a missing
        /// directory, refresh() of a file that was removed.
        NotFoundError = 1,
        /// The file may not be read (or, where the call must write, written)
        /// by this user.
        PermissionError = 2,
        /// The path names a directory, a FIFO, a device, a socket, a
        /// symbolic link to a missing file or another thing that is not a
        /// regular file.
        NotRegularFileError = 3,
        /// load() found bytes but no separator line: the file is no mbox
        /// mailbox (or not one of this dialect).
        NotMailboxError = 4,
        /// The lock could not be had in time: another program holds it,
        /// or the locking program failed (lockError() has the details).
        /// Trying again later may succeed.
        LockBusyError = 5,
        /// The lock was taken away while it was held: the lock file was
        /// removed or replaced by another program. Nothing was written
        /// under it.
        LockLostError = 6,
        /// A purge or save of this file was interrupted and waits to be
        /// finished: by a load() that may write, or by the user who owns
        /// its journal (purgeRecovery() says which).
        RecoveryPendingError = 7,
        /// A journal beside the file is damaged or not trustworthy, and
        /// in-place rewrites are refused until it is dealt with
        /// (purgeRecovery() and purgeJournalPath() say which).
        JournalRefusedError = 8,
        /// The file is no longer the one that was indexed: replaced, cut or
        /// rewritten by another program since load(). load() again.
        ChangedError = 9,
        /// The file system is full, or the user's quota is (ENOSPC,
        /// EDQUOT). What was written of the call is undone.
        NoSpaceError = 10,
        /// The file would exceed a size limit (EFBIG: the process's file
        /// size limit or the file system's largest file).
        TooLargeError = 11,
        /// Reading or writing the file failed in the device or file system
        /// (EIO and the errors that have no kind of their own).
        IoError = 12,
        /// The mailbox is read-only (setReadOnly(), or the file, its file
        /// system or its lock allows reading only) and the call must write.
        ReadOnlyError = 13,
        /// An entry names no message of this mailbox: no separator line
        /// begins at its offset, or it lies beyond the pending messages.
        InvalidEntryError = 14,
        /// The call needs a mailbox bound by load() (without AppendOnly,
        /// for the calls that need the index), or cannot be made now
        /// (while the mailbox is locked, for example), or was given nothing
        /// to work with (a message without content, a copy onto an
        /// existing file).
        UsageError = 15,
        /// setLockType() chose a lock type whose program (lockfile,
        /// mutt_dotlock) is not on the executable search path.
        MissingProgramError = 16,
    };

    /// Returns why the last call that can fail did fail: every such call
    /// (lock(), unlock(), load(), refresh(), setLockType(),
    /// appendMessage(), save(), the reads and purge()) sets it when it fails
    /// and clears it (NoError) when it succeeds. Where a call fails for
    /// several reasons one after the other (a write that fails, then the
    /// cut back behind it), the first is reported. Calls that cannot fail
    /// (the getters, the setters without a result, entries()) leave it
    /// alone, and so does the unlock timer, unless its release fails and
    /// no error is set.
    Error error() const;
    /// Returns one sentence that says what went wrong in the last call that
    /// failed, naming the file and, where it helps, what to do; empty after
    /// a success. Meant for people, not for parsing: test error() instead.
    /// The same sentence goes to the logging category, at warning level
    /// for the failures that refuse or may lose data (LockBusyError,
    /// LockLostError, RecoveryPendingError, JournalRefusedError,
    /// ChangedError, NoSpaceError, TooLargeError, IoError), at debug level
    /// for the rest.
    QString errorString() const;

    /// Creates a mailbox bound to no file, with lock type KernelLock, unlock
    /// timeout 0 and the read-only flag clear. (Up to 0.1.0 the default was
    /// NoLock, which silently loses mail beside any locking writer;
    /// setLockType(NoLock) still has it.)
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
    /// with the file open; when it already was, returns true after checking
    /// that its lock file is still ours, and does nothing else (the unlock
    /// timer is not restarted). Returns false when no file is bound, when
    /// the file cannot be opened or is no regular file, when the held lock
    /// was lost (LockLostError) or is held with the file closed (see the
    /// class description), or when the lock cannot be had within its
    /// patience (LockBusyError: the locking program failed, another program
    /// holds the lock file or the kernel lock), which also makes the mailbox
    /// read-only (errorString() and lockError() say why). A file that
    /// can only be read is opened read-only and makes the mailbox read-only.
    /// Starts the unlock timer when the unlock timeout is positive, also
    /// after a failed locking program, but not when NoLock cannot open the
    /// file.
    bool lock();
    /// Releases the lock and closes the file, except that a file that was
    /// not written under the lock stays open, holding no lock, for the next
    /// lock() (which opens the file anew when another program renamed a
    /// file over it meanwhile); load() and the destructor close it. Returns
    /// true when the lock is no longer held, also when it was not held
    /// (then no program runs).
    /// Returns false once for a lost lock (its lock file vanished or is
    /// another program's, LockLostError): it gives up the kernel lock and
    /// its own state, leaves the lock file alone, and the mailbox is then
    /// unlocked. Returns false when releasing our own lock file fails (the
    /// release program fails, the file cannot be removed): the mailbox then
    /// stays locked, with its file closed, and the calls that need the file
    /// fail until a later unlock() succeeds. Also returns false, with the
    /// lock released, when closing the file reports a write error that the
    /// file system kept until then. Does not stop a running unlock timer.
    bool unlock();
    /// Why the last lock() (also the one inside load(), save(), purge() and
    /// the reads) or setLockType() failed, for a caller's message: the
    /// lock's command line and result, the lock file and its age, and
    /// whether a process holds the kernel lock ("held by a running process"
    /// or "no process holds the mailbox; the lock file looks stale"). Empty
    /// after a lock() that succeeded. Kept as the detail behind
    /// LockBusyError and MissingProgramError: errorString() holds it too.
    QString lockError() const;

    /// Binds the mailbox to `fileName` and indexes it, dropping the previous
    /// index and all pending messages. Takes the lock and releases it before
    /// returning, unless `options` holds KeepLock and the load succeeds. A
    /// file that does not exist is created empty (mode 0600, never through a
    /// symbolic link) unless the mailbox is read-only. Anything but a regular
    /// file (a directory, a FIFO, a device, a socket) is refused.
    ///
    /// Remembers the file's identity, size, modification time and status
    /// change time, so that a later purge() can refuse to work on a file
    /// that another program has rewritten meanwhile (also one that put the
    /// modification time back after it wrote).
    ///
    /// Before indexing, finishes a purge of the file that was interrupted,
    /// under the lock (see purgeRecovery()). Looking for its journal costs
    /// one or two stat calls. A purge it cannot finish makes load() return
    /// false with an empty index.
    ///
    /// Returns false while the mailbox is locked (nothing changes), when the
    /// lock cannot be taken or the file is no regular file (the new name
    /// stays bound, the index empty),
    /// when the final unlock() fails, and for a non-empty file without any
    /// separator line (no entries). An empty file loads as true with an
    /// empty index.
    bool load(const QString &fileName, LoadOptions options = {});

    /// Brings the index up to date with the file that load() bound, for a
    /// mailbox that other programs deliver to while it is open.
    ///
    /// When the file is the one indexed (same device and inode), no shorter,
    /// and its last indexed separator line and the last few KiB in front of
    /// the indexed end are unchanged, only the bytes from the last entry's
    /// separator line on are indexed: the cost follows the new bytes and the
    /// last message, not the file. A message caught while it was being
    /// written is indexed as far as it goes; a later refresh() extends it.
    /// Any other change (the file replaced by a rename, cut, rewritten) is
    /// indexed from the start and reported as Rewritten. Either way the
    /// index then equals what load() would build from the file, and the
    /// file's identity, size and time are remembered as load() remembers
    /// them.
    ///
    /// Appended messages not yet saved stay pending, behind the file's new
    /// end: their entries move to where save() would now write them.
    ///
    /// Returns Unchanged without taking the lock when the file's identity,
    /// size, modification time and status change time are those indexed;
    /// otherwise takes the lock and releases it before returning. A lock the
    /// caller holds is shared and stays held; the file it keeps open is the
    /// one examined.
    /// A purge that was interrupted (see purgeRecovery()) is finished or
    /// undone first, as load() does; while it cannot be, nothing is indexed
    /// and refresh() returns Failed.
    ///
    /// Returns Failed, with the index as it was, when no file was loaded,
    /// when the file does not exist (it is not created), when the lock
    /// cannot be taken, when an interrupted purge waits, and when reading
    /// fails; Failed also when the final unlock() fails, with the index
    /// already brought up to date.
    ///
    /// When `firstNewEntry` is not null it receives, for every result but
    /// Failed, the position in entries() of the first entry that the index
    /// did not hold before: for Unchanged the number of the file's entries,
    /// for Rewritten 0.
    RefreshResult refresh(qsizetype *firstNewEntry = nullptr);

    /// Returns what the last load() or refresh() that took the lock found of
    /// an interrupted purge and what it did about it. Kept as the detail
    /// behind RecoveryPendingError and JournalRefusedError, and for the
    /// outcomes that are no failure (InterruptedPurgeFinished,
    /// IncompletePurgeJournalRemoved), which error() does not show.
    PurgeRecovery purgeRecovery() const;
    /// Returns the path of the purge journal the last load() or refresh()
    /// found, empty when it found none.
    QString purgeJournalPath() const;
    /// Returns the path of a purge journal that waits for the mailbox file
    /// `fileName` (an interrupted purge the next load() that may write will
    /// finish), empty when there is none. Looks only (a few stat calls):
    /// takes no lock and changes nothing.
    static QString interruptedPurgeJournal(const QString &fileName);

    /// Returns the index in file order, appended messages last. With
    /// `deletedEntries` not empty, returns the index without the entries
    /// that equal one of them (by offset, see MBoxEntry::operator==()).
    /// Touches no file and takes no lock.
    QList<MBoxEntry> entries(const QList<MBoxEntry> &deletedEntries = {}) const;

    /// Chooses the locking method for the next lock(). Returns false and
    /// keeps the current method while the mailbox is locked, and for
    /// LockfileTool, DotlockTool and DotlockToolPrivileged when `lockfile`
    /// or `mutt_dotlock` is not on the executable search path (lockError()
    /// then names the program). NativeLockFile, KernelLock and NoLock are
    /// accepted whenever the mailbox is not locked.
    bool setLockType(LockType type);
    /// Sets the lock file that NativeLockFile and LockfileTool create and
    /// remove; empty (the default) means the mailbox file name with ".lock"
    /// appended. Takes
    /// effect at the next lock(): a lock already held is released through
    /// the file it was taken with.
    void setLockFile(const QString &lockFile);
    /// Sets how long, in milliseconds, a lock taken by lock() or by
    /// readRawMessage() is kept before the unlock timer releases it, so that
    /// a run of reads shares one lock; 0 or less (the default) disables the
    /// timer. Neither starts nor stops the timer; a running timer goes on
    /// with the new interval. The timer fires only while the owning thread
    /// runs an event loop. It never releases the lock in the middle of
    /// load(), save(), purge() or refresh() (a progress handler may run the
    /// event loop): a timeout that comes due then releases the lock as the
    /// call returns.
    void setUnlockTimeout(int milliseconds);

    /// Called with the bytes done and the bytes in all while a long
    /// operation runs: see setProgressHandler().
    using ProgressHandler = std::function<void(quint64 done, quint64 total)>;
    /// Sets the handler that load(), save() of a copy and purge() (with the
    /// finishing of an interrupted purge) call while they work: in the
    /// calling thread, from inside the call, once as the work starts (with
    /// `done` 0), then at most about ten times a second, with `done` never
    /// going backwards, and once at the end with `done` equal to `total`.
    /// The handler must not call back into this mailbox. An empty handler
    /// (the default) turns reporting off and costs nothing.
    void setProgressHandler(ProgressHandler handler);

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
    /// Sets whether load() believes Content-Length headers; on by default.
    /// When on, a message whose header block holds a Content-Length header
    /// is taken to run for that many bytes behind the empty line ending its
    /// headers, over any separator lines in between, provided the length
    /// ends exactly where a separator line begins (directly or behind one
    /// empty line) or at the end of the file; a length that ends anywhere
    /// else is ignored. This reads mailboxes whose writers leave "From "
    /// lines in bodies unquoted and count the body instead. Reads and
    /// purge() then follow the index: readRawMessage() returns such a
    /// message whole and purge() deletes it whole. On a file without such
    /// headers the index is that of the separator lines alone. Takes effect
    /// at the next load(); the headers are looked at as the scan reads them,
    /// on the scan's threads. Off, the file is cut at every separator line.
    void setHonorContentLength(bool honor);
    /// Returns whether load() believes Content-Length headers.
    bool honorsContentLength() const;

    /// How lines of a message that begin with "From " are kept from passing
    /// for separator lines in the file (see doc/mbox-format.md).
    enum Quoting : int {
        /// Every line that is zero or more '>' and "From " gets one more '>'
        /// when written and loses one when read, so that every message reads
        /// back exactly as it was written. This library writes it by default.
        Mboxrd,
        /// A line that begins with "From " gets a '>' when written, and
        /// nothing is taken away when read: a message reads back as it
        /// stands in the file, ">From " lines included. Python's mailbox,
        /// Thunderbird and many other programs write this; mutt and Dovecot
        /// read every file this way, and write Content-Length headers
        /// besides.
        Mboxo,
    };
    /// Sets the quoting that readRawMessage(), readMessage() and
    /// appendMessage() use from the next call on; Mboxrd by default. Set it
    /// before appending: messages already pending keep the quoting they were
    /// appended with and read back by the setting in force when read.
    /// `mboxtool check` tells which quoting a file was written with.
    void setQuoting(Quoting quoting);
    /// Returns the quoting set by setQuoting().
    Quoting quoting() const;

    /// Sets on how many threads load() and refresh() look for separator
    /// lines in a large file (from 32 MiB on), each scanning its own part;
    /// the index is the same as that of one thread. 1 (or less) scans on the
    /// calling thread only. The default is the number of cores, at most 8.
    /// The progress handler is still called on the calling thread only.
    void setLoadThreads(int threads);
    /// Returns the number of threads set by setLoadThreads().
    int loadThreads() const;

    /// Adds `message` to the pending messages and to the index; nothing is
    /// written until save(). Quotes its "From " lines and builds its
    /// separator line from its From and Date headers. Returns the new entry,
    /// which can be read back at once, or an invalid entry when the message
    /// has no content. Reads `message` during the call only and keeps no
    /// reference to it; `message` must not be null. Takes no lock, does not
    /// look at the read-only flag and never writes the file.
    MBoxEntry appendMessage(const std::shared_ptr<Parvex::Message> &message);
    /// Adds `message` as appendMessage() does, with the envelope a
    /// delivering program recorded for it: its separator line names
    /// `envelopeSender` and `envelopeDate` (written in UTC) instead of what
    /// the From and Date headers say. A sender that is empty or holds a
    /// space or a control byte, and an invalid date, are not used: the
    /// headers give that part as they do for appendMessage().
    MBoxEntry appendMessage(const std::shared_ptr<Parvex::Message> &message,
                            const QByteArray &envelopeSender, const QDateTime &envelopeDate);
    /// Adds the message that `device` holds from its current position to
    /// its end, as appendMessage() does for a message object: CR LF line
    /// ends become LF, "From " lines are quoted and the separator line is
    /// built from the message's header block. The message is read and
    /// quoted a piece at a time and never held whole in memory: beyond a
    /// few MiB the pending messages wait in a file without a name on the
    /// mailbox's file system (or in the temporary directory), which save()
    /// copies into the mailbox. Reads `device` to its end during the call
    /// and keeps no reference to it; a sequential device (a pipe, a socket,
    /// a process) is waited on until it ends. Takes no lock and never
    /// writes the mailbox file.
    ///
    /// Returns the new entry, or an invalid entry, with the pending
    /// messages as they were before the call, and error() set to:
    /// UsageError when `device` is null or not open for reading, or holds
    /// no bytes; TooLargeError when `maxSize` is positive and the message
    /// has more bytes than that (refused before reading when the device
    /// knows its size, otherwise as soon as the limit is passed); IoError
    /// when reading the device fails; NoSpaceError, IoError or
    /// PermissionError when the pending messages cannot be spooled.
    MBoxEntry appendMessage(QIODevice *device);
    /// Adds the message that `device` holds as appendMessage(QIODevice *)
    /// does, with the envelope a delivering program recorded for it, used
    /// as the overload with a message object uses it; when `maxSize` is
    /// positive, a message of more bytes than that is refused
    /// (TooLargeError).
    MBoxEntry appendMessage(QIODevice *device, const QByteArray &envelopeSender,
                            const QDateTime &envelopeDate, qint64 maxSize = 0);

    /// Saves the pending messages.
    ///
    /// With an empty name, or one naming the mailbox's own file, writes them
    /// behind the current end of the file in one write in append mode (so
    /// that writers of other processes never overwrite each other), after
    /// what keeps exactly one empty line between the file's last message and
    /// the first new one, then syncs the file unless syncs are off. Takes the
    /// lock and releases it before returning (also when the caller held it).
    /// Returns true when nothing is pending (without locking) or all of it
    /// was written and synced, and the final unlock() succeeded. Returns
    /// false on a read-only mailbox, when the lock cannot be taken, when the
    /// file is open for reading only, and when a write or the sync fails:
    /// the file is then cut back to its old length and the pending messages
    /// are kept for a later attempt.
    ///
    /// The save is all or nothing. Before the file changes, an intent that
    /// describes the data (where it begins, a checksum of the bytes in front
    /// of it, checksums per block and per message) is made durable in the
    /// mailbox's intent file, `.NAME.append-intent` beside it (kept for the
    /// next save; in `$XDG_STATE_HOME/morvane/append-intents/` when the
    /// directory may not be written or something not ours is at that name),
    /// and cleared once the data is durable: one more data sync per save
    /// with syncs on, none with syncs off. Pending messages of more than a
    /// few MiB (see the streaming appendMessage()) are written in 1 MiB
    /// pieces. When the save is interrupted (a kill, a crash, a power cut)
    /// or cutting back fails (error() is IoError then, and errorString()
    /// says so), the next load(), refresh() or save() that may write finds
    /// the intent and keeps all of the data or removes all of it: cut off
    /// when nothing follows, compacted out by a journaled purge when
    /// another program delivered mail behind it since (that mail is kept
    /// whole). A file that no longer fits the intent (another file, cut, or
    /// other bytes in front of the data) is left alone with a warning. A
    /// read-only load() lists the mailbox without the torn bytes. save()
    /// fails with RecoveryPendingError when an earlier interrupted save
    /// cannot be settled. Where no place may hold an intent, or another
    /// process that takes no mailbox lock keeps it for more than 10 s, the
    /// save goes on without one (a warning says so the first time).
    ///
    /// With another name, writes a copy of the file plus the pending
    /// messages there, with the file's permissions and owner-write added,
    /// without taking the lock and also on a read-only mailbox. The copy is
    /// written without a name, synced, and only then named, so that it
    /// appears complete or not at all; its directory is synced after.
    /// Returns false when the copy cannot be made (a file of that name
    /// already exists, no file is bound) or written; a copy that could not
    /// be completed is removed. The mailbox itself does not change: the pending
    /// messages stay pending. The mailbox's file must be a regular file, and
    /// a copy is never written onto a FIFO, a device, a socket, a directory
    /// or a symbolic link.
    bool save(const QString &fileName = QString());

    /// Returns true while appended messages wait for an in-place save().
    /// After an in-place save() that returned false, false here means the
    /// messages were written (and synced, unless syncs are off) and only
    /// closing the file or releasing the lock failed; locked() then tells
    /// whether the lock is still held. Writing them again would store them
    /// twice.
    bool hasPendingMessages() const;

    /// Returns the message that `entry` names, from the file or from the
    /// pending messages: every line between its separator line and the next
    /// one, without the empty line behind it, with the "From " quoting
    /// undone. A file entry is read by its sizes when its separator line
    /// still stands at its offset and a separator line (or the end of the
    /// file) still follows where they end; otherwise its end is looked for,
    /// and only its offset counts. So an entry kept from before another
    /// program rewrote the file can span a separator line written inside it
    /// since; refresh() brings the index up to date. At offset 0 of the
    /// file, the entry that load() gives separator size 0 for the bytes in
    /// front of the first separator line comes back as stored: every byte up
    /// to the next separator line, nothing dropped or unquoted. A separator
    /// line that is the whole file also gets separator size 0, and reads
    /// back empty, as every message without a body does; only when it holds
    /// a CR other than that of a CR LF at its end (a file of CR-only line
    /// ends, which is one line) does it come back as stored. Returns an
    /// empty QByteArray for a message without a body, and also when the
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
    /// file is open for reading only, when the file is no longer the one
    /// that was indexed (another file under the name, shorter, or, when it
    /// was modified since, a separator line not at its offset or the bytes
    /// in front of the indexed end changed; growth behind that end is
    /// allowed), when the highest byte to be written cannot be written (a
    /// file-size limit), and when an entry does not point at a separator
    /// line in the file (an unsaved appended message included); offset 0 of
    /// a non-empty file is always accepted, so that the bytes in front of the
    /// first separator line are deleted like a message. Syncs the moved
    /// messages before it cuts the file and the cut after, unless syncs are
    /// off. Returns false, with the file and index already changed, when a
    /// move, a sync, cutting the file or the final unlock() fails.
    ///
    /// Appended messages not yet saved stay pending and keep their place
    /// behind the file's messages; messages that another program appended
    /// to the file since it was indexed are kept, though not indexed.
    ///
    /// Before the file changes, a journal describing the whole compaction
    /// is written beside it (`.NAME.purge-journal`, or in
    /// `$XDG_STATE_HOME/morvane/purge-journals/` when the directory may not
    /// be written, or something not ours sits beside it) and made durable;
    /// its progress is recorded as the messages move, and it is removed at
    /// the end. A journal of this file that may be genuine but cannot be
    /// believed (see purgeRecovery()) makes purge() refuse, with
    /// JournalRefusedError or RecoveryPendingError; a full disk makes it
    /// refuse before any change with NoSpaceError naming the room needed. When the purge is
    /// interrupted, by a kill, a crash or a power cut, the next load()
    /// finishes it, so that the file then holds exactly the surviving
    /// messages; one that fails before the journal is complete leaves the
    /// file unchanged. Where a bit of the file is overwritten while the gap
    /// in front of it is small, its old bytes go to the journal first: the
    /// journal needs 64 KiB, 32 bytes per move and the largest stage this
    /// plan needs (at most 64 MiB), which it reserves before the file
    /// changes. With syncs on, every step is
    /// made durable before the next (a few syncs per 64 MiB moved); with
    /// syncs off, only a kill is survived.
    ///
    /// When a write fails after the file began to change, purge() returns
    /// false, clears the index (load() again, which finishes the purge) and
    /// still replaces `movedEntries` with the pairs the finished purge will
    /// have moved.
    bool purge(const QList<MBoxEntry> &deletedEntries,
               QList<std::pair<MBoxEntry, MBoxEntry>> *movedEntries = nullptr);

    /// Which lines separate the messages of the file.
    enum SeparatorRule : int {
        /// A line that begins with "From " and holds a time ("hh:mm") before
        /// its end, as every writer that puts a date on the line makes it.
        Strict,
        /// Also a bare line, "From " and one word without spaces (an address
        /// such as user\@host, a local name, or "-") with nothing behind it
        /// but spaces, as some archivers and converters write them; but
        /// only when the line in front of it is empty or it begins the file.
        /// A body line such as "From me" directly under a line of text stays
        /// in its message; one behind an empty line ends it.
        Loose,
    };
    /// Sets the rule by which load(), refresh(), the reads and purge() find
    /// separator lines from the next call on; Strict by default. Load again
    /// after changing it: the index was cut by the rule in force when it
    /// was built, and purge() checks the lines of the entries to delete by
    /// the rule in force. `mboxtool check` tells when a file would be cut
    /// otherwise under Loose.
    void setSeparatorRule(SeparatorRule rule);
    /// Returns the rule set by setSeparatorRule().
    SeparatorRule separatorRule() const;

private:
    Q_DECLARE_PRIVATE(MBox)
    Q_DISABLE_COPY_MOVE(MBox)
    std::unique_ptr<MBoxPrivate> d_ptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(MBox::LoadOptions)

} // namespace Morvane
