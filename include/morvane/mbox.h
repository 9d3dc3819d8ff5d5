#pragma once

#include <morvane/mbox_export.h>
#include <morvane/mboxentry.h>

#include <parvex/message.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <utility>

namespace Morvane {

class MBoxPrivate;

// One mbox mailbox file: its index, its reads, its appended messages that
// wait in memory until saved, and the lock that keeps other mail programs
// out while it works on the file.
//
// A mailbox belongs to the thread that creates it. Every call that touches
// the file takes the lock first and, unless documented otherwise, releases it
// before returning. No call throws; failures are reported through the result
// and through debug messages on the logging category "org.morvane.mbox".
class MORVANE_MBOX_EXPORT MBox
{
public:
    enum LockType {
        LockfileTool = 0,          // "lockfile -l20 -r5 FILE.lock"; released by removing FILE.lock
        DotlockTool = 1,           // "mutt_dotlock FILE"; released by "mutt_dotlock -u FILE"
        DotlockToolPrivileged = 2, // the same with "-p"
        NoLock = 3,                // no lock: only the file is opened and closed
    };

    MBox();
    // Releases a lock still held; pending appended messages are dropped.
    ~MBox();

    // The file bound by the last load(); empty before it.
    QString fileName() const;
    // True while the mailbox holds its lock (and normally its file open).
    bool locked() const;

    // A read-only mailbox never writes its file. The flag is also set by the
    // library when the file can only be opened for reading or the lock
    // cannot be taken, and stays set until setReadOnly(false).
    void setReadOnly(bool readOnly);
    bool isReadOnly() const;

    // Takes the lock and opens the file. Returns true when the lock is held,
    // also when it already was (then nothing happens). Returns false when no
    // file is bound or the lock or the file cannot be had; a failed locking
    // program makes the mailbox read-only. Starts the unlock timer when the
    // unlock timeout is positive.
    bool lock();
    // Releases the lock and closes the file. Returns true when the lock is no
    // longer held; false when releasing failed (the lock file vanished, the
    // release program failed): the mailbox then stays locked, its file closed.
    bool unlock();

    // Binds the mailbox to `fileName` and indexes it, dropping the previous
    // index and pending messages. Takes the lock and releases it. A file that
    // does not exist is created empty unless the mailbox is read-only.
    // Returns false while locked (nothing changes), when the lock cannot be
    // taken, and for a non-empty file without a separator line.
    bool load(const QString &fileName);

    // The index in file order, appended messages last; with `deletedEntries`
    // the index without the entries that equal one of them. Touches no file.
    QList<MBoxEntry> entries(const QList<MBoxEntry> &deletedEntries = {}) const;

    // Chooses the locking method. Returns false, keeping the current one,
    // while locked or when the locking program is not on the search path.
    bool setLockType(LockType type);
    // The lock file for LockfileTool; empty means the mailbox file name with
    // ".lock" appended. A lock held keeps the file it was taken with.
    void setLockFile(const QString &lockFile);
    // Keeps the lock for `milliseconds` after a read that took it, so that a
    // run of reads shares one lock; 0 or less releases it at once. The timer
    // fires through the owning thread's event loop.
    void setUnlockTimeout(int milliseconds);

    // Adds `message` to the pending messages and to the index; nothing is
    // written until save(). Returns the new entry, or an invalid entry when
    // the message has no content. Reads `message` during the call only;
    // `message` must not be null. Takes no lock.
    MBoxEntry appendMessage(const std::shared_ptr<Parvex::Message> &message);

    // With an empty name, or one naming the mailbox's own file, writes the
    // pending messages behind the end of the file (taking and releasing the
    // lock) and returns true when all of them were written; on failure the
    // file is cut back, the pending messages are kept and false is returned.
    // Refused (false) on a read-only mailbox. With another name, writes a
    // copy of the file plus the pending messages there without taking the
    // lock; refuses an existing file; the mailbox itself does not change.
    bool save(const QString &fileName = QString());

    // The message `entry` names (only its offset counts), with the line
    // quoting undone and the empty line behind it dropped; empty on failure.
    // Takes the lock when not held; with a positive unlock timeout it keeps
    // the lock and restarts the unlock timer, otherwise releases it.
    QByteArray readRawMessage(const MBoxEntry &entry);
    // readRawMessage() parsed; null when that is empty. The caller owns it.
    std::unique_ptr<Parvex::Message> readMessage(const MBoxEntry &entry);
    // The separator line and header lines of the message, up to the first
    // empty line; empty on failure. Releases a lock it took at once.
    QByteArray readMessageHeaders(const MBoxEntry &entry);

    // Deletes the messages named in `deletedEntries` by compacting the file
    // in place, rebuilds the index in file order and, when `movedEntries` is
    // not null, reports every message that moved as (old, new) offsets.
    // Takes the lock and releases it. Returns false without changing
    // anything on a read-only mailbox, when the lock cannot be taken, or when
    // an entry does not point at a separator line. Appended messages not yet
    // saved stay pending and keep their place behind the file's messages.
    bool purge(const QList<MBoxEntry> &deletedEntries,
               QList<std::pair<MBoxEntry, MBoxEntry>> *movedEntries = nullptr);

private:
    Q_DECLARE_PRIVATE(MBox)
    Q_DISABLE_COPY_MOVE(MBox)
    std::unique_ptr<MBoxPrivate> d_ptr;
};

} // namespace Morvane
