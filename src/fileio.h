// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QString>
#include <QtGlobal>

// Every access of the library to a file's bytes, and every change to the
// file system, goes through FileIo: one small interface with one POSIX
// implementation, so that the order of writes, syncs and renames is visible
// in one place, and so that tests can stand in for the system to fail, cut
// short or "crash" at any call and drop what was written since the last
// sync. Only the naming of paths goes around it: QFileInfo's absolute and
// canonical paths and its existence test, to name a lock file, a journal or
// an intent beside the mailbox and to tell whether a copy's name is the
// mailbox's own. They look at names and metadata, read no file's bytes and
// change nothing, so there is no write to fail or crash there.
//
// The calls mirror the system calls they wrap: a file is an int descriptor,
// failures return -1 or false and leave the reason in errno.

namespace Morvane {

// What the library needs to know about a file to recognise it again later.
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    quint64 size = 0;
    // Modification time in nanoseconds since the epoch.
    qint64 modified = 0;
    // Status change time, likewise. Some mail programs put the modification
    // time back after they rewrote a file; nobody can put this one back.
    qint64 changed = 0;
    // The type and permission bits, as st_mode.
    quint32 mode = 0;
    // How many names the file has, as st_nlink.
    quint64 links = 0;

    bool isRegular() const;
    // A description of a file that is not a regular file ("a directory",
    // "a FIFO", ...), for messages; empty for a regular file.
    QString kindDescription() const;
    bool isSameFile(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode;
    }
    // Whether this is `earlier`'s file, not written since (nor given other
    // permissions, owners or links, which change the status time too).
    bool isUnchangedSince(const FileIdentity &earlier) const
    {
        return isSameFile(earlier) && size == earlier.size && modified == earlier.modified &&
               changed == earlier.changed;
    }
};

class FileIo
{
public:
    enum OpenMode {
        ReadOnly,
        ReadWrite,
        // Creates a new file, mode 0600, refusing an existing name and a
        // symbolic link in its place.
        CreateExclusive,
        // Holds on to a file without opening it for reading or writing (a
        // symbolic link itself, never its target), for identify() and
        // touch(): a file held so keeps its inode number while it is held,
        // even once unlinked, so the number cannot name another file.
        Pin,
        // As ReadOnly and ReadWrite, but failing (ELOOP) on a symbolic link
        // instead of following it: for files whose owner is to be judged.
        ReadOnlyNoFollow,
        ReadWriteNoFollow,
    };
    enum RecordLock { SharedLock, ExclusiveLock };

    virtual ~FileIo();

    // The system's implementation, shared by every mailbox.
    static FileIo *system();

    // Opens without blocking on a FIFO or a device and never becomes the
    // controlling terminal; the caller checks what it opened with
    // identify(). Returns the descriptor or -1.
    virtual int open(const QString &path, OpenMode mode) = 0;
    virtual bool close(int fd) = 0;
    // Read or write at an offset, retrying on EINTR; may transfer fewer
    // bytes than asked. Returns the count or -1.
    virtual qint64 readAt(int fd, char *data, qint64 size, quint64 offset) = 0;
    virtual qint64 writeAt(int fd, const char *data, qint64 size, quint64 offset) = 0;
    // Writes at the end of the file as the kernel sees it at that moment,
    // so that writers of other processes never overwrite each other. Sets
    // `landedAt` to where the first byte went. Returns the count written
    // (all of it unless the write failed part way) or -1.
    virtual qint64 append(int fd, const char *data, qint64 size, quint64 *landedAt) = 0;
    // Makes the file's data (and its size) durable.
    virtual bool syncData(int fd) = 0;
    // A hint, promising nothing: starts writing [offset, offset + size) of
    // the file to its device, so that a later syncData() has less to wait
    // for. Does nothing unless an implementation says otherwise.
    virtual void startWriteback(int fd, quint64 offset, quint64 size)
    {
        Q_UNUSED(fd);
        Q_UNUSED(offset);
        Q_UNUSED(size);
    }
    // Makes the creation, removal or renaming of entries in `directory`
    // durable.
    virtual bool syncDirectory(const QString &directory) = 0;
    virtual bool truncate(int fd, quint64 size) = 0;
    // Reserves the blocks of [offset, offset + size) so that later writes
    // there cannot fail for want of space; extends the file as needed.
    virtual bool allocate(int fd, quint64 offset, quint64 size) = 0;
    virtual bool identify(int fd, FileIdentity *identity) = 0;
    // Follows symbolic links unless `followLinks` is false.
    virtual bool identifyPath(const QString &path, FileIdentity *identity, bool followLinks) = 0;
    // The same for a path already in the file system's encoding
    // (QFile::encodeName()), for a path looked at again and again. By
    // default it decodes the path and asks identifyPath().
    virtual bool identifyEncodedPath(const QByteArray &path, FileIdentity *identity,
                                     bool followLinks);
    // Opens an unnamed file in `directory` that linkTemporary() gives a name
    // once complete; -1 where the file system has no unnamed files.
    virtual int openTemporary(const QString &directory) = 0;
    // Names the unnamed file `fd`; fails when `path` exists.
    virtual bool linkTemporary(int fd, const QString &path) = 0;
    // Gives `from` a second name; fails when `to` exists.
    virtual bool link(const QString &from, const QString &to) = 0;
    virtual bool rename(const QString &from, const QString &to) = 0;
    virtual bool remove(const QString &path) = 0;
    // Creates the directory `path`, mode 0700, with any missing parents;
    // true when it exists afterwards.
    virtual bool createDirectory(const QString &path) = 0;
    virtual bool setPermissions(int fd, quint32 mode) = 0;
    // A POSIX record lock over the whole file that belongs to the open file
    // description, so that closing another descriptor of the same file
    // does not drop it. tryLock() never waits: false with EAGAIN when
    // another process holds a conflicting lock.
    virtual bool tryLock(int fd, RecordLock kind) = 0;
    virtual bool unlock(int fd) = 0;
    // lockHolder() results besides a process id.
    static constexpr qint64 NoLockHolder = 0;
    static constexpr qint64 LockQueryFailed = -1;
    // Some process holds a conflicting lock, but the system does not say
    // which: open-file-description locks have no owning process.
    static constexpr qint64 UnknownLockHolder = -2;
    // The process holding a lock that conflicts with `kind` (on another
    // open file description), or one of the three values above.
    virtual qint64 lockHolder(int fd, RecordLock kind) = 0;
    // Sets the access and modification times of the file `fd` refers to
    // (also a pinned one) to now.
    virtual bool touch(int fd) = 0;
    // Tells the system that [offset, offset + size) of `fd` will be read
    // soon, so that scattered reads from a cold disk are waited for
    // together rather than one after the other. Only advice: it reads and
    // changes nothing, and may do nothing (as it does by default).
    virtual void willNeed(int fd, quint64 offset, quint64 size);
};

// Writes all of `size` bytes at `offset`, going on after short writes.
// False on the first failure.
[[nodiscard]] bool writeAllAt(FileIo *io, int fd, const char *data, qint64 size, quint64 offset);
// Reads exactly `size` bytes at `offset`; false on failure or when the file
// ends first.
[[nodiscard]] bool readAllAt(FileIo *io, int fd, char *data, qint64 size, quint64 offset);

} // namespace Morvane
