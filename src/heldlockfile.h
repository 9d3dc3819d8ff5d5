// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "fileio.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Morvane {

// The lock file of a lock the mailbox holds: which file it is, whether it
// still is ours, and its freshness.
//
// Right after the locking program (or the mailbox itself) made it, the lock
// file is pinned (held without being opened, so its inode number cannot pass
// to another file while we hold it) and its identity and modification time
// are noted. It is
// ours as long as its path names that very file with the modification time
// we last set. Another program that takes it for stale removes it and makes
// its own, which then has another inode, or changes it, which changes the
// time.
//
// Programs that break stale lock files go by the modification time
// (lockfile -l20 after 20 s, Dovecot after two minutes). A worker thread
// sets the time anew at an interval well below that, for as long as the
// lock is held, so that this holds whether or not the owning thread runs an
// event loop and however long the mailbox's own work takes. The worker only
// checks the file is still ours and touches it through FileIo; it never
// removes a file and writes no messages, so the owning thread's log stays
// in order. It stops for good when it finds the lock file lost.
class HeldLockFile
{
public:
    explicit HeldLockFile(FileIo *const &io) : m_io(io) {}
    ~HeldLockFile() { release(); }
    Q_DISABLE_COPY_MOVE(HeldLockFile)

    // Pins the lock file at `path` and notes what it is. False, with `found`
    // saying why, when no regular file is there; the path is remembered
    // all the same.
    bool take(const QString &path, QString *found);
    // Sets the time once at once, which tells whether it can be done at all,
    // then starts the worker. False, with the reason in `error`, when the
    // file cannot be touched: then nothing keeps it fresh.
    bool keepFresh(std::chrono::milliseconds interval, QString *error);
    // Whether the lock file is still the one taken; otherwise `found` says
    // what is there instead.
    bool stillOurs(QString *found);
    // Stops the worker and lets go of the file.
    void release();

    QString path() const { return m_path; }
    // What take() found; for the caller to compare before keepFresh().
    const FileIdentity &takenIdentity() const { return m_identity; }

private:
    bool checkLocked(QString *found);
    void refresh(std::chrono::milliseconds interval);

    FileIo *const &m_io;
    QString m_path;
    // m_path as the system takes it, made once: every read under the lock
    // that goes to the file has it looked at.
    QByteArray m_encodedPath;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_worker;
    // All below guarded by m_mutex while the worker runs.
    int m_fd = -1;
    FileIdentity m_identity;
    bool m_stop = false;
    QString m_lost;
};

} // namespace Morvane
