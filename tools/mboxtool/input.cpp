// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "input.h"

#include <QFile>

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace MboxTool {

namespace {

QString kindOf(const struct stat &status)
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
    default:
        return QStringLiteral("not a regular file");
    }
}

QString tooLarge(qint64 maxSize)
{
    return QStringLiteral("message larger than %1 bytes (see --max-size), nothing appended")
        .arg(maxSize);
}

// Reads `fd` to its end, failing beyond `maxSize` bytes. The buffer grows
// with what arrives, so that an endless input stops at the limit.
QString readBounded(int fd, qint64 maxSize, qint64 expected, QByteArray *content)
{
    constexpr qint64 firstChunk = 64 * 1024;
    constexpr qint64 largestChunk = 16 * 1024 * 1024;
    QByteArray data;
    data.reserve(qsizetype(qMin(expected, maxSize) + 1));
    qint64 chunk = firstChunk;
    for (;;) {
        const qint64 have = data.size();
        // One byte more than the limit tells a message of exactly maxSize
        // bytes from a larger one.
        const qint64 want = qMin(chunk, maxSize + 1 - have);
        if (want <= 0)
            return tooLarge(maxSize);
        data.resize(qsizetype(have + want));
        const ssize_t got = ::read(fd, data.data() + have, size_t(want));
        if (got < 0 && errno == EINTR) {
            data.resize(qsizetype(have));
            continue;
        }
        if (got < 0)
            return QStringLiteral("cannot be read (%1)").arg(qt_error_string(errno));
        data.resize(qsizetype(have + got));
        if (got == 0)
            break;
        chunk = qMin(chunk * 2, largestChunk);
    }
    *content = std::move(data);
    return {};
}

} // namespace

QString nonRegularKind(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    if (::stat(name.constData(), &status) == 0)
        return kindOf(status);
    struct stat link;
    if (::lstat(name.constData(), &link) == 0 && S_ISLNK(link.st_mode))
        return QStringLiteral("a symbolic link to a missing file");
    return {};
}

OpenedFile openRegularFile(const QString &path)
{
    OpenedFile opened;
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        opened.error = errno;
        opened.kind = nonRegularKind(path);
        return opened;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        opened.error = errno;
    } else if (opened.kind = kindOf(status); opened.kind.isEmpty()) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags != -1)
            (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        opened.fd = fd;
        opened.size = qint64(status.st_size);
        return opened;
    }
    ::close(fd);
    return opened;
}

QString readMessageFile(const QString &path, qint64 maxSize, QByteArray *content, int *error)
{
    int ignored = 0;
    int &failed = error ? *error : ignored;
    failed = 0;
    // Only a failing read sets it: too large is no system error.
    errno = 0;
    if (path == QLatin1String("-")) {
        const QString problem = readBounded(STDIN_FILENO, maxSize, 0, content);
        failed = problem.isEmpty() ? 0 : errno;
        return problem;
    }

    const OpenedFile opened = openRegularFile(path);
    if (!opened.kind.isEmpty())
        return QStringLiteral("is %1, not a message file").arg(opened.kind);
    if (opened.fd < 0) {
        failed = opened.error;
        return QStringLiteral("cannot be read (%1)").arg(qt_error_string(opened.error));
    }
    const QString problem = opened.size > maxSize
                                ? tooLarge(maxSize)
                                : readBounded(opened.fd, maxSize, opened.size, content);
    failed = problem.isEmpty() ? 0 : errno;
    ::close(opened.fd);
    return problem;
}

qint64 parseSize(const QString &text)
{
    QString digits = text;
    int shift = 0;
    if (!digits.isEmpty()) {
        switch (digits.back().toUpper().unicode()) {
        case 'K':
            shift = 10;
            break;
        case 'M':
            shift = 20;
            break;
        case 'G':
            shift = 30;
            break;
        default:
            break;
        }
    }
    if (shift != 0)
        digits.chop(1);
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    // Digits only: no sign, no spaces, no hexadecimal.
    for (const QChar c : std::as_const(digits)) {
        if (!c.isDigit())
            ok = false;
    }
    if (!ok || value <= 0 || value > (std::numeric_limits<qint64>::max() >> (shift + 1)))
        return -1;
    return value << shift;
}

} // namespace MboxTool
