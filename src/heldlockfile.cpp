// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "heldlockfile.h"

#include <QFile>

#include <cerrno>

namespace Morvane {

namespace {

QString errorText()
{
    return qt_error_string(errno);
}

} // namespace

bool HeldLockFile::take(const QString &path, QString *found)
{
    // Any worker of an earlier take() is joined here, so the members below can be set without the
    // mutex.
    release();
    m_path = path;
    m_encodedPath = QFile::encodeName(path);
    m_lost.clear();
    const int fd = m_io->open(path, FileIo::Pin);
    if (fd < 0) {
        *found = errno == ENOENT
                     ? QStringLiteral("no lock file")
                     : QStringLiteral("a lock file that cannot be examined (%1)").arg(errorText());
        return false;
    }
    FileIdentity identity;
    if (!m_io->identify(fd, &identity) || !identity.isRegular()) {
        *found = identity.mode == 0 ? QStringLiteral("a lock file that cannot be examined")
                                    : identity.kindDescription();
        (void)m_io->close(fd);
        return false;
    }
    m_fd = fd;
    m_identity = identity;
    return true;
}

bool HeldLockFile::keepFresh(std::chrono::milliseconds interval, QString *error)
{
    if (m_fd < 0)
        return false;
    FileIdentity touched;
    if (!m_io->touch(m_fd) || !m_io->identify(m_fd, &touched)) {
        *error = errorText();
        return false;
    }
    // The time is read back from the file rather than assumed, because checkLocked() compares it
    // for exact equality.
    m_identity = touched;
    m_stop = false;
    // No worker may be running here, since assigning to a joinable std::thread ends the program;
    // take() leaves none behind.
    m_worker = std::thread([this, interval] { refresh(interval); });
    return true;
}

void HeldLockFile::refresh(std::chrono::milliseconds interval)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // The wait gives up the mutex. The check and touch below run with it held, so stillOurs()
        // cannot see the new time on disk while m_identity still has the old one.
        if (m_wake.wait_for(lock, interval, [this] { return m_stop; }))
            return;
        QString found;
        // Check before touching: a touch would overwrite the time another program set and hide its
        // change.
        if (!checkLocked(&found)) {
            m_lost = found;
            return;
        }
        FileIdentity touched;
        // A failure now, after the first touch worked, is passing (the
        // file system full of inodes, say): try again next time.
        if (m_io->touch(m_fd) && m_io->identify(m_fd, &touched))
            m_identity = touched;
    }
}

bool HeldLockFile::checkLocked(QString *found)
{
    if (m_fd < 0) {
        *found = QStringLiteral("no lock file");
        return false;
    }
    // A loss the worker found is final, even if the path later looks right again.
    if (!m_lost.isEmpty()) {
        *found = m_lost;
        return false;
    }
    FileIdentity now;
    // Looked up by path, because the pinned descriptor would still lead to our file after its
    // removal or replacement.
    if (!m_io->identifyEncodedPath(m_encodedPath, &now, false)) {
        *found = errno == ENOENT
                     ? QStringLiteral("no lock file: it was removed")
                     : QStringLiteral("a lock file that cannot be examined (%1)").arg(errorText());
        return false;
    }
    if (!now.isSameFile(m_identity)) {
        *found = QStringLiteral("another program's lock file (inode %1, ours was %2)")
                     .arg(now.inode)
                     .arg(m_identity.inode);
        return false;
    }
    if (now.modified != m_identity.modified) {
        *found = QStringLiteral("our lock file, changed by another program");
        return false;
    }
    return true;
}

bool HeldLockFile::stillOurs(QString *found)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return checkLocked(found);
}

void HeldLockFile::release()
{
    // A worker that ended by itself after a loss is still joinable and must be joined too.
    if (m_worker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex, so the worker cannot miss it between testing m_stop and going
            // to sleep.
            m_stop = true;
        }
        m_wake.notify_all();
        // The mutex must be free by now: the worker needs it to wake and return, and joining while
        // holding it would deadlock.
        m_worker.join();
    }
    if (m_fd >= 0)
        (void)m_io->close(m_fd);
    m_fd = -1;
    m_identity = FileIdentity();
}

} // namespace Morvane
