// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "appendintent.h"

#include "crc32c.h"
#include "mboxlog.h"
#include "recordcodec.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QtEndian>

#include <cerrno>

namespace Morvane {

namespace {

constexpr char magic[8] = {'M', 'B', 'X', 'A', 'P', 'N', 'D', '1'};
constexpr quint32 formatVersion = 1;
// The smallest slot, and what a new intent file reserves: a save of a few
// hundred messages fits.
constexpr quint64 smallestSlot = 64 * 1024;
// The largest slot looked for when the first copy is damaged.
constexpr quint64 largestSlot = quint64(1) << 36;
constexpr qsizetype fixedSize = 8 + 4 + 4 + 8 * 6 + 4 * 4 + 8 + 8;
constexpr qsizetype messageRecordSize = 8 + 8 + 4 + 4 + 4;
// How long a save waits for another one to release the intent.
constexpr int busyPatienceMs = 10000;
// At most this many block checksums: larger saves get larger blocks.
constexpr quint64 mostBlocks = 8192;

QByteArray serialise(const IntentRecord &record)
{
    RecordWriter out;
    out.reserve(fixedSize + record.blocks.size() * 4 + record.messages.size() * messageRecordSize +
                4);
    out.raw(magic, sizeof magic);
    out.u32(formatVersion);
    out.u32(0);
    out.u64(record.generation);
    out.u64(record.slotSize);
    out.u64(record.inode);
    out.u64(record.start);
    out.u64(record.length);
    out.u64(0);
    out.u32(record.leadSize);
    out.u32(record.beforeSize);
    out.u32(record.beforeCheck);
    out.u32(record.blockSize);
    out.u64(quint64(record.blocks.size()));
    out.u64(quint64(record.messages.size()));
    for (const quint32 block : record.blocks)
        out.u32(block);
    for (const IntentMessage &message : record.messages) {
        out.u64(message.offset);
        out.u64(message.size);
        out.u32(message.separatorSize);
        out.u32(message.separatorCheck);
        out.u32(message.check);
    }
    out.seal();
    return out.data();
}

bool isPowerOfTwo(quint64 value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

} // namespace

AppendIntent::AppendIntent(FileIo *io, bool sync) : m_io(io), m_sync(sync) {}

AppendIntent::~AppendIntent()
{
    close();
}

QString AppendIntent::pathBeside(const QString &mailbox)
{
    const QFileInfo info(mailbox);
    return info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".append-intent");
}

QString AppendIntent::pathInStateDirectory(const QString &mailbox, quint64 inode)
{
    QString why;
    const QString base = JournalTrust::stateDirectory(&why);
    if (base.isEmpty())
        return QString();
    const QByteArray absolute = QFile::encodeName(QFileInfo(mailbox).absoluteFilePath());
    return base + QStringLiteral("/morvane/append-intents/%1-%2.intent")
                      .arg(inode)
                      .arg(crc32c(absolute.constData(), absolute.size()), 8, 16, QLatin1Char('0'));
}

quint32 AppendIntent::blockSizeFor(quint64 length)
{
    quint64 size = 4096;
    while (length / size >= mostBlocks)
        size *= 2;
    return quint32(size);
}

std::optional<IntentRecord> AppendIntent::readCopy(quint64 offset)
{
    QByteArray head(fixedSize, Qt::Uninitialized);
    if (!readAllAt(m_io, m_fd, head.data(), head.size(), offset) ||
        !head.startsWith(QByteArrayView(magic, sizeof magic)))
        return std::nullopt;
    RecordReader fixed(head);
    (void)fixed.u64();
    const quint32 version = fixed.u32();
    (void)fixed.u32();
    IntentRecord record;
    record.generation = fixed.u64();
    record.slotSize = fixed.u64();
    record.inode = fixed.u64();
    record.start = fixed.u64();
    record.length = fixed.u64();
    (void)fixed.u64();
    record.leadSize = fixed.u32();
    record.beforeSize = fixed.u32();
    record.beforeCheck = fixed.u32();
    record.blockSize = fixed.u32();
    const quint64 blockCount = fixed.u64();
    const quint64 messageCount = fixed.u64();
    if (version != formatVersion || !isPowerOfTwo(record.slotSize) ||
        record.slotSize > largestSlot || record.blockSize == 0 ||
        blockCount > record.slotSize / 4 || messageCount > record.slotSize / messageRecordSize)
        return std::nullopt;
    const quint64 total =
        quint64(fixedSize) + blockCount * 4 + messageCount * messageRecordSize + 4;
    if (total > record.slotSize)
        return std::nullopt;
    QByteArray all(qsizetype(total), Qt::Uninitialized);
    if (!readAllAt(m_io, m_fd, all.data(), all.size(), offset))
        return std::nullopt;
    if (qFromLittleEndian<quint32>(all.constData() + all.size() - 4) !=
        crc32c(all.constData(), all.size() - 4))
        return std::nullopt;
    RecordReader reader(all);
    for (int i = 0; i < fixedSize / 4; ++i)
        (void)reader.u32();
    record.blocks.reserve(qsizetype(blockCount));
    for (quint64 i = 0; i < blockCount; ++i)
        record.blocks.append(reader.u32());
    record.messages.reserve(qsizetype(messageCount));
    for (quint64 i = 0; i < messageCount; ++i) {
        IntentMessage message;
        message.offset = reader.u64();
        message.size = reader.u64();
        message.separatorSize = reader.u32();
        message.separatorCheck = reader.u32();
        message.check = reader.u32();
        record.messages.append(message);
    }
    const quint64 expectedBlocks = (record.length + record.blockSize - 1) / record.blockSize;
    if (!reader.ok() || blockCount != expectedBlocks || record.leadSize > 2 ||
        record.beforeSize > 4096 || record.beforeSize > record.start)
        return std::nullopt;
    return record;
}

AppendIntent::Found AppendIntent::open(const QString &path, const MailboxWriters &writers,
                                       bool writable, IntentRecord *record, QString *why)
{
    close();
    m_path = path;
    FileIdentity named;
    if (!m_io->identifyPath(path, &named, false))
        return errno == ENOENT || errno == ENOTDIR ? Found::Absent : Found::Unreadable;
    // The name must not be a link, and the file opened must be the one the
    // name holds (a link put in its place between the look and the open is
    // caught by the inode).
    if (!named.isRegular()) {
        *why = QStringLiteral("it is %1").arg(named.kindDescription());
        return Found::Untrusted;
    }
    const int fd = m_io->open(path, writable ? FileIo::ReadWrite : FileIo::ReadOnly);
    if (fd < 0)
        return errno == ENOENT ? Found::Absent : Found::Unreadable;
    m_fd = fd;
    FileIdentity opened;
    if (!m_io->identify(fd, &opened) || opened.inode != named.inode ||
        opened.device != named.device) {
        *why = QStringLiteral("it was replaced while it was opened");
        close();
        return Found::Untrusted;
    }
    const JournalTrust::Result trust = JournalTrust::examineOpened(fd, writers);
    if (trust.verdict != JournalTrust::Trusted) {
        *why = trust.reason;
        close();
        return trust.verdict == JournalTrust::Unreadable ? Found::Unreadable : Found::Untrusted;
    }
    // A save holds its intent locked from before the mailbox changes until
    // it is cleared: one that runs must not be taken for interrupted.
    if (!m_io->tryLock(fd, writable ? FileIo::ExclusiveLock : FileIo::SharedLock)) {
        const bool busy = errno == EAGAIN;
        close();
        return busy ? Found::Busy : Found::Unreadable;
    }
    std::optional<IntentRecord> best = readCopy(0);
    if (!best) {
        // The first copy is damaged: the second sits at its slot size.
        for (quint64 slot = smallestSlot; slot <= largestSlot && slot < opened.size; slot *= 2) {
            const std::optional<IntentRecord> copy = readCopy(slot);
            if (copy && copy->slotSize == slot && (!best || copy->generation > best->generation))
                best = copy;
        }
    } else if (const std::optional<IntentRecord> second = readCopy(best->slotSize);
               second && second->generation > best->generation) {
        best = second;
    }
    if (best) {
        m_generation = best->generation;
        m_slotSize = best->slotSize;
        *record = *best;
        return Found::Pending;
    }
    // No copy passes. Cleared magics at both places, or a file never
    // written: absent. Otherwise a record torn while it was written.
    char first[8] = {};
    const bool blank =
        !readAllAt(m_io, fd, first, 8, 0) || QByteArrayView(first, 8) != QByteArrayView(magic, 8);
    return blank ? Found::Absent : Found::Damaged;
}

bool AppendIntent::openForSave(const QString &path, const MailboxWriters &writers,
                               bool createDirectory, bool overwrite, bool *untrusted)
{
    *untrusted = false;
    IntentRecord ignored;
    QString why;
    // Another save holds it (writers that take no mailbox lock): wait for
    // it to end, as its write and sync take a moment at most.
    QDeadlineTimer patience(busyPatienceMs);
    Found found = open(path, writers, true, &ignored, &why);
    while (found == Found::Busy && !patience.hasExpired()) {
        QThread::msleep(2);
        found = open(path, writers, true, &ignored, &why);
    }
    switch (found) {
    case Found::Absent:
        if (m_fd >= 0)
            return true;
        break;
    case Found::Pending:
        // A record that the load could not settle (it no longer fits the
        // file) stays for whoever looks into it, unless no other place is
        // left: a save is never stopped by it.
        if (overwrite)
            return true;
        close();
        errno = EEXIST;
        return false;
    case Found::Damaged:
        return true;
    case Found::Untrusted:
        *untrusted = true;
        errno = EPERM;
        return false;
    case Found::Busy:
        errno = EAGAIN;
        return false;
    case Found::Unreadable:
        return false;
    }
    // A new intent file: reserved, and its name made durable once, so that
    // later saves need neither.
    if (createDirectory && !m_io->createDirectory(QFileInfo(path).absolutePath()))
        return false;
    const int fd = m_io->open(path, FileIo::CreateExclusive);
    if (fd < 0)
        return false;
    m_fd = fd;
    m_path = path;
    // The record's own sync makes the file's blocks durable; its name needs
    // the directory's, once.
    if (!m_io->tryLock(fd, FileIo::ExclusiveLock) || !m_io->allocate(fd, 0, 2 * smallestSlot) ||
        (m_sync && !m_io->syncDirectory(QFileInfo(path).absolutePath()))) {
        const int saved = errno;
        close();
        (void)m_io->remove(path);
        errno = saved;
        return false;
    }
    return true;
}

bool AppendIntent::write(IntentRecord *record)
{
    // Later than any record the file held, also across a clock set back.
    record->generation =
        qMax<quint64>(m_generation + 1, quint64(QDateTime::currentMSecsSinceEpoch()) * 1000);
    quint64 slot = smallestSlot;
    const quint64 needed = quint64(fixedSize) + quint64(record->blocks.size()) * 4 +
                           quint64(record->messages.size()) * messageRecordSize + 4;
    while (slot < needed)
        slot *= 2;
    if (slot > largestSlot) {
        errno = EFBIG;
        return false;
    }
    record->slotSize = slot;
    const QByteArray bytes = serialise(*record);
    if (!writeAllAt(m_io, m_fd, bytes.constData(), bytes.size(), 0) ||
        !writeAllAt(m_io, m_fd, bytes.constData(), bytes.size(), slot))
        return false;
    if (m_sync && !m_io->syncData(m_fd))
        return false;
    m_generation = record->generation;
    m_slotSize = slot;
    return true;
}

bool AppendIntent::clear()
{
    const char zeros[8] = {};
    bool ok = writeAllAt(m_io, m_fd, zeros, 8, 0);
    if (m_slotSize != 0)
        ok = writeAllAt(m_io, m_fd, zeros, 8, m_slotSize) && ok;
    return ok;
}

void AppendIntent::close()
{
    if (m_fd >= 0)
        (void)m_io->close(m_fd);
    m_fd = -1;
}

} // namespace Morvane
