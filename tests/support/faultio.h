// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <functional>

// A stand-in for the file system that fails, cuts short or "crashes" at the
// k-th call that changes or syncs something, and that can then play a power
// cut: every file falls back to what it held at its last sync, and every
// directory to the names it had at its last directory sync. Unsynced writes
// can also come back garbled, sector by sector, as a real disk may leave
// them. Reads, identity look-ups and closes pass through uncounted; reads
// can be made to fail on their own (failReadsAfter()).
//
// Built on the real files in a test's temporary directory: the system's
// implementation does the work, this class only keeps the durable state.

#include "fileio.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace TestUtil {

class FaultIo : public Morvane::FileIo
{
public:
    enum class Fault {
        // The call fails with the given error and changes nothing.
        Fail,
        // A write writes half of its bytes and reports that.
        ShortWrite,
        // The process dies: a write writes half of its bytes, nothing else
        // of this call happens, and every later call fails with EIO.
        Crash,
    };
    enum class PowerLoss {
        // Every write reached the disk (a crash of the process alone).
        KeepUnsynced,
        // Nothing since the last sync reached the disk.
        DropUnsynced,
        // Each unsynced sector holds the new bytes, the old ones or junk.
        GarbleUnsynced,
    };

    // A counted call, for tests that need to find a particular one.
    struct Call
    {
        enum Kind { Create, Write, Append, Sync, SyncDirectory, Truncate, Allocate, Other };
        Kind kind = Other;
        quint64 offset = 0;
        qint64 size = 0;
    };

    FaultIo();

    // Arms a fault for the `call`-th counted call from now on (1 for the
    // next one); 0 disarms.
    void setFault(int call, Fault fault, int error = 5 /* EIO */);
    // Makes every close from now on report `error` (0: none), as a file
    // system that reports a failed write only at the close does; the
    // descriptor is closed all the same.
    void setCloseError(int error) { m_closeError = error; }
    // Makes every touch of a lock file fail with `error` (0: none), as a
    // lock file in a directory that does not let us change it would.
    void refuseTouches(int error) { m_touchError = error; }
    // Makes every record lock from now on fail with `error` (0: none), as a
    // file system without record locks (ENOLCK, EOPNOTSUPP) does.
    void refuseLocks(int error) { m_lockError = error; }
    // Runs `action` once, just before the next record lock is tried, as
    // another process that comes in at that moment would.
    void runBeforeNextLock(std::function<void()> action) { m_beforeLock = std::move(action); }
    // Counted calls so far: writes, appends, syncs, truncations, creations,
    // links, renames, removals, permission changes.
    int calls() const { return m_calls; }
    // Every counted call so far; the k-th call is history().at(k - 1).
    const QList<Call> &history() const { return m_history; }
    bool crashed() const { return m_crashed; }
    // How many syncs of file data went through.
    int dataSyncs() const { return m_dataSyncs; }
    // Makes every truncation from now on fail with `error` (0: none), on
    // top of any armed fault: a cut-back that fails after a failed write.
    void failTruncations(int error) { m_truncateError = error; }
    // Makes openTemporary() report EOPNOTSUPP (uncounted), as a file system
    // without unnamed files does.
    void refuseUnnamedFiles(bool refuse) { m_refuseUnnamed = refuse; }
    // Makes every creation of a file or directory at or under `path` fail
    // with `error` (uncounted), as a directory we may not write would; an
    // empty path clears it.
    void refuseCreationUnder(const QString &path, int error);
    // Lets the next `reads` reads of the file `path` through and fails
    // every one after them with `error`, as a disk with a bad sector would;
    // with `error` 0 they find the end of the file instead, as after another
    // program cut it. Other files read on. -1 disarms. Reads stay out of
    // calls(). An unnamed file made in directory D (openTemporary()) goes
    // by D/unnamed here.
    void failReadsAfter(const QString &path, int reads, int error = 5 /* EIO */);

    // Plays a power cut over every file and name this object has seen.
    // Afterwards the object forgets them: what is on disk now counts as
    // durable, and it can serve the recovery run.
    void powerLoss(PowerLoss how, quint32 seed = 1);

    int open(const QString &path, OpenMode mode) override;
    bool close(int fd) override;
    qint64 readAt(int fd, char *data, qint64 size, quint64 offset) override;
    qint64 writeAt(int fd, const char *data, qint64 size, quint64 offset) override;
    qint64 append(int fd, const char *data, qint64 size, quint64 *landedAt) override;
    bool syncData(int fd) override;
    bool syncDirectory(const QString &directory) override;
    bool truncate(int fd, quint64 size) override;
    bool allocate(int fd, quint64 offset, quint64 size) override;
    bool identify(int fd, Morvane::FileIdentity *identity) override;
    bool identifyPath(const QString &path, Morvane::FileIdentity *identity,
                      bool followLinks) override;
    int openTemporary(const QString &directory) override;
    bool linkTemporary(int fd, const QString &path) override;
    bool link(const QString &from, const QString &to) override;
    bool rename(const QString &from, const QString &to) override;
    bool remove(const QString &path) override;
    bool createDirectory(const QString &path) override;
    bool setPermissions(int fd, quint32 mode) override;
    bool tryLock(int fd, RecordLock kind) override;
    bool unlock(int fd) override;
    qint64 lockHolder(int fd, RecordLock kind) override;
    // A lock file's time: neither content nor a name, so not counted.
    bool touch(int fd) override;

private:
    using InodeKey = QPair<quint64, quint64>;
    enum class Outcome { Proceed, Fail, Short };

    // Counts a call and says what the armed fault makes of it.
    Outcome count(Call::Kind kind = Call::Other, quint64 offset = 0, qint64 size = 0);
    // Remembers what `fd`'s file held before this object first changed it.
    void track(int fd);
    // Remembers which file `path` named at the last sync of its directory.
    void trackName(const QString &path);
    std::optional<InodeKey> keyOf(int fd);
    std::optional<InodeKey> keyOfPath(const QString &path);
    QByteArray contentOf(int fd);

    Morvane::FileIo *m_system;
    int m_calls = 0;
    QList<Call> m_history;
    int m_faultAt = 0;
    Fault m_fault = Fault::Fail;
    int m_error = 5;
    bool m_crashed = false;
    int m_closeError = 0;
    int m_touchError = 0;
    int m_lockError = 0;
    bool m_refuseUnnamed = false;
    int m_truncateError = 0;
    std::function<void()> m_beforeLock;
    int m_dataSyncs = 0;
    QString m_readFaultPath;
    int m_readsBeforeFault = -1;
    int m_readError = 5;
    QString m_refusedPath;
    int m_refusedError = 0;
    bool refusesCreation(const QString &path) const;
    // Durable contents by inode, and a path to reach each inode by.
    QHash<InodeKey, QByteArray> m_synced;
    // Durable names: path -> the inode it named at its directory's last
    // sync, or nothing.
    QHash<QString, std::optional<InodeKey>> m_names;
    // Open descriptors by inode, and the path each inode was opened by, to
    // reach the files again at the power cut.
    QHash<int, InodeKey> m_fds;
    // The paths each inode was opened by, to reach files whose names never
    // changed once their descriptors are closed.
    QHash<InodeKey, QString> m_openedAs;
};

} // namespace TestUtil
