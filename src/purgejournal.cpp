#include "purgejournal.h"

#include "crc32c.h"
#include "mboxlog.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtEndian>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace Morvane {

namespace {

constexpr char magic[8] = {'M', 'B', 'X', 'P', 'J', '0', '0', '1'};
constexpr quint32 formatVersion = 1;
// Each record has sectors of its own, up to 4 KiB ones, so that a power
// cut while one is written garbles no other; header and slots have room
// for the carried bytes of a sector (below 4 KiB).
constexpr quint64 headerOffset = 0;
constexpr quint64 slotOffsets[2] = {8192, 16384};
constexpr quint64 stageDescriptorOffset = 24576;
constexpr quint64 planOffset = 28672;
constexpr quint64 largestSector = 4096;
constexpr qsizetype headerFixedSize = 8 + 4 + 4 + 12 * 8 + 4 + 4 + 4;
constexpr qsizetype slotFixedSize = 4 * 8 + 4 + 4 + 4;
constexpr qsizetype stageDescriptorSize = 6 * 8 + 4 + 4;
constexpr qsizetype moveRecordSize = 16;
// Stage areas start on a page of their own, so that writing one never
// rewrites a sector of the records.
constexpr quint64 pageSize = 4096;

class Writer
{
public:
    void u32(quint32 value)
    {
        char bytes[4];
        qToLittleEndian(value, bytes);
        m_data.append(bytes, 4);
    }
    void u64(quint64 value)
    {
        char bytes[8];
        qToLittleEndian(value, bytes);
        m_data.append(bytes, 8);
    }
    void raw(const char *data, qsizetype size) { m_data.append(data, size); }
    void bytes(const QByteArray &data)
    {
        u32(quint32(data.size()));
        m_data.append(data);
    }
    // Appends the checksum of everything so far.
    void seal() { u32(crc32c(m_data.constData(), m_data.size())); }
    const QByteArray &data() const { return m_data; }

private:
    QByteArray m_data;
};

class Reader
{
public:
    explicit Reader(const QByteArray &data) : m_data(data) {}
    quint32 u32()
    {
        if (m_at + 4 > m_data.size())
            return m_at = m_data.size() + 1, 0;
        const quint32 value = qFromLittleEndian<quint32>(m_data.constData() + m_at);
        m_at += 4;
        return value;
    }
    quint64 u64()
    {
        if (m_at + 8 > m_data.size())
            return m_at = m_data.size() + 1, 0;
        const quint64 value = qFromLittleEndian<quint64>(m_data.constData() + m_at);
        m_at += 8;
        return value;
    }
    void skip(qsizetype size) { m_at += size; }
    QByteArray bytes(quint32 limit)
    {
        const quint32 size = u32();
        if (!ok() || size > limit || m_at + qsizetype(size) > m_data.size())
            return m_at = m_data.size() + 1, QByteArray();
        const QByteArray result = m_data.mid(m_at, size);
        m_at += size;
        return result;
    }
    // Whether the checksum that follows matches everything before it.
    bool sealed()
    {
        const qsizetype covered = m_at;
        const quint32 stored = u32();
        return ok() && stored == crc32c(m_data.constData(), covered);
    }
    bool ok() const { return m_at <= m_data.size(); }

private:
    const QByteArray &m_data;
    qsizetype m_at = 0;
};

quint64 roundUp(quint64 value)
{
    return (value + pageSize - 1) / pageSize * pageSize;
}

QString directoryOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

QByteArray planBytes(const QList<PurgeMove> &moves)
{
    Writer writer;
    for (const PurgeMove &move : moves) {
        writer.u64(move.from);
        writer.u64(move.size);
    }
    return writer.data();
}

} // namespace

PurgeJournal::PurgeJournal(FileIo *io, bool sync) : m_io(io), m_sync(sync) {}

PurgeJournal::~PurgeJournal()
{
    close();
}

QString PurgeJournal::pathBeside(const QString &mailbox)
{
    const QFileInfo info(mailbox);
    return info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".purge-journal");
}

QString PurgeJournal::stateDirectory(QString *why)
{
    const QString base = JournalTrust::stateDirectory(why);
    return base.isEmpty() ? base : base + QStringLiteral("/morvane/purge-journals");
}

QString PurgeJournal::newPathInStateDirectory(const QString &directory, quint64 inode)
{
    return directory + QStringLiteral("/%1-%2.journal")
                           .arg(inode)
                           .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
}

QStringList PurgeJournal::pathsInStateDirectory(const FileIdentity &mailbox, QString *why)
{
    const QString directory = stateDirectory(why);
    if (directory.isEmpty())
        return {};
    bool exists = false;
    if (!JournalTrust::checkDirectory(directory, &exists, why) || !exists)
        return {};
    const QDir dir(directory);
    QStringList paths;
    const QStringList names = dir.entryList(
        {QStringLiteral("%1-*.journal").arg(mailbox.inode)},
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names)
        paths.append(dir.filePath(name));
    // Named after the device too by the first journal format.
    const QString legacy =
        dir.filePath(QStringLiteral("%1-%2.journal").arg(mailbox.device).arg(mailbox.inode));
    if (!paths.contains(legacy) && QFileInfo::exists(legacy))
        paths.append(legacy);
    return paths;
}

bool PurgeJournal::isPermissionError(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

bool PurgeJournal::create(const QString &path, const JournalHeader &header, bool createDirectory)
{
    close();
    m_header = header;
    m_header.salt = QRandomGenerator::system()->generate64();
    const QByteArray plan = planBytes(m_header.moves);
    m_stageOffset = roundUp(planOffset + quint64(plan.size()));

    Writer writer;
    writer.raw(magic, sizeof magic);
    writer.u32(formatVersion);
    writer.u32(m_sync ? 1 : 0);
    writer.u64(m_header.salt);
    writer.u64(m_header.device);
    writer.u64(m_header.inode);
    writer.u64(m_header.originalSize);
    writer.u64(m_header.newSize);
    writer.u64(destinationBegin(m_header.moves));
    writer.u64(m_header.limits.maxLength);
    writer.u64(m_header.limits.minUnstaged);
    writer.u64(quint64(m_header.moves.size()));
    writer.u64(m_stageOffset);
    writer.u64(m_header.stageCapacity);
    writer.u64(m_header.limits.sector);
    writer.u32(crc32c(plan.constData(), plan.size()));
    writer.bytes(m_header.headCarry);
    writer.seal();

    if (createDirectory && !m_io->createDirectory(directoryOf(path)))
        return false;
    const int fd = m_io->open(path, FileIo::CreateExclusive);
    if (fd < 0)
        return false;
    m_fd = fd;
    m_path = path;
    const auto undo = [&] {
        const int saved = errno;
        (void)m_io->close(m_fd);
        m_fd = -1;
        (void)m_io->remove(m_path);
        errno = saved;
        return false;
    };
    if (!m_io->tryLock(fd, FileIo::ExclusiveLock))
        return undo();
    // Between its creation and the lock, another process's load() may have
    // found the empty journal, taken it for one never completed and removed
    // it: a purge must not go on with a journal that nobody would find.
    FileIdentity created;
    FileIdentity named;
    if (!m_io->identify(fd, &created) || !m_io->identifyPath(path, &named, false) ||
        named.device != created.device || named.inode != created.inode) {
        qCDebug(mailboxLog) << "Purge journal" << path
                            << "was removed by another process as it was created";
        (void)m_io->close(m_fd);
        m_fd = -1;
        errno = EEXIST;
        return false;
    }
    // The stage area is reserved now, so that a full disk stops the purge
    // before the mailbox changes rather than in the middle.
    const quint64 end = m_stageOffset + m_header.stageCapacity;
    if (!m_io->allocate(fd, 0, end) ||
        !writeAllAt(m_io, fd, plan.constData(), plan.size(), planOffset) ||
        !writeAllAt(m_io, fd, writer.data().constData(), writer.data().size(), headerOffset) ||
        !sync())
        return undo();
    if (m_sync && !m_io->syncDirectory(directoryOf(path)))
        return undo();
    return true;
}

PurgeJournal::OpenResult PurgeJournal::open(const QString &path, bool writable,
                                            const MailboxWriters &writers,
                                            JournalTrust::Result *trust)
{
    close();
    m_path = path;
    JournalTrust::Result verdict = JournalTrust::examine(path, writers, writable);
    if (verdict.fd >= 0) {
        // Checked; opened again through the seam, and checked again.
        ::close(verdict.fd);
        verdict.fd = -1;
        const int fd =
            m_io->open(path, writable ? FileIo::ReadWriteNoFollow : FileIo::ReadOnlyNoFollow);
        if (fd < 0) {
            verdict.verdict = errno == ENOENT ? JournalTrust::Absent : JournalTrust::Unreadable;
            verdict.reason = QStringLiteral("cannot be opened (%1)")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno)));
        } else {
            m_fd = fd;
            verdict = JournalTrust::examineOpened(fd, writers);
        }
    }
    if (trust)
        *trust = verdict;
    switch (verdict.verdict) {
    case JournalTrust::Absent:
        return OpenResult::Absent;
    case JournalTrust::Foreign:
        return OpenResult::Foreign;
    case JournalTrust::Suspect:
        return OpenResult::Suspect;
    case JournalTrust::Unreadable:
        return OpenResult::Unreadable;
    case JournalTrust::Trusted:
        break;
    }
    const int fd = m_fd;
    if (!m_io->tryLock(fd, writable ? FileIo::ExclusiveLock : FileIo::SharedLock))
        return errno == EAGAIN || errno == EACCES ? OpenResult::Busy : OpenResult::Unreadable;

    FileIdentity identity;
    if (!m_io->identify(fd, &identity))
        return OpenResult::Unreadable;
    const qsizetype headerSize = headerFixedSize + qsizetype(largestSector);
    QByteArray bytes(headerSize, Qt::Uninitialized);
    if (identity.size < planOffset)
        return OpenResult::Incomplete;
    if (!readAllAt(m_io, fd, bytes.data(), headerSize, headerOffset))
        return OpenResult::Unreadable;
    if (!bytes.startsWith(QByteArray::fromRawData(magic, sizeof magic)))
        return OpenResult::Incomplete;
    Reader reader(bytes);
    reader.skip(sizeof magic);
    const quint32 version = reader.u32();
    (void)reader.u32();
    JournalHeader header;
    header.salt = reader.u64();
    header.device = reader.u64();
    header.inode = reader.u64();
    header.originalSize = reader.u64();
    header.newSize = reader.u64();
    const quint64 firstDestination = reader.u64();
    header.limits.maxLength = reader.u64();
    header.limits.minUnstaged = reader.u64();
    const quint64 moveCount = reader.u64();
    m_stageOffset = reader.u64();
    header.stageCapacity = reader.u64();
    header.limits.sector = reader.u64();
    const quint32 planCrc = reader.u32();
    header.headCarry = reader.bytes(quint32(largestSector));
    if (!reader.sealed() || version != formatVersion || header.limits.sector > largestSector ||
        quint64(header.headCarry.size()) >= qMax<quint64>(header.limits.sector, 1))
        return OpenResult::Incomplete;

    // A header that passes its checksum was written by us; the plan must
    // still fit in the file and describe moves down into one piece.
    const quint64 planSize = moveCount * moveRecordSize;
    if (moveCount == 0 || moveCount > (identity.size - planOffset) / moveRecordSize ||
        planOffset + planSize > identity.size)
        return OpenResult::Incomplete;
    QByteArray plan(qsizetype(planSize), Qt::Uninitialized);
    if (!readAllAt(m_io, fd, plan.data(), plan.size(), planOffset))
        return OpenResult::Unreadable;
    if (crc32c(plan.constData(), plan.size()) != planCrc)
        return OpenResult::Incomplete;
    Reader planReader(plan);
    quint64 to = firstDestination;
    header.moves.reserve(qsizetype(moveCount));
    for (quint64 i = 0; i < moveCount; ++i) {
        PurgeMove move;
        move.from = planReader.u64();
        move.size = planReader.u64();
        move.to = to;
        if (move.from <= move.to || move.size == 0 || move.from + move.size > header.originalSize)
            return OpenResult::Incomplete;
        to += move.size;
        header.moves.append(move);
    }
    if (to != header.newSize)
        return OpenResult::Incomplete;
    m_header = std::move(header);
    return OpenResult::Valid;
}

std::optional<JournalCommit> PurgeJournal::lastCommit()
{
    std::optional<JournalCommit> best;
    for (const quint64 offset : slotOffsets) {
        QByteArray bytes(slotFixedSize + qsizetype(largestSector), Qt::Uninitialized);
        if (!readAllAt(m_io, m_fd, bytes.data(), bytes.size(), offset))
            continue;
        Reader reader(bytes);
        const quint64 salt = reader.u64();
        JournalCommit commit;
        commit.epoch = reader.u64();
        commit.begin = reader.u64();
        commit.done = reader.u64();
        commit.check = reader.u32();
        commit.carry = reader.bytes(quint32(largestSector));
        if (!reader.sealed() || salt != m_header.salt)
            continue;
        if (!best || commit.epoch > best->epoch)
            best = commit;
    }
    return best;
}

bool PurgeJournal::commit(const JournalCommit &commit)
{
    Writer writer;
    writer.u64(m_header.salt);
    writer.u64(commit.epoch);
    writer.u64(commit.begin);
    writer.u64(commit.done);
    writer.u32(commit.check);
    writer.bytes(commit.carry);
    writer.seal();
    return writeAllAt(m_io, m_fd, writer.data().constData(), writer.data().size(),
                      slotOffsets[commit.epoch % 2]) &&
           sync();
}

std::optional<JournalStage> PurgeJournal::stagedEpoch()
{
    QByteArray bytes(stageDescriptorSize, Qt::Uninitialized);
    if (!readAllAt(m_io, m_fd, bytes.data(), stageDescriptorSize, stageDescriptorOffset))
        return std::nullopt;
    Reader reader(bytes);
    const quint64 salt = reader.u64();
    JournalStage stage;
    stage.epoch = reader.u64();
    stage.range.begin = reader.u64();
    stage.range.end = reader.u64();
    stage.range.stageFrom = reader.u64();
    stage.range.stageSize = reader.u64();
    if (!reader.sealed() || salt != m_header.salt || stage.range.stageSize > m_header.stageCapacity)
        return std::nullopt;
    return stage;
}

bool PurgeJournal::writeStage(const char *data, qint64 size, quint64 at)
{
    return writeAllAt(m_io, m_fd, data, size, m_stageOffset + at);
}

bool PurgeJournal::readStage(char *data, qint64 size, quint64 at)
{
    return readAllAt(m_io, m_fd, data, size, m_stageOffset + at);
}

bool PurgeJournal::describeStage(const JournalStage &stage)
{
    Writer writer;
    writer.u64(m_header.salt);
    writer.u64(stage.epoch);
    writer.u64(stage.range.begin);
    writer.u64(stage.range.end);
    writer.u64(stage.range.stageFrom);
    writer.u64(stage.range.stageSize);
    writer.seal();
    writer.u32(0);
    return writeAllAt(m_io, m_fd, writer.data().constData(), stageDescriptorSize,
                      stageDescriptorOffset) &&
           sync();
}

bool PurgeJournal::sync()
{
    return !m_sync || m_io->syncData(m_fd);
}

bool PurgeJournal::remove()
{
    close();
    if (!m_io->remove(m_path) && errno != ENOENT)
        return false;
    return !m_sync || m_io->syncDirectory(directoryOf(m_path));
}

void PurgeJournal::close()
{
    if (m_fd < 0)
        return;
    (void)m_io->close(m_fd);
    m_fd = -1;
}

} // namespace Morvane
