// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "fileio.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The one file of the library that speaks to the operating system about
// files. Everything here retries on EINTR and otherwise hands errno back.

namespace Morvane {

namespace {

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

template<typename Call> auto retry(Call call)
{
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

void fill(const struct stat &st, FileIdentity *identity)
{
    identity->device = quint64(st.st_dev);
    identity->inode = quint64(st.st_ino);
    identity->size = st.st_size > 0 ? quint64(st.st_size) : 0;
    identity->modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    identity->changed = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    identity->mode = quint32(st.st_mode);
    identity->links = quint64(st.st_nlink);
}

bool setLock(int fd, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
#if defined(F_OFD_SETLK)
    const int result = retry([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); });
#else
    const int result = retry([&] { return ::fcntl(fd, F_SETLK, &lock); });
#endif
    // A conflicting lock may answer EACCES or EAGAIN; the callers see only
    // the second, which is what tryLock() promises.
    if (result != 0 && errno == EACCES)
        errno = EAGAIN;
    return result == 0;
}

class PosixFileIo final : public FileIo
{
public:
    int open(const QString &path, OpenMode mode) override
    {
        // Non-blocking so that a FIFO or a device cannot hang the open; the
        // flag is cleared again at once, as it means nothing for a file.
        // F_SETFL ignores the access mode and the creation flags, so the
        // flags of the open minus O_NONBLOCK are the status flags wanted,
        // without asking for the current ones first.
        int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        switch (mode) {
        case ReadOnly:
            flags |= O_RDONLY;
            break;
        case ReadWrite:
            flags |= O_RDWR;
            break;
        case CreateExclusive:
            flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
            break;
        case Pin:
            return pin(encoded(path));
        case ReadOnlyNoFollow:
            flags |= O_RDONLY | O_NOFOLLOW;
            break;
        case ReadWriteNoFollow:
            flags |= O_RDWR | O_NOFOLLOW;
            break;
        }
        const QByteArray name = encoded(path);
        const int fd = retry([&] { return ::open(name.constData(), flags, 0600); });
        if (fd < 0)
            return -1;
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }

    bool close(int fd) override
    {
        // POSIX leaves the descriptor's state after EINTR open; on Linux it
        // is closed already, so never retry.
        return ::close(fd) == 0 || errno == EINTR;
    }

    qint64 readAt(int fd, char *data, qint64 size, quint64 offset) override
    {
        return retry([&] { return ::pread(fd, data, size_t(size), off_t(offset)); });
    }

    qint64 writeAt(int fd, const char *data, qint64 size, quint64 offset) override
    {
        return retry([&] { return ::pwrite(fd, data, size_t(size), off_t(offset)); });
    }

    qint64 append(int fd, const char *data, qint64 size, quint64 *landedAt) override
    {
        // O_APPEND only for this write: with it set, Linux would also send
        // the positioned writes of a purge to the end.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_APPEND) < 0)
            return -1;
        qint64 done = 0;
        while (done < size) {
            const ssize_t n = retry([&] { return ::write(fd, data + done, size_t(size - done)); });
            if (n <= 0)
                break;
            if (done == 0) {
                const off_t end = ::lseek(fd, 0, SEEK_CUR);
                *landedAt = end >= n ? quint64(end - n) : 0;
            }
            done += n;
        }
        const int saved = errno;
        (void)::fcntl(fd, F_SETFL, flags);
        errno = saved;
        return done > 0 || size == 0 ? done : -1;
    }

    bool syncData(int fd) override
    {
        return retry([&] { return ::fdatasync(fd); }) == 0;
    }

    void startWriteback(int fd, quint64 offset, quint64 size) override
    {
        // Without waiting: the writing overlaps what the caller does next.
        (void)::sync_file_range(fd, off_t(offset), off_t(size), SYNC_FILE_RANGE_WRITE);
    }

    bool syncDirectory(const QString &directory) override
    {
        const QByteArray name = encoded(directory.isEmpty() ? QStringLiteral(".") : directory);
        const int fd =
            retry([&] { return ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (fd < 0)
            return false;
        const bool ok = retry([&] { return ::fsync(fd); }) == 0;
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return ok;
    }

    bool truncate(int fd, quint64 size) override
    {
        return retry([&] { return ::ftruncate(fd, off_t(size)); }) == 0;
    }

    bool allocate(int fd, quint64 offset, quint64 size) override
    {
        // posix_fallocate returns the error instead of setting errno; where
        // the file system cannot reserve blocks, glibc writes zeros instead.
        int rc = 0;
        do {
            rc = ::posix_fallocate(fd, off_t(offset), off_t(size));
        } while (rc == EINTR);
        errno = rc;
        return rc == 0;
    }

    bool identify(int fd, FileIdentity *identity) override
    {
        struct stat st;
        if (::fstat(fd, &st) != 0)
            return false;
        fill(st, identity);
        return true;
    }

    bool identifyPath(const QString &path, FileIdentity *identity, bool followLinks) override
    {
        return identifyEncodedPath(encoded(path), identity, followLinks);
    }

    bool identifyEncodedPath(const QByteArray &path, FileIdentity *identity,
                             bool followLinks) override
    {
        struct stat st;
        if ((followLinks ? ::stat(path.constData(), &st) : ::lstat(path.constData(), &st)) != 0)
            return false;
        fill(st, identity);
        return true;
    }

    int openTemporary(const QString &directory) override
    {
#if defined(O_TMPFILE)
        const QByteArray name = encoded(directory.isEmpty() ? QStringLiteral(".") : directory);
        return retry(
            [&] { return ::open(name.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
#else
        Q_UNUSED(directory);
        errno = EOPNOTSUPP;
        return -1;
#endif
    }

    bool linkTemporary(int fd, const QString &path) override
    {
        // Through /proc, since AT_EMPTY_PATH needs a privilege.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        const QByteArray name = encoded(path);
        return ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(),
                        AT_SYMLINK_FOLLOW) == 0;
    }

    bool link(const QString &from, const QString &to) override
    {
        return ::link(encoded(from).constData(), encoded(to).constData()) == 0;
    }

    bool rename(const QString &from, const QString &to) override
    {
        return ::rename(encoded(from).constData(), encoded(to).constData()) == 0;
    }

    bool remove(const QString &path) override
    {
        return ::unlink(encoded(path).constData()) == 0;
    }

    bool createDirectory(const QString &path) override
    {
        const QByteArray name = encoded(path);
        if (::mkdir(name.constData(), 0700) == 0 || errno == EEXIST)
            return true;
        if (errno != ENOENT)
            return false;
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0 || !createDirectory(path.left(slash)))
            return false;
        return ::mkdir(name.constData(), 0700) == 0 || errno == EEXIST;
    }

    bool setPermissions(int fd, quint32 mode) override
    {
        return retry([&] { return ::fchmod(fd, mode_t(mode)); }) == 0;
    }

    bool tryLock(int fd, RecordLock kind) override
    {
        return setLock(fd, kind == ExclusiveLock ? F_WRLCK : F_RDLCK);
    }

    bool unlock(int fd) override
    {
        return setLock(fd, F_UNLCK);
    }

    qint64 lockHolder(int fd, RecordLock kind) override
    {
        struct flock lock = {};
        lock.l_type = kind == ExclusiveLock ? F_WRLCK : F_RDLCK;
        lock.l_whence = SEEK_SET;
        // A classic query names the holder's process; open-file-description
        // queries answer -1 for it.
        if (retry([&] { return ::fcntl(fd, F_GETLK, &lock); }) != 0)
            return LockQueryFailed;
        if (lock.l_type == F_UNLCK)
            return NoLockHolder;
        return lock.l_pid > 0 ? qint64(lock.l_pid) : UnknownLockHolder;
    }

    void willNeed(int fd, quint64 offset, quint64 size) override
    {
        (void)::posix_fadvise(fd, off_t(offset), off_t(size), POSIX_FADV_WILLNEED);
    }

    bool touch(int fd) override
    {
        const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
#if defined(O_PATH) && defined(AT_EMPTY_PATH)
        // A pinned descriptor takes no futimens(); newer kernels accept it
        // with an empty path, older ones through its /proc name, which
        // resolves to the very inode and not to whatever now has its name.
        if (::utimensat(fd, "", now, AT_EMPTY_PATH) == 0)
            return true;
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        return ::utimensat(AT_FDCWD, self.constData(), now, 0) == 0;
#else
        return ::futimens(fd, now) == 0;
#endif
    }

private:
    static int pin(const QByteArray &name)
    {
#if defined(O_PATH)
        // O_PATH needs no permission on the file itself: mutt_dotlock makes
        // its lock files mode 0000.
        return retry([&] { return ::open(name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
#else
        return retry([&] {
            return ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        });
#endif
    }
};

} // namespace

bool FileIdentity::isRegular() const
{
    return S_ISREG(mode);
}

QString FileIdentity::kindDescription() const
{
    if (S_ISREG(mode))
        return QString();
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    return QStringLiteral("not a regular file");
}

FileIo::~FileIo() = default;

void FileIo::willNeed(int, quint64, quint64) {}

bool FileIo::identifyEncodedPath(const QByteArray &path, FileIdentity *identity, bool followLinks)
{
    return identifyPath(QFile::decodeName(path), identity, followLinks);
}

FileIo *FileIo::system()
{
    static PosixFileIo io;
    return &io;
}

namespace {

// Goes on after short transfers; a transfer of nothing counts as a failure
// (EIO), so that a caller never loops on a file that will not move.
template<typename Byte, typename Transfer>
bool transferAll(Byte *data, qint64 size, quint64 offset, Transfer transfer)
{
    while (size > 0) {
        const qint64 n = transfer(data, size, offset);
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= n;
        offset += quint64(n);
    }
    return true;
}

} // namespace

bool writeAllAt(FileIo *io, int fd, const char *data, qint64 size, quint64 offset)
{
    return transferAll(data, size, offset, [&](const char *p, qint64 n, quint64 at) {
        return io->writeAt(fd, p, n, at);
    });
}

bool readAllAt(FileIo *io, int fd, char *data, qint64 size, quint64 offset)
{
    return transferAll(data, size, offset,
                       [&](char *p, qint64 n, quint64 at) { return io->readAt(fd, p, n, at); });
}

} // namespace Morvane
