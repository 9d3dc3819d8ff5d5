#include "filekind.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace Morvane {

namespace {

int openNonBlocking(const QByteArray &path, int flags, mode_t mode)
{
    // O_NONBLOCK keeps a FIFO without a writer, or a device, from blocking
    // the open; O_NOCTTY keeps a terminal from becoming ours.
    for (;;) {
        const int fd = ::open(path.constData(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

} // namespace

QString describeNonRegular(const struct stat &status)
{
    switch (status.st_mode & S_IFMT) {
    case S_IFREG:
        return {};
    case S_IFIFO:
        return QStringLiteral("a FIFO");
    case S_IFDIR:
        return QStringLiteral("a directory");
    case S_IFCHR:
        return QStringLiteral("a character device");
    case S_IFBLK:
        return QStringLiteral("a block device");
    case S_IFSOCK:
        return QStringLiteral("a socket");
    case S_IFLNK:
        return QStringLiteral("a symbolic link");
    default:
        return QStringLiteral("not a regular file");
    }
}

int openRegularFile(const QByteArray &path, int flags, mode_t mode, QString *kind)
{
    int fd = -1;
    if (flags & O_CREAT) {
        // Open what exists, else create it exclusively; a file that appears
        // between the two opens is opened on the second round.
        for (int round = 0; round < 2 && fd < 0; ++round) {
            fd = openNonBlocking(path, flags & ~(O_CREAT | O_EXCL), 0);
            if (fd >= 0 || errno != ENOENT)
                break;
            fd = openNonBlocking(path, flags | O_EXCL, mode);
            if (fd >= 0 || errno != EEXIST)
                break;
            // A dangling symbolic link; the check below names it.
            struct stat link;
            if (::lstat(path.constData(), &link) == 0 && S_ISLNK(link.st_mode) &&
                ::access(path.constData(), F_OK) != 0)
                break;
        }
    } else {
        fd = openNonBlocking(path, flags, mode);
    }
    if (fd < 0) {
        // A directory opened for writing or a socket fails here; say what
        // it is all the same, keeping the open's error.
        const int error = errno;
        struct stat status;
        if (::stat(path.constData(), &status) == 0)
            *kind = describeNonRegular(status);
        else if (::lstat(path.constData(), &status) == 0 && S_ISLNK(status.st_mode))
            *kind = QStringLiteral("a symbolic link to a missing file");
        errno = error;
        return -1;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    *kind = describeNonRegular(status);
    if (!kind->isEmpty()) {
        ::close(fd);
        return -1;
    }
    const int statusFlags = ::fcntl(fd, F_GETFL);
    if (statusFlags == -1 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) == -1) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace Morvane
