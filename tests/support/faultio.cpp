// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "faultio.h"

#include <utility>

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>

using Morvane::FileIdentity;
using Morvane::FileIo;

namespace TestUtil {

namespace {

// The unit in which a disk writes: a torn write is torn at these bounds.
constexpr qsizetype sectorSize = 512;

// Every path used as a key or compared goes through here, so that "a/./b" and "a/b" count as one
// name. The path is cleaned as text, so it need not exist.
QString normalised(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString directoryOf(const QString &path)
{
    return QFileInfo(normalised(path)).absolutePath();
}

} // namespace

FaultIo::FaultIo() : m_system(FileIo::system()) {}

void FaultIo::setFault(int call, Fault fault, int error)
{
    // The target is an absolute call number: after 7 counted calls, setFault(1, ...) stores 8,
    // which count() reaches on the next call. 0 can mean "disarmed" because count() increments
    // before it compares.
    m_faultAt = call > 0 ? m_calls + call : 0;
    m_fault = fault;
    m_error = error;
}

// The changing calls ask here before they touch the real file system, and go ahead as asked only
// on Proceed. After a crash nothing is counted any more, so m_calls and m_history end with the
// call that crashed.
FaultIo::Outcome FaultIo::count(Call::Kind kind, quint64 offset, qint64 size)
{
    if (m_crashed) {
        errno = EIO;
        return Outcome::Fail;
    }
    ++m_calls;
    m_history.append({kind, offset, size});
    // Compared for equality, so an armed fault strikes one call and the calls after it proceed,
    // unless that fault was a crash.
    if (m_faultAt == 0 || m_calls != m_faultAt)
        return Outcome::Proceed;
    switch (m_fault) {
    case Fault::Fail:
        errno = m_error;
        return Outcome::Fail;
    case Fault::ShortWrite:
        // Calls other than writes take a short write as a failure.
        errno = EIO;
        return Outcome::Short;
    case Fault::Crash:
        m_crashed = true;
        errno = EIO;
        // Short rather than Fail, so that writeAt() and append() still put down half of the bytes
        // before they report the crash.
        return Outcome::Short;
    }
    return Outcome::Proceed;
}

// Asks m_system directly, not the override identify(), which fails after a crash; powerLoss()
// needs keys just then.
std::optional<FaultIo::InodeKey> FaultIo::keyOf(int fd)
{
    FileIdentity identity;
    if (!m_system->identify(fd, &identity))
        return std::nullopt;
    return InodeKey(identity.device, identity.inode);
}

std::optional<FaultIo::InodeKey> FaultIo::keyOfPath(const QString &path)
{
    FileIdentity identity;
    // Links are not followed: a symbolic link is tracked as the name it is, not as the file it
    // points to.
    if (!m_system->identifyPath(path, &identity, false))
        return std::nullopt;
    return InodeKey(identity.device, identity.inode);
}

// Reads past the armed read faults and the crash flag, so taking a snapshot never uses up a read
// that failReadsAfter() lets through. A file that cannot be read yields an empty array, the same
// as an empty file.
QByteArray FaultIo::contentOf(int fd)
{
    FileIdentity identity;
    if (!m_system->identify(fd, &identity))
        return {};
    QByteArray bytes(qsizetype(identity.size), Qt::Uninitialized);
    if (!Morvane::readAllAt(m_system, fd, bytes.data(), bytes.size(), 0))
        return {};
    return bytes;
}

// Must run before the change it guards, since the first snapshot of an inode is taken as its
// durable content. Later calls leave that snapshot alone; only a successful syncData() replaces
// it.
void FaultIo::track(int fd)
{
    const auto key = keyOf(fd);
    if (!key)
        return;
    m_fds.insert(fd, *key);
    if (!m_synced.contains(*key))
        m_synced.insert(*key, contentOf(fd));
}

// Must run before the name changes. Only the first call for a path records anything; after that
// syncDirectory() alone updates the entry. A path that names nothing is stored with an empty
// value, which tells powerLoss() to remove whatever appears there.
void FaultIo::trackName(const QString &path)
{
    const QString name = normalised(path);
    if (m_names.contains(name))
        return;
    const auto key = keyOfPath(name);
    m_names.insert(name, key);
    // The file it names may be gone by the power cut; keep what it held.
    if (key && !m_synced.contains(*key)) {
        const int fd = m_system->open(name, ReadOnly);
        if (fd >= 0) {
            m_synced.insert(*key, contentOf(fd));
            (void)m_system->close(fd);
        }
    }
}

void FaultIo::refuseCreationUnder(const QString &path, int error)
{
    m_refusedPath = path.isEmpty() ? QString() : normalised(path);
    m_refusedError = error;
}

bool FaultIo::refusesCreation(const QString &path) const
{
    if (m_refusedPath.isEmpty())
        return false;
    const QString name = normalised(path);
    // The slash keeps siblings out: refusing "/t/a" covers "/t/a" and "/t/a/b", but not "/t/ab".
    return name == m_refusedPath || name.startsWith(m_refusedPath + QLatin1Char('/'));
}

int FaultIo::open(const QString &path, OpenMode mode)
{
    // Opening an existing file is not counted and takes no snapshot; track() does that at the
    // first change. The inode and path are noted so that readAt() and powerLoss() can find the
    // file.
    if (mode != CreateExclusive) {
        if (m_crashed) {
            errno = EIO;
            return -1;
        }
        const int fd = m_system->open(path, mode);
        if (fd >= 0) {
            if (const auto key = keyOf(fd)) {
                m_fds.insert(fd, *key);
                m_openedAs.insert(*key, normalised(path));
            }
        }
        return fd;
    }
    if (refusesCreation(path)) {
        errno = m_refusedError;
        return -1;
    }
    // Recorded while the file does not exist yet, so without a later syncDirectory() a power cut
    // removes it.
    trackName(path);
    if (count(Call::Create) != Outcome::Proceed)
        return -1;
    const int fd = m_system->open(path, mode);
    if (fd >= 0) {
        // Makes the empty new file its own durable content: if its directory is synced but its
        // data is not, DropUnsynced leaves the name with no bytes.
        track(fd);
        if (const auto key = keyOf(fd))
            m_openedAs.insert(*key, normalised(path));
    }
    return fd;
}

bool FaultIo::close(int fd)
{
    // A dead process's descriptors are closed too.
    m_fds.remove(fd);
    const bool closed = m_system->close(fd);
    // The real close has already happened, so the caller must not close this descriptor again when
    // it sees the error.
    if (closed && m_closeError != 0) {
        errno = m_closeError;
        return false;
    }
    return closed;
}

qint64 FaultIo::readAt(int fd, char *data, qint64 size, quint64 offset)
{
    if (m_crashed) {
        errno = EIO;
        return -1;
    }
    // The match goes by inode, so it holds for any known descriptor of the file. With 2 reads
    // allowed, the counter goes 2, 1, 0 and then stays at 0, so the third read and all later ones
    // fail.
    if (m_readsBeforeFault >= 0 && m_fds.contains(fd) &&
        m_openedAs.value(m_fds.value(fd)) == m_readFaultPath) {
        if (m_readsBeforeFault == 0) {
            if (m_readError == 0)
                return 0;
            errno = m_readError;
            return -1;
        }
        --m_readsBeforeFault;
    }
    return m_system->readAt(fd, data, size, offset);
}

void FaultIo::failReadsAfter(const QString &path, int reads, int error)
{
    m_readFaultPath = normalised(path);
    m_readsBeforeFault = reads;
    m_readError = error;
}

qint64 FaultIo::writeAt(int fd, const char *data, qint64 size, quint64 offset)
{
    track(fd);
    switch (count(Call::Write, offset, size)) {
    case Outcome::Proceed:
        return m_system->writeAt(fd, data, size, offset);
    case Outcome::Fail:
        return -1;
    case Outcome::Short: {
        // Of 1000 bytes 500 land, of a single byte none. After a crash those bytes are in the file
        // although the caller is told -1, and errno is set again because the real write may have
        // changed it.
        const qint64 written = m_system->writeAt(fd, data, size / 2, offset);
        if (m_crashed) {
            errno = EIO;
            return -1;
        }
        return written;
    }
    }
    return -1;
}

qint64 FaultIo::append(int fd, const char *data, qint64 size, quint64 *landedAt)
{
    track(fd);
    // The offset is logged as 0, since where an append lands is known only once it is done.
    switch (count(Call::Append, 0, size)) {
    case Outcome::Proceed:
        return m_system->append(fd, data, size, landedAt);
    case Outcome::Fail:
        return -1;
    case Outcome::Short: {
        const qint64 written = m_system->append(fd, data, size / 2, landedAt);
        if (m_crashed) {
            errno = EIO;
            return -1;
        }
        return written;
    }
    }
    return -1;
}

bool FaultIo::syncData(int fd)
{
    track(fd);
    if (count(Call::Sync) != Outcome::Proceed)
        return false;
    if (!m_system->syncData(fd))
        return false;
    ++m_dataSyncs;
    // Only now does the current content become what a power cut falls back to; a sync that failed
    // leaves the older snapshot in force.
    if (const auto key = keyOf(fd))
        m_synced.insert(*key, contentOf(fd));
    return true;
}

bool FaultIo::syncDirectory(const QString &directory)
{
    if (count(Call::SyncDirectory) != Outcome::Proceed)
        return false;
    if (!m_system->syncDirectory(directory))
        return false;
    const QString dir = normalised(directory);
    for (auto it = m_names.begin(); it != m_names.end(); ++it) {
        // Only names directly in this directory become durable: syncing "/t" settles "/t/a" but
        // not "/t/s/a". A name that is gone by now is stored as absent, so its removal is durable
        // too.
        if (directoryOf(it.key()) == dir)
            it.value() = keyOfPath(it.key());
    }
    return true;
}

bool FaultIo::truncate(int fd, quint64 size)
{
    track(fd);
    // The new length goes into the offset field of the logged call, and its size stays 0.
    if (count(Call::Truncate, size) != Outcome::Proceed)
        return false;
    // Tested after count(), so a refused truncation still has its number in the history, and an
    // armed fault's errno wins over this one.
    if (m_truncateError) {
        errno = m_truncateError;
        return false;
    }
    return m_system->truncate(fd, size);
}

bool FaultIo::allocate(int fd, quint64 offset, quint64 size)
{
    track(fd);
    if (count(Call::Allocate, offset, qint64(size)) != Outcome::Proceed)
        return false;
    return m_system->allocate(fd, offset, size);
}

bool FaultIo::identify(int fd, FileIdentity *identity)
{
    if (m_crashed) {
        errno = EIO;
        return false;
    }
    return m_system->identify(fd, identity);
}

bool FaultIo::identifyPath(const QString &path, FileIdentity *identity, bool followLinks)
{
    if (m_crashed) {
        errno = EIO;
        return false;
    }
    return m_system->identifyPath(path, identity, followLinks);
}

int FaultIo::openTemporary(const QString &directory)
{
    if (m_refuseUnnamed) {
        errno = EOPNOTSUPP;
        return -1;
    }
    // An unnamed file has no path to test, so a made-up one in the directory stands for it. It
    // matches when the directory itself or a parent of it is refused.
    if (refusesCreation(directory + QStringLiteral("/unnamed"))) {
        errno = m_refusedError;
        return -1;
    }
    if (count(Call::Create) != Outcome::Proceed)
        return -1;
    const int fd = m_system->openTemporary(directory);
    if (fd >= 0) {
        track(fd);
        // Gives failReadsAfter() a path to match. powerLoss() checks the inode behind a path
        // before using it, so the made-up name alone does not lead it to a file.
        if (const auto key = keyOf(fd))
            m_openedAs.insert(*key, normalised(directory + QStringLiteral("/unnamed")));
    }
    return fd;
}

bool FaultIo::linkTemporary(int fd, const QString &path)
{
    trackName(path);
    if (count() != Outcome::Proceed)
        return false;
    return m_system->linkTemporary(fd, path);
}

bool FaultIo::link(const QString &from, const QString &to)
{
    // Only the new name is recorded, as linking leaves `from` as it was.
    trackName(to);
    if (count() != Outcome::Proceed)
        return false;
    return m_system->link(from, to);
}

bool FaultIo::rename(const QString &from, const QString &to)
{
    // Both names change. If "b" replaces "a" and the directory is not synced, a power cut brings
    // back "a" with its old durable bytes and "b" with its own.
    trackName(from);
    trackName(to);
    if (count() != Outcome::Proceed)
        return false;
    return m_system->rename(from, to);
}

bool FaultIo::remove(const QString &path)
{
    trackName(path);
    if (count() != Outcome::Proceed)
        return false;
    return m_system->remove(path);
}

bool FaultIo::createDirectory(const QString &path)
{
    if (refusesCreation(path)) {
        errno = m_refusedError;
        return false;
    }
    // The directory's name is not tracked, so powerLoss() does not take it away again.
    if (count() != Outcome::Proceed)
        return false;
    return m_system->createDirectory(path);
}

bool FaultIo::setPermissions(int fd, quint32 mode)
{
    if (count() != Outcome::Proceed)
        return false;
    return m_system->setPermissions(fd, mode);
}

bool FaultIo::tryLock(int fd, RecordLock kind)
{
    // The action is moved out before it runs, so it may itself lock through this object without
    // being started a second time.
    if (m_beforeLock)
        std::exchange(m_beforeLock, {})();
    if (m_lockError != 0) {
        errno = m_lockError;
        return false;
    }
    return m_system->tryLock(fd, kind);
}

bool FaultIo::unlock(int fd)
{
    return m_system->unlock(fd);
}

qint64 FaultIo::lockHolder(int fd, RecordLock kind)
{
    return m_system->lockHolder(fd, kind);
}

bool FaultIo::touch(int fd)
{
    if (m_crashed || m_touchError != 0) {
        errno = m_crashed ? EIO : m_touchError;
        return false;
    }
    return m_system->touch(fd);
}

// Works through m_system throughout, so neither the crash flag nor an armed fault gets in the way.
// Names are put right before contents, because the second pass finds files by the names then in
// place.
void FaultIo::powerLoss(PowerLoss how, quint32 seed)
{
    QRandomGenerator random(seed);
    const auto writeWhole = [&](const QString &path, const QByteArray &bytes, bool create) {
        const int fd = m_system->open(path, create ? CreateExclusive : ReadWrite);
        if (fd < 0)
            return;
        (void)m_system->truncate(fd, 0);
        (void)Morvane::writeAllAt(m_system, fd, bytes.constData(), bytes.size(), 0);
        (void)m_system->close(fd);
    };

    if (how != PowerLoss::KeepUnsynced) {
        // Names first: what was created since its directory's last sync is
        // gone, what was removed or replaced is back with its durable bytes.
        QSet<InodeKey> restored;
        for (auto it = m_names.cbegin(); it != m_names.cend(); ++it) {
            const auto now = keyOfPath(it.key());
            // Equal means the same inode, or absent both then and now.
            if (now == it.value())
                continue;
            if (now)
                (void)m_system->remove(it.key());
            if (it.value()) {
                writeWhole(it.key(), m_synced.value(*it.value()), true);
                // The durable bytes are already back in a newly made file, so the second pass must
                // not treat the old inode again.
                restored.insert(*it.value());
            }
        }
        // Then contents: each file still reachable falls back to its last
        // sync, or comes back torn.
        for (auto it = m_synced.cbegin(); it != m_synced.cend(); ++it) {
            if (restored.contains(it.key()))
                continue;
            QString path;
            for (auto name = m_names.cbegin(); name != m_names.cend() && path.isEmpty(); ++name) {
                // A tracked name may meanwhile stand for another file, so it counts only if it
                // leads to this inode now.
                if (keyOfPath(name.key()) == it.key())
                    path = name.key();
            }
            int fd = -1;
            for (auto open = m_fds.cbegin(); open != m_fds.cend() && fd < 0; ++open) {
                if (open.value() == it.key())
                    fd = open.key();
            }
            if (path.isEmpty()) {
                const QString opened = m_openedAs.value(it.key());
                if (!opened.isEmpty() && keyOfPath(opened) == it.key())
                    path = opened;
            }
            // Neither a name nor an open descriptor leads to the file any more, so there is
            // nothing to put back.
            if (path.isEmpty() && fd < 0)
                continue;
            const int handle = fd >= 0 ? fd : m_system->open(path, ReadWrite);
            if (handle < 0)
                continue;
            const QByteArray now = contentOf(handle);
            const QByteArray &durable = it.value();
            QByteArray result = durable;
            if (how == PowerLoss::GarbleUnsynced) {
                // The file keeps its new length or falls to the shorter of the two: 1500 bytes now
                // and 1000 durable give 1500 or 1000. It never exceeds the present length, so
                // `now` can fill every sector.
                const qsizetype length =
                    random.bounded(2) ? now.size() : qMin(now.size(), durable.size());
                result = durable.left(length);
                // Bytes added here have no set value yet. A sector reaching past the durable end
                // always compares as different below, and each of the three cases then fills that
                // part.
                result.resize(length);
                for (qsizetype at = 0; at < length; at += sectorSize) {
                    const qsizetype n = qMin(sectorSize, length - at);
                    if (now.mid(at, n) == durable.mid(at, n))
                        continue;
                    switch (random.bounded(3)) {
                    case 0: // the old bytes, where there were any
                        // With 1000 durable bytes, the sector from 512 to 1024 is not wholly
                        // covered, so all of it takes the new bytes.
                        if (at + n > durable.size())
                            result.replace(at, n, now.mid(at, n));
                        else
                            result.replace(at, n, durable.mid(at, n));
                        break;
                    case 1: // the new bytes
                        result.replace(at, n, now.mid(at, n));
                        break;
                    default: // junk where the write went; the rest of the sector stays
                        for (qsizetype i = at; i < at + n; ++i) {
                            if (i >= durable.size() || i >= now.size() || now[i] != durable[i])
                                result[i] = char(random.bounded(256));
                        }
                        break;
                    }
                }
            }
            (void)m_system->truncate(handle, 0);
            (void)Morvane::writeAllAt(m_system, handle, result.constData(), result.size(), 0);
            // A descriptor found in m_fds belongs to the code under test and stays open; only one
            // opened here is closed.
            if (handle != fd)
                (void)m_system->close(handle);
        }
    }
    // The call count, the history and the standing errors, such as that of setCloseError(), stay;
    // a later setFault() counts on from the present m_calls.
    m_synced.clear();
    m_names.clear();
    m_openedAs.clear();
    m_crashed = false;
    m_faultAt = 0;
}

} // namespace TestUtil
