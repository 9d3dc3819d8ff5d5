// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "indexcache.h"

#include "journaltrust.h"
#include "recordcodec.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

// The layout, little-endian: an 8-byte mark, the format's version, the
// settings, the path, the file's identity, the tail, the entry count and
// three numbers per entry, then the CRC32C of everything in front of it.
// One seal over the whole file is enough: a cache is read whole, and what
// fails is simply not used.

namespace Morvane {

namespace {

constexpr char mark[8] = {'M', 'V', 'X', 'C', 'A', 'C', 'H', 'E'};
constexpr quint32 formatVersion = 1;
constexpr quint32 pathLimit = 64 * 1024;
constexpr quint32 tailLimit = 4096;
constexpr qsizetype entryBytes = 3 * 8;
// Larger than the cache of any mailbox we expect (a 20 GB mailbox of 1 KB
// messages needs about 500 MB); what is larger is not read.
constexpr qint64 cacheLimit = qint64(1) << 30;

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

quint32 IndexCache::settings(int quoting, bool honorContentLength, bool looseSeparators)
{
    return (quint32(quoting) & 0xff) | (honorContentLength ? 0x100u : 0u) |
           (looseSeparators ? 0x200u : 0u);
}

QString IndexCache::directory(QString *why)
{
    const QString cache = QString::fromLocal8Bit(qgetenv("XDG_CACHE_HOME"));
    if (!cache.isEmpty() && QDir::isAbsolutePath(cache))
        return QDir::cleanPath(cache + QStringLiteral("/morvane-mbox"));
    // As for the state directory: another user's HOME (after su without a
    // login) would let that user feed us the index of our own mail.
    const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    if (home.isEmpty() || !QDir::isAbsolutePath(home)) {
        *why = QStringLiteral("neither XDG_CACHE_HOME nor HOME names an absolute directory");
        return QString();
    }
    struct stat st;
    if (::stat(QFile::encodeName(home).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("HOME (%1) is not a directory").arg(home);
        return QString();
    }
    if (st.st_uid != ::geteuid()) {
        *why =
            QStringLiteral("HOME (%1) is owned by %2, not by the running user %3")
                .arg(home, JournalTrust::userName(st.st_uid), JournalTrust::userName(::geteuid()));
        return QString();
    }
    return QDir::cleanPath(home + QStringLiteral("/.cache/morvane-mbox"));
}

QString IndexCache::cachePath(const QString &directory, const QString &canonicalPath)
{
    const QByteArray hash =
        QCryptographicHash::hash(canonicalPath.toUtf8(), QCryptographicHash::Sha256);
    return directory + QLatin1Char('/') + QString::fromLatin1(hash.toHex()) +
           QStringLiteral(".index");
}

QString IndexCache::checkedDirectory(bool create, QString *why)
{
    const QString folder = directory(why);
    if (folder.isEmpty())
        return QString();
    bool exists = false;
    if (!JournalTrust::checkDirectory(folder, &exists, why))
        return QString();
    if (exists)
        return folder;
    if (!create) {
        *why = QStringLiteral("%1 does not exist").arg(folder);
        return QString();
    }
    if (!m_io->createDirectory(folder)) {
        *why = QStringLiteral("%1 cannot be created (%2)").arg(folder, systemReason(errno));
        return QString();
    }
    // What was made, and what someone may have put there meanwhile, is
    // looked at like the rest.
    if (!JournalTrust::checkDirectory(folder, &exists, why))
        return QString();
    if (!exists) {
        *why = QStringLiteral("%1 does not exist").arg(folder);
        return QString();
    }
    return folder;
}

bool IndexCache::read(const QString &canonicalPath, quint32 settings, CachedIndex *index,
                      QString *why)
{
    const QString folder = checkedDirectory(false, why);
    if (folder.isEmpty())
        return false;
    const QString path = cachePath(folder, canonicalPath);
    const int fd = m_io->open(path, FileIo::ReadOnlyNoFollow);
    if (fd < 0) {
        *why = errno == ENOENT
                   ? QStringLiteral("there is none at %1").arg(path)
                   : QStringLiteral("%1 cannot be opened (%2)").arg(path, systemReason(errno));
        return false;
    }
    QByteArray data;
    bool ok = false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *why = QStringLiteral("%1 cannot be examined (%2)").arg(path, systemReason(errno));
    } else if (!S_ISREG(st.st_mode)) {
        *why = QStringLiteral("%1 is not a regular file").arg(path);
    } else if (st.st_uid != ::geteuid()) {
        *why = QStringLiteral("%1 is owned by %2, not by the running user")
                   .arg(path, JournalTrust::userName(st.st_uid));
    } else if (st.st_nlink != 1) {
        *why = QStringLiteral("%1 has %2 links").arg(path).arg(quint64(st.st_nlink));
    } else if ((st.st_mode & 077) != 0) {
        // Written 0600: other bits mean someone else made or changed it.
        *why = QStringLiteral("%1 has mode %2, not 0600")
                   .arg(path)
                   .arg(uint(st.st_mode & 07777), 4, 8, QLatin1Char('0'));
    } else if (st.st_size > cacheLimit) {
        *why = QStringLiteral("%1 is larger than any cache we write").arg(path);
    } else {
        data.resize(qsizetype(st.st_size));
        if (!readAllAt(m_io, fd, data.data(), data.size(), 0))
            *why = QStringLiteral("%1 cannot be read").arg(path);
        else
            ok = true;
    }
    (void)m_io->close(fd);
    if (!ok)
        return false;
    if (!decode(data, index, why)) {
        *why = QStringLiteral("%1 %2").arg(path, *why);
        return false;
    }
    if (index->path != canonicalPath) {
        *why = QStringLiteral("%1 is the cache of %2").arg(path, index->path);
        return false;
    }
    if (index->settings != settings) {
        *why = QStringLiteral("%1 was built with other settings").arg(path);
        return false;
    }
    return true;
}

bool IndexCache::write(const CachedIndex &index, QString *why)
{
    const QString folder = checkedDirectory(true, why);
    if (folder.isEmpty())
        return false;
    const QString path = cachePath(folder, index.path);
    const QString temporary =
        path + QStringLiteral(".new-%1").arg(QRandomGenerator::global()->generate64(), 16, 16,
                                             QLatin1Char('0'));
    const int fd = m_io->open(temporary, FileIo::CreateExclusive);
    if (fd < 0) {
        *why = QStringLiteral("%1 cannot be created (%2)").arg(temporary, systemReason(errno));
        return false;
    }
    const QByteArray data = encode(index);
    // The umask may have taken bits away, never added them; the mode read
    // back is the one checked.
    bool ok =
        m_io->setPermissions(fd, 0600) && writeAllAt(m_io, fd, data.constData(), data.size(), 0);
    const int error = errno;
    ok = m_io->close(fd) && ok;
    // No sync: a cache lost in a crash costs one full read of the mailbox,
    // and a cache torn by one fails its seal.
    if (ok && m_io->rename(temporary, path))
        return true;
    *why = QStringLiteral("%1 cannot be written (%2)").arg(path, systemReason(ok ? errno : error));
    (void)m_io->remove(temporary);
    return false;
}

QByteArray IndexCache::encode(const CachedIndex &index)
{
    RecordWriter writer;
    const QByteArray path = index.path.toUtf8();
    writer.reserve(128 + path.size() + index.tail.size() + index.count() * entryBytes);
    writer.raw(mark, sizeof mark);
    writer.u32(formatVersion);
    writer.u32(index.settings);
    writer.bytes(path);
    writer.u64(index.file.device);
    writer.u64(index.file.inode);
    writer.u64(index.file.size);
    writer.u64(quint64(index.file.modified));
    writer.u64(quint64(index.file.changed));
    writer.bytes(index.tail);
    writer.u64(quint64(index.count()));
    for (qsizetype i = 0; i < index.count(); ++i) {
        const CachedEntry entry = index.at(i);
        writer.u64(entry.offset);
        writer.u64(entry.messageSize);
        writer.u64(entry.separatorSize);
    }
    writer.seal();
    return writer.data();
}

bool IndexCache::decode(const QByteArray &data, CachedIndex *index, QString *why)
{
    if (data.size() < qsizetype(sizeof mark) + 4 ||
        std::memcmp(data.constData(), mark, sizeof mark) != 0) {
        *why = QStringLiteral("is no index cache");
        return false;
    }
    // The seal first: nothing of a damaged cache is looked at.
    const qsizetype sealAt = data.size() - 4;
    if (qFromLittleEndian<quint32>(data.constData() + sealAt) != crc32c(data.constData(), sealAt)) {
        *why = QStringLiteral("is damaged (its checksum fails)");
        return false;
    }
    RecordReader reader(data);
    reader.skip(sizeof mark);
    if (reader.u32() != formatVersion) {
        *why = QStringLiteral("is of another format");
        return false;
    }
    CachedIndex result;
    result.settings = reader.u32();
    result.path = QString::fromUtf8(reader.bytes(pathLimit));
    result.file.device = reader.u64();
    result.file.inode = reader.u64();
    result.file.size = reader.u64();
    result.file.modified = qint64(reader.u64());
    result.file.changed = qint64(reader.u64());
    result.tail = reader.bytes(tailLimit);
    const quint64 count = reader.u64();
    const qsizetype left = sealAt - reader.at();
    if (!reader.ok() || left < 0 || quint64(left) % entryBytes != 0 ||
        quint64(left) / entryBytes != count) {
        *why = QStringLiteral("is not laid out as a cache");
        return false;
    }
    const quint64 size = result.file.size;
    if (result.file.inode == 0 || quint64(result.tail.size()) != qMin<quint64>(tailLimit, size)) {
        *why = QStringLiteral("does not describe a file");
        return false;
    }
    result.packed = data;
    result.packedAt = reader.at();
    result.packedCount = qsizetype(count);
    quint64 previousOffset = 0;
    quint64 previousEnd = 0;
    for (qsizetype i = 0; i < result.packedCount; ++i) {
        const CachedEntry entry = result.at(i);
        // As the index is built: the first entry at 0, each behind the one
        // in front, all inside the indexed bytes, and only the first
        // without a separator line.
        const bool fits = entry.offset < size && entry.messageSize <= size &&
                          entry.separatorSize <= size &&
                          entry.offset + entry.separatorSize + entry.messageSize <= size;
        const bool follows = i == 0 ? entry.offset == 0
                                    : entry.offset > previousOffset && entry.offset >= previousEnd;
        if (!fits || !follows || (entry.separatorSize == 0 && i != 0)) {
            *why = QStringLiteral("holds an entry that cannot be (number %1)").arg(i + 1);
            return false;
        }
        previousOffset = entry.offset;
        previousEnd = entry.offset + entry.separatorSize + entry.messageSize;
    }
    *index = std::move(result);
    return true;
}

} // namespace Morvane
