// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "input.h"

#include <parvex/lineends.h>

#include <QFile>

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace MboxTool {

namespace {

// The empty string stands for a regular file, so callers test isEmpty() to accept one; the other
// results are phrases they put into a sentence.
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

} // namespace

QString tooLarge(qint64 maxSize)
{
    return QStringLiteral("message larger than %1 bytes (see --max-size), nothing appended")
        .arg(maxSize);
}

// stat() follows links, so a link is judged by its target. Only when that fails does lstat() tell
// a dangling link from a path that names nothing.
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
        // Saved first, because the system calls in nonRegularKind() may overwrite errno.
        opened.error = errno;
        opened.kind = nonRegularKind(path);
        return opened;
    }
    // Asking the descriptor, not the path, gives the kind and size of the file that was opened,
    // even if the path has been replaced since.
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

QString openMessageFile(const QString &path, qint64 maxSize, MessageSource *source, int *error)
{
    int ignored = 0;
    int &failed = error ? *error : ignored;
    failed = 0;
    auto file = std::make_unique<QFile>();
    if (path == QLatin1String("-")) {
        // Without AutoCloseHandle, standard input stays open when the QFile is destroyed.
        if (!file->open(STDIN_FILENO, QIODevice::ReadOnly)) {
            failed = EIO;
            return QStringLiteral("cannot be read (%1)").arg(file->errorString());
        }
    } else {
        const OpenedFile opened = openRegularFile(path);
        // The kind is tested before the descriptor: a dangling link sets both `kind` and `error`,
        // and is to be reported by its kind with `failed` left at 0.
        if (!opened.kind.isEmpty())
            return QStringLiteral("is %1, not a message file").arg(opened.kind);
        if (opened.fd < 0) {
            failed = opened.error;
            return QStringLiteral("cannot be read (%1)").arg(qt_error_string(opened.error));
        }
        // Measured before a byte is read.
        if (opened.size > maxSize) {
            ::close(opened.fd);
            return tooLarge(maxSize);
        }
        // From here on the QFile owns the descriptor; if open() fails, it must still be closed by
        // hand.
        if (!file->open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(opened.fd);
            return QStringLiteral("cannot be read (%1)").arg(file->errorString());
        }
    }
    // The first line, to see whether it is an envelope line: a longer one
    // is none.
    constexpr qint64 longestEnvelope = 64 * 1024;
    // Peeking consumes nothing, so a first line that is no envelope stays part of the message,
    // even on a pipe that cannot seek back.
    const QByteArray start = file->peek(longestEnvelope);
    const qsizetype lf = start.indexOf('\n');
    source->envelopeSize = 0;
    if (lf >= 0 || start.size() < longestEnvelope) {
        QByteArray line = Parvex::CRLFtoLF(start.first(lf < 0 ? start.size() : lf + 1));
        if (takeEnvelope(&line, &source->envelope)) {
            // Counted in `start`, not in `line`: a 40-byte line ending in CR LF is 39 bytes after
            // the conversion, but 40 must be skipped.
            source->envelopeSize = lf < 0 ? start.size() : lf + 1;
            (void)file->skip(source->envelopeSize);
        }
    }
    // An empty peek means either the end of the input or a failed read; error() tells them apart.
    if (file->peek(1).isEmpty()) {
        if (file->error() != QFileDevice::NoError) {
            failed = EIO;
            return QStringLiteral("cannot be read (%1)").arg(file->errorString());
        }
        return QStringLiteral("empty message, nothing appended");
    }
    source->file = std::move(file);
    return {};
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
    // A lone "K" leaves no digits, so the conversion below fails and the result is -1.
    if (shift != 0)
        digits.chop(1);
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    // Digits only: no sign, no spaces, no hexadecimal.
    for (const QChar c : std::as_const(digits)) {
        if (!c.isDigit())
            ok = false;
    }
    // The extra bit in the shift keeps every result below 2^62. With G the limit is 4294967295, so
    // "4294967296G" gives -1, while "10M" gives 10 << 20 = 10485760.
    if (!ok || value <= 0 || value > (std::numeric_limits<qint64>::max() >> (shift + 1)))
        return -1;
    return value << shift;
}

} // namespace MboxTool
