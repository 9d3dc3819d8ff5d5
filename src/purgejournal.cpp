// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "purgejournal.h"

#include "crc32c.h"
#include "mboxerror.h"
#include "mboxlog.h"
#include "recordcodec.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtEndian>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace Morvane {

namespace {

// Keeps the crash record of a purge: the plan of moves that shortens a mailbox, the bytes staged
// on the way and how far the work has got. create() writes and arms a journal; after that
// writeStage() and describeStage() save bytes, and commit() notes progress. After an interruption
// open() checks what is there, and lastCommit() and stagedEpoch() tell where the purge stood.
// These methods share the descriptor, path and header that create() or open() set, and the
// header's salt ties the arm, commit and stage records to their journal. Journals of the first
// format are read and continued in their own layout.
constexpr char magic[8] = {'M', 'B', 'X', 'P', 'J', '0', '0', '2'};
constexpr char firstMagic[8] = {'M', 'B', 'X', 'P', 'J', '0', '0', '1'};
constexpr quint32 formatVersion = 2;
// Each record has sectors of its own, up to 4 KiB ones, so that a power
// cut while one is written garbles no other; header and slots have room
// for the carried bytes of a sector (below 4 KiB).
constexpr quint64 headerOffsets[2] = {0, 8192};
// Two copies, written only once everything else in the journal is in place.
constexpr quint64 armOffsets[2] = {16384, 20480};
// Indexed by the parity of the epoch, then by copy. Epoch 6 goes to 24576 and 32768, epoch 7 to
// 40960 and 49152, so writing a commit leaves the one before it untouched.
constexpr quint64 slotOffsets[2][2] = {{24576, 32768}, {40960, 49152}};
constexpr quint64 stageDescriptorOffsets[2] = {57344, 61440};
constexpr quint64 planOffset = 65536;
// The most one record may take, its length and checksum included; it matches the distance between
// the header copies and between the commit slots.
constexpr qsizetype recordLimit = 8192;
constexpr char armMagic[8] = {'A', 'R', 'M', 'E', 'D', '0', '0', '2'};
// The first format's places.
namespace first {
// One place per parity and no second copy, unlike the current format.
constexpr quint64 slotOffsets[2] = {8192, 16384};
constexpr quint64 stageDescriptorOffset = 24576;
constexpr quint64 planOffset = 28672;
// The fixed part comes to 124 bytes; the carried bytes vary in length and sit before the closing
// checksum.
constexpr qsizetype headerFixedSize = 8 + 4 + 4 + 12 * 8 + 4 + 4 + 4;
constexpr qsizetype slotFixedSize = 4 * 8 + 4 + 4 + 4;
// Six 64-bit fields, the checksum and four bytes of padding: 56 in all.
constexpr qsizetype stageDescriptorSize = 6 * 8 + 4 + 4;
} // namespace first
constexpr quint64 largestSector = 4096;
// A move is stored as its source and size only. The destinations follow from the order of the
// moves, since each one lands right behind the one before.
constexpr qsizetype moveRecordSize = 16;
// Stage areas start on a page of their own, so that writing one never
// rewrites a sector of the records.
constexpr quint64 pageSize = 4096;

// A value already on a page boundary stays as it is: 65536 gives 65536, while 65537 gives 69632.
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
    RecordWriter writer;
    for (const PurgeMove &move : moves) {
        writer.u64(move.from);
        writer.u64(move.size);
    }
    return writer.data();
}

} // namespace

namespace {

// A record: its length, the payload and the checksum of both.
QByteArray sealedRecord(const QByteArray &payload)
{
    // The length comes first and is covered by the checksum too, so a garbled length is caught as
    // well. readRecord() relies on this order.
    RecordWriter writer;
    writer.u32(quint32(payload.size()));
    writer.raw(payload.constData(), payload.size());
    writer.seal();
    return writer.data();
}

// The payload of the record at `offset`, or nothing when it fails its
// checks.
std::optional<QByteArray> readRecord(FileIo *io, int fd, quint64 offset)
{
    char lengthBytes[4];
    if (!readAllAt(io, fd, lengthBytes, 4, offset))
        return std::nullopt;
    const quint32 length = qFromLittleEndian<quint32>(lengthBytes);
    // Checked before the buffer is allocated, as the length is not verified yet. The 8 bytes are
    // the length field and the checksum around the payload.
    if (length > quint32(recordLimit - 8))
        return std::nullopt;
    QByteArray bytes(qsizetype(length) + 8, Qt::Uninitialized);
    // Reads from the length field again, because the checksum runs over it together with the
    // payload.
    if (!readAllAt(io, fd, bytes.data(), bytes.size(), offset))
        return std::nullopt;
    const quint32 stored = qFromLittleEndian<quint32>(bytes.constData() + 4 + length);
    if (stored != crc32c(bytes.constData(), qsizetype(length) + 4))
        return std::nullopt;
    return bytes.mid(4, length);
}

struct Layout
{
    quint64 planCopy = 0;
    quint64 stage = 0;
    quint64 end = 0;
};

// The single source of the journal's offsets: create() writes by it, and open() recomputes it to
// check the stored ones. For 3 moves and a stage of 1048576 bytes, the plan takes 48 bytes, its
// copy starts at 69632, the stage at 73728, and the file ends at 1122304. A change here makes
// existing journals fail open().
Layout layoutFor(quint64 moveCount, quint64 stageCapacity)
{
    const quint64 planSize = moveCount * moveRecordSize;
    Layout layout;
    layout.planCopy = roundUp(planOffset + planSize);
    layout.stage = roundUp(layout.planCopy + planSize);
    layout.end = layout.stage + stageCapacity;
    return layout;
}

// Reads and checks the plan of `count` moves at `offset`.
std::optional<QList<PurgeMove>> readPlan(FileIo *io, int fd, quint64 offset, quint64 count,
                                         quint32 crc, quint64 firstDestination,
                                         const JournalHeader &header)
{
    // The caller must have bounded the count by the size of the file, since it decides how much
    // memory is taken here.
    QByteArray plan(qsizetype(count * moveRecordSize), Qt::Uninitialized);
    if (!readAllAt(io, fd, plan.data(), plan.size(), offset) ||
        crc32c(plan.constData(), plan.size()) != crc)
        return std::nullopt;
    RecordReader reader(plan);
    // Rebuilds the destinations by adding up the sizes. From a first destination of 100, the moves
    // (150, 30) and (200, 20) land at 100 and 130 and end at 150, which must equal the new size.
    quint64 to = firstDestination;
    QList<PurgeMove> moves;
    moves.reserve(qsizetype(count));
    for (quint64 i = 0; i < count; ++i) {
        PurgeMove move;
        move.from = reader.u64();
        move.size = reader.u64();
        move.to = to;
        // A plan that passes its checksum was written by us; it must still
        // describe moves down into one piece.
        if (move.from <= move.to || move.size == 0 || move.from + move.size > header.originalSize)
            return std::nullopt;
        to += move.size;
        moves.append(move);
    }
    if (to != header.newSize)
        return std::nullopt;
    return moves;
}

// The salt makes the arm record valid for one journal only; open() compares the whole payload.
QByteArray armPayload(quint64 salt)
{
    RecordWriter writer;
    writer.raw(armMagic, sizeof armMagic);
    writer.u64(salt);
    return writer.data();
}

} // namespace

PurgeJournal::PurgeJournal(FileIo *io, bool sync) : m_io(io), m_sync(sync) {}

PurgeJournal::~PurgeJournal()
{
    close();
}

// A hidden name next to the mailbox: /var/mail/inbox gives /var/mail/.inbox.purge-journal.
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

// The inode comes first so that pathsInStateDirectory() can search by it. The random part lets
// several journals for one inode exist side by side.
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
    // A state directory that does not exist yet gives an empty list, like one that fails its
    // check.
    bool exists = false;
    if (!JournalTrust::checkDirectory(directory, &exists, why) || !exists)
        return {};
    const QDir dir(directory);
    QStringList paths;
    // The dash in the pattern keeps inode 12 from matching 123-*.journal. A match is still only a
    // candidate, because names of the first format start with the device. The filters let through
    // more than regular files, so odd entries are listed too and left for open() to judge.
    const QStringList names = dir.entryList(
        {QStringLiteral("%1-*.journal").arg(mailbox.inode)},
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names)
        paths.append(dir.filePath(name));
    // Named after the device too by the first journal format.
    const QString legacy =
        dir.filePath(QStringLiteral("%1-%2.journal").arg(mailbox.device).arg(mailbox.inode));
    // The pattern may have found this name already, when device and inode are the same number, and
    // it must not be listed twice.
    if (!paths.contains(legacy) && QFileInfo::exists(legacy))
        paths.append(legacy);
    return paths;
}

bool PurgeJournal::isPermissionError(int error)
{
    return isWriteRefusal(error);
}

// The full length of the journal file, which is also what create() reserves. Only the number of
// moves and the stage capacity count.
quint64 PurgeJournal::sizeFor(const JournalHeader &header)
{
    return layoutFor(quint64(header.moves.size()), header.stageCapacity).end;
}

bool PurgeJournal::contentCheck(FileIo *io, int fd, quint64 offset, quint64 end, quint32 *check)
{
    // Covers at most contentCheckSize bytes and stops at the end. An offset at or past the end
    // gives the checksum of no bytes rather than an error, so both sides of a comparison must use
    // the same offset and end.
    const qint64 n = offset >= end ? 0 : qint64(qMin(end - offset, contentCheckSize));
    QByteArray bytes(n, Qt::Uninitialized);
    if (!readAllAt(io, fd, bytes.data(), n, offset))
        return false;
    *check = crc32c(bytes.constData(), bytes.size());
    return true;
}

// Writes the same sealed record to each offset but does not sync; the caller does that once for
// all copies. A failure at one offset skips the rest.
bool PurgeJournal::writeRecord(const QByteArray &payload, std::initializer_list<quint64> offsets)
{
    const QByteArray record = sealedRecord(payload);
    for (const quint64 offset : offsets) {
        if (!writeAllAt(m_io, m_fd, record.constData(), record.size(), offset))
            return false;
    }
    return true;
}

bool PurgeJournal::create(const QString &path, const JournalHeader &header)
{
    // Drops a journal still held by this object, so its descriptor is not lost when m_fd is
    // replaced.
    close();
    m_header = header;
    m_header.version = formatVersion;
    // This format does not store the device; zero keeps a value passed in from staying in
    // m_header.
    m_header.device = 0;
    // A new salt for every journal. Commit and stage records that carry another one are ignored
    // when read.
    m_header.salt = QRandomGenerator::system()->generate64();
    const QByteArray plan = planBytes(m_header.moves);
    const Layout layout = layoutFor(quint64(m_header.moves.size()), m_header.stageCapacity);
    m_stageOffset = layout.stage;

    // The order and width of these fields are the format: open() reads them back one by one, so a
    // change here needs the same change there and a new version.
    RecordWriter writer;
    writer.raw(magic, sizeof magic);
    writer.u32(formatVersion);
    writer.u32(m_sync ? 1 : 0);
    writer.u64(m_header.salt);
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
    writer.u64(layout.planCopy);
    writer.u32(crc32c(plan.constData(), plan.size()));
    writer.u32(m_header.firstCheck);
    writer.u32(m_header.sourceCheck);
    writer.bytes(m_header.headCarry);

    const QString directory = directoryOf(path);
    QString temporary;
    int fd = m_io->openTemporary(directory);
    if (fd < 0) {
        // A refusal to write goes straight back to the caller with errno kept; the fallback under
        // a hidden name is for other failures only.
        if (isPermissionError(errno))
            return false;
        // No unnamed files here: a hidden name of our own, linked to its
        // place once complete.
        temporary = path + QStringLiteral(".new-%1").arg(QRandomGenerator::system()->generate64(),
                                                         16, 16, QLatin1Char('0'));
        fd = m_io->open(temporary, FileIo::CreateExclusive);
        if (fd < 0)
            return false;
    }
    m_fd = fd;
    m_path = path;
    bool linked = false;
    // Takes back what has been done so far. errno is saved first because closing and removing may
    // change it, and the caller needs the error that caused the failure. The name at m_path is
    // removed only if this call linked it, so a file that was already there stays.
    const auto undo = [&] {
        const int saved = errno;
        (void)m_io->close(m_fd);
        m_fd = -1;
        if (!temporary.isEmpty())
            (void)m_io->remove(temporary);
        if (linked)
            (void)m_io->remove(m_path);
        errno = saved;
        return false;
    };
    // Locked before it has a name: whoever finds it by its name finds it
    // busy until this purge ends or dies.
    if (!m_io->tryLock(fd, FileIo::ExclusiveLock))
        return undo();
    // All the room the plan needs is reserved now, so that a full disk
    // stops the purge before the mailbox changes rather than in the middle.
    if (!m_io->allocate(fd, 0, layout.end) ||
        !writeAllAt(m_io, fd, plan.constData(), plan.size(), planOffset) ||
        !writeAllAt(m_io, fd, plan.constData(), plan.size(), layout.planCopy) ||
        !writeRecord(writer.data(), {headerOffsets[0], headerOffsets[1]}) || !sync())
        return undo();
    // Only now does the journal get its name, with plan and header already written and synced.
    // Whoever opens it by that name does not meet a half-written header.
    linked = temporary.isEmpty() ? m_io->linkTemporary(fd, path) : m_io->link(temporary, path);
    if (!linked)
        return undo();
    if (!temporary.isEmpty()) {
        if (!m_io->remove(temporary))
            return undo();
        // Emptied so that a later undo() does not try to remove the name again.
        temporary.clear();
    }
    // The name must be on disk before the journal is armed. Otherwise a power cut could leave a
    // changed mailbox with no journal to be found.
    if (m_sync && !m_io->syncDirectory(directory))
        return undo();
    // Armed: from here on the mailbox may change, and this journal is what
    // tells how far it did.
    if (!writeRecord(armPayload(m_header.salt), {armOffsets[0], armOffsets[1]}) || !sync())
        return undo();
    return true;
}

PurgeJournal::OpenResult PurgeJournal::open(const QString &path, bool writable,
                                            const MailboxWriters &writers,
                                            JournalTrust::Result *trust)
{
    // A journal opened earlier is closed first. On the failing returns below, a descriptor already
    // opened stays in m_fd until the next close().
    close();
    m_path = path;
    m_damage.clear();
    JournalTrust::Result verdict = JournalTrust::examine(path, writers, writable);
    if (verdict.fd >= 0) {
        // Checked; opened again through the seam, and checked again.
        ::close(verdict.fd);
        verdict.fd = -1;
        const int fd =
            m_io->open(path, writable ? FileIo::ReadWriteNoFollow : FileIo::ReadOnlyNoFollow);
        if (fd < 0) {
            const int error = errno;
            // The path can disappear between the two opens, which counts as absent rather than as
            // an error.
            verdict.verdict = error == ENOENT ? JournalTrust::Absent : JournalTrust::Unreadable;
            verdict.reason = QStringLiteral("cannot be opened (%1)")
                                 .arg(QString::fromLocal8Bit(std::strerror(error)));
        } else {
            m_fd = fd;
            verdict = JournalTrust::examineOpened(fd, writers);
        }
    }
    // Filled in for every outcome, so the caller can read the reason for a rejection too.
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
    // create() holds an exclusive lock on its journal, so EAGAIN means that another holder is at
    // work on it. Nothing of the journal is read before the lock is held.
    if (!m_io->tryLock(fd, writable ? FileIo::ExclusiveLock : FileIo::SharedLock))
        return errno == EAGAIN ? OpenResult::Busy : OpenResult::Unreadable;

    FileIdentity identity;
    if (!m_io->identify(fd, &identity))
        return OpenResult::Unreadable;
    // Stays zero for a file shorter than 8 bytes. Such a file does not match the first format and
    // ends up as damaged, since no header can be read.
    char head[8] = {};
    if (identity.size >= sizeof head && !readAllAt(m_io, fd, head, sizeof head, 0))
        return OpenResult::Unreadable;
    if (std::memcmp(head, firstMagic, sizeof head) == 0)
        return openFirstFormat(identity.size);

    JournalHeader header;
    quint64 firstDestination = 0;
    quint64 moveCount = 0;
    quint64 planCopy = 0;
    quint32 planCrc = 0;
    bool found = false;
    // The second copy is tried only if the first fails a check. Each pass overwrites all the
    // fields, so nothing from a rejected copy is left in the one accepted.
    for (const quint64 offset : headerOffsets) {
        const std::optional<QByteArray> record = readRecord(m_io, fd, offset);
        if (!record || !record->startsWith(QByteArray::fromRawData(magic, sizeof magic)))
            continue;
        RecordReader reader(*record);
        reader.skip(sizeof magic);
        const quint32 version = reader.u32();
        (void)reader.u32();
        header.salt = reader.u64();
        header.inode = reader.u64();
        header.originalSize = reader.u64();
        header.newSize = reader.u64();
        firstDestination = reader.u64();
        header.limits.maxLength = reader.u64();
        header.limits.minUnstaged = reader.u64();
        moveCount = reader.u64();
        m_stageOffset = reader.u64();
        header.stageCapacity = reader.u64();
        header.limits.sector = reader.u64();
        planCopy = reader.u64();
        planCrc = reader.u32();
        header.firstCheck = reader.u32();
        header.sourceCheck = reader.u32();
        header.headCarry = reader.bytes(quint32(largestSector));
        // The stored offsets must be the ones that the move count and capacity give, or the
        // journal is rejected. The bound on the count keeps its product with 16 far from
        // overflowing, and the carried bytes must be fewer than a sector: at most 511 for a sector
        // of 512.
        const Layout layout = layoutFor(moveCount, header.stageCapacity);
        if (reader.ok() && version == formatVersion && header.limits.sector <= largestSector &&
            quint64(header.headCarry.size()) < qMax<quint64>(header.limits.sector, 1) &&
            moveCount > 0 && moveCount < (quint64(1) << 40) && layout.planCopy == planCopy &&
            layout.stage == m_stageOffset) {
            found = true;
            break;
        }
    }
    if (!found) {
        m_damage = QStringLiteral("both copies of its header fail their checks");
        return OpenResult::Damaged;
    }
    const quint64 expected = layoutFor(moveCount, header.stageCapacity).end;
    // create() reserves the full length up front, so a shorter file has lost something. The check
    // also bounds the move count by the real file size before readPlan() allocates for it.
    if (identity.size < expected) {
        m_damage = QStringLiteral("it is shorter (%1 bytes) than its header says (%2 bytes)")
                       .arg(identity.size)
                       .arg(expected);
        return OpenResult::Damaged;
    }
    std::optional<QList<PurgeMove>> moves;
    // Both copies are held against the one checksum in the header; either will do.
    for (const quint64 offset : {planOffset, planCopy}) {
        if ((moves = readPlan(m_io, fd, offset, moveCount, planCrc, firstDestination, header)))
            break;
    }
    if (!moves) {
        m_damage = QStringLiteral("both copies of its plan fail their checks");
        return OpenResult::Damaged;
    }
    header.moves = std::move(*moves);
    header.version = formatVersion;
    m_header = std::move(header);
    // One matching copy is enough. With none, the journal is taken to have stopped before the
    // point from which the mailbox may change, which the caller must tell apart from damage.
    for (const quint64 offset : armOffsets) {
        const std::optional<QByteArray> record = readRecord(m_io, fd, offset);
        if (record && *record == armPayload(m_header.salt))
            return OpenResult::Valid;
    }
    return OpenResult::NotArmed;
}

// Called by open() with m_fd open and locked. There is one header, one plan and no arm record
// here, so a journal that passes its checks counts as valid at once.
PurgeJournal::OpenResult PurgeJournal::openFirstFormat(quint64 size)
{
    const int fd = m_fd;
    // The first format was written in place, so a checksum that fails may
    // be a journal never completed, or one damaged after the mailbox began
    // to move: nothing tells them apart.
    m_damage = QStringLiteral("it is of the earlier journal format and fails its checks (it may "
                              "never have been complete, or be damaged)");
    // Reads 124 + 4096 = 4220 bytes, enough for the longest carry. A shorter carry puts the
    // checksum earlier, and the reader finds it where the fields end.
    const qsizetype headerSize = first::headerFixedSize + qsizetype(largestSector);
    QByteArray bytes(headerSize, Qt::Uninitialized);
    if (size < first::planOffset)
        return OpenResult::Damaged;
    if (!readAllAt(m_io, fd, bytes.data(), headerSize, 0))
        return OpenResult::Unreadable;
    RecordReader reader(bytes);
    reader.skip(sizeof firstMagic);
    const quint32 version = reader.u32();
    (void)reader.u32();
    JournalHeader header;
    header.version = 1;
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
    if (!reader.sealed() || version != 1 || header.limits.sector > largestSector ||
        quint64(header.headCarry.size()) >= qMax<quint64>(header.limits.sector, 1))
        return OpenResult::Damaged;
    const quint64 planSize = moveCount * moveRecordSize;
    // The count is bounded by division first, so a huge value cannot pass through a product that
    // wrapped around.
    if (moveCount == 0 || moveCount > (size - first::planOffset) / moveRecordSize ||
        first::planOffset + planSize > size)
        return OpenResult::Damaged;
    std::optional<QList<PurgeMove>> moves =
        readPlan(m_io, fd, first::planOffset, moveCount, planCrc, firstDestination, header);
    if (!moves)
        return OpenResult::Damaged;
    header.moves = std::move(*moves);
    m_header = std::move(header);
    // The text was set in advance for the damaged returns above and no longer applies.
    m_damage.clear();
    // Its purge may have written the mailbox as soon as it was there.
    return OpenResult::Valid;
}

// Returns the valid commit with the highest epoch, or nothing. If a power cut garbles epoch 7 in
// the odd slots, epoch 6 in the even ones is still found.
std::optional<JournalCommit> PurgeJournal::lastCommit()
{
    std::optional<JournalCommit> best;
    // A parity of -1 leaves out the check that the epoch belongs in its slot, as for the first
    // format. In that format the checksum is also still to be verified here, while readRecord()
    // has already done so for the current one.
    const auto consider = [&](const QByteArray &payload, int parity, bool sealed) {
        RecordReader reader(payload);
        const quint64 salt = reader.u64();
        JournalCommit commit;
        commit.epoch = reader.u64();
        commit.begin = reader.u64();
        commit.done = reader.u64();
        commit.check = reader.u32();
        commit.carry = reader.bytes(quint32(largestSector));
        // Epoch 0 is never accepted, so commits must be numbered from 1.
        if (!reader.ok() || (sealed && !reader.sealed()) || salt != m_header.salt ||
            (parity >= 0 && int(commit.epoch % 2) != parity) || commit.epoch == 0)
            return;
        if (!best || commit.epoch > best->epoch)
            best = commit;
    };
    if (isFirstFormat()) {
        for (const quint64 offset : first::slotOffsets) {
            QByteArray bytes(first::slotFixedSize + qsizetype(largestSector), Qt::Uninitialized);
            // A slot that cannot be read is passed over like one that was never written.
            if (readAllAt(m_io, m_fd, bytes.data(), bytes.size(), offset))
                consider(bytes, -1, true);
        }
        return best;
    }
    for (int parity = 0; parity < 2; ++parity) {
        for (const quint64 offset : slotOffsets[parity]) {
            if (const std::optional<QByteArray> record = readRecord(m_io, m_fd, offset))
                consider(*record, parity, false);
        }
    }
    return best;
}

// Replaces the commit from two epochs earlier, since the slot follows the parity. Epochs must
// therefore rise by one each time: a skipped number would overwrite the latest commit. With
// syncing on, success means that the record has reached the disk.
bool PurgeJournal::commit(const JournalCommit &commit)
{
    RecordWriter writer;
    writer.u64(m_header.salt);
    writer.u64(commit.epoch);
    writer.u64(commit.begin);
    writer.u64(commit.done);
    writer.u32(commit.check);
    writer.bytes(commit.carry);
    if (isFirstFormat()) {
        writer.seal();
        return writeAllAt(m_io, m_fd, writer.data().constData(), writer.data().size(),
                          first::slotOffsets[commit.epoch % 2]) &&
               sync();
    }
    const auto *slot = slotOffsets[commit.epoch % 2];
    return writeRecord(writer.data(), {slot[0], slot[1]}) && sync();
}

// Returns the description with the highest epoch. After a cut between the two writes, one copy may
// describe epoch 8 and the other still 7; then 8 is taken.
std::optional<JournalStage> PurgeJournal::stagedEpoch()
{
    std::optional<JournalStage> best;
    const auto consider = [&](const QByteArray &payload, bool firstFormat) {
        RecordReader reader(payload);
        const quint64 salt = reader.u64();
        JournalStage stage;
        stage.epoch = reader.u64();
        stage.range.begin = reader.u64();
        stage.range.end = reader.u64();
        stage.range.stageFrom = reader.u64();
        stage.range.stageSize = reader.u64();
        if (firstFormat) {
            // The first format has no checksum of the staged bytes, and the caller must learn that
            // there is none to compare.
            stage.hasCrc = false;
            if (!reader.sealed())
                return;
        } else {
            stage.crc = reader.u32();
        }
        // A size above the reserved capacity cannot come from a proper stage and would lead reads
        // past the end of the area.
        if (!reader.ok() || salt != m_header.salt || stage.range.stageSize > m_header.stageCapacity)
            return;
        if (!best || stage.epoch > best->epoch)
            best = stage;
    };
    if (isFirstFormat()) {
        QByteArray bytes(first::stageDescriptorSize, Qt::Uninitialized);
        if (readAllAt(m_io, m_fd, bytes.data(), bytes.size(), first::stageDescriptorOffset))
            consider(bytes, true);
        return best;
    }
    for (const quint64 offset : stageDescriptorOffsets) {
        if (const std::optional<QByteArray> record = readRecord(m_io, m_fd, offset))
            consider(*record, false);
    }
    return best;
}

// A description alone counts as progress, since bytes can be staged before the first commit is
// written.
bool PurgeJournal::hasProgress()
{
    return lastCommit().has_value() || stagedEpoch().has_value();
}

// The position counts from the start of the stage area. Nothing here checks the capacity, so the
// caller must keep at + size within it. The bytes are not synced yet; describeStage() does that.
bool PurgeJournal::writeStage(const char *data, qint64 size, quint64 at)
{
    return writeAllAt(m_io, m_fd, data, size, m_stageOffset + at);
}

bool PurgeJournal::readStage(char *data, qint64 size, quint64 at)
{
    return readAllAt(m_io, m_fd, data, size, m_stageOffset + at);
}

// Call it after the staged bytes are written: its sync() covers them as well, as they lie in the
// same file. The checksum in the record lets a reader tell whether those bytes are the ones
// described.
bool PurgeJournal::describeStage(const JournalStage &stage)
{
    RecordWriter writer;
    writer.u64(m_header.salt);
    writer.u64(stage.epoch);
    writer.u64(stage.range.begin);
    writer.u64(stage.range.end);
    writer.u64(stage.range.stageFrom);
    writer.u64(stage.range.stageSize);
    if (isFirstFormat()) {
        writer.seal();
        // Padding behind the checksum that fills the record up to its 56 bytes; stagedEpoch() does
        // not look at it.
        writer.u32(0);
        return writeAllAt(m_io, m_fd, writer.data().constData(), first::stageDescriptorSize,
                          first::stageDescriptorOffset) &&
               sync();
    }
    writer.u32(stage.crc);
    return writeRecord(writer.data(), {stageDescriptorOffsets[0], stageDescriptorOffsets[1]}) &&
           sync();
}

// Reports success without doing anything when syncing is off, so callers need not ask.
bool PurgeJournal::sync()
{
    return !m_sync || m_io->syncData(m_fd);
}

bool PurgeJournal::remove()
{
    close();
    // A journal that is already gone counts as removed. m_path outlives close(), which is why it
    // can still be used here.
    if (!m_io->remove(m_path) && errno != ENOENT)
        return false;
    // Without this sync, the name could come back after a power cut and the finished purge would
    // look unfinished.
    return !m_sync || m_io->syncDirectory(directoryOf(m_path));
}

// May be called at any time and more than once; m_fd at -1 means that no journal is open. The
// header and path are left as they are.
void PurgeJournal::close()
{
    if (m_fd < 0)
        return;
    (void)m_io->close(m_fd);
    m_fd = -1;
}

} // namespace Morvane
