// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "purgemover.h"

#include "crc32c.h"
#include "mboxlog.h"
#include "progress.h"

#include <cstring>

namespace Morvane {

namespace {

// Bytes moved per read and write: large enough that the per-call cost
// vanishes, small enough to stay in the caches.
constexpr qint64 blockSize = 1024 * 1024;

// How much of each end of an epoch's destination its commit vouches for:
// enough to notice another program's rewrite, cheap enough to read back.
constexpr qint64 checkSampleSize = 4096;

// A survivor this small is read together with the following ones when no
// more than smallGap deleted bytes lie between them: one call for several
// small messages costs less than a call for each.
constexpr quint64 directReadSize = 16 * 1024;
constexpr quint64 smallGap = 4096;

// The largest stage also kept in memory for the copy that follows it.
constexpr quint64 keptStageSize = 4 * 1024 * 1024;

} // namespace

PurgeMover::PurgeMover(FileIo *io, int mailbox, const QString &name, PurgeJournal &journal,
                       const QList<PurgeMove> &moves, const EpochLimits &limits, bool sync)
    : m_io(io), m_fd(mailbox), m_name(name), m_journal(journal), m_moves(moves), m_limits(limits),
      m_sync(sync)
{}

bool PurgeMover::destinationCheck(FileIo *io, int fd, quint64 begin, quint64 end, quint32 *check)
{
    const qint64 head = qint64(qMin<quint64>(end - begin, quint64(checkSampleSize)));
    const qint64 tail =
        qint64(qMin<quint64>(end - begin - quint64(head), quint64(checkSampleSize)));
    QByteArray sample(head + tail, Qt::Uninitialized);
    if (!readAllAt(io, fd, sample.data(), head, begin) ||
        !readAllAt(io, fd, sample.data() + head, tail, end - quint64(tail)))
        return false;
    *check = crc32c(sample.constData(), sample.size());
    return true;
}

bool PurgeMover::run(std::optional<JournalCommit> last, std::optional<JournalStage> staged)
{
    const quint64 end = destinationEnd(m_moves);
    JournalCommit state;
    if (last) {
        state = *last;
    } else {
        state.begin = state.done = destinationBegin(m_moves);
    }
    while (state.done < end) {
        const quint64 number = state.epoch + 1;
        PurgeEpoch epoch;
        const bool redoStaged = staged && staged->epoch == number &&
                                staged->range.begin == state.done &&
                                staged->range.end > state.done && staged->range.end <= end;
        if (redoStaged) {
            epoch = staged->range;
            // The sources this epoch overwrote are only in the stage now: a
            // stage that fails its checksum is damage, and nothing else can
            // put them back.
            if (staged->hasCrc && !stageIntact(*staged)) {
                m_damaged = true;
                qCDebug(mailboxLog)
                    << "The stage of purge journal" << m_journal.path() << "fails its checksum";
                return false;
            }
        } else {
            epoch = nextEpoch(m_moves, state.done, m_limits);
            if (epoch.end <= epoch.begin) {
                qCDebug(mailboxLog) << "Purge plan of" << m_name << "has no move at" << state.done;
                return false;
            }
            if (epoch.isStaged() && !stage(epoch, number))
                return false;
        }
        staged.reset();
        // A lock file that another program broke meanwhile means it may be
        // writing now: stop before this epoch, the journal stays.
        if (m_lockCheck && !m_lockCheck())
            return false;
        const QByteArray &carry = last ? state.carry : m_journal.header().headCarry;
        if (!carry.isEmpty() && !writeAllAt(m_io, m_fd, carry.constData(), carry.size(),
                                            state.done - quint64(carry.size()))) {
            reportFileError("Cannot move messages in mbox file", m_name);
            return false;
        }
        JournalCommit next;
        if (!copy(epoch, redoStaged, &next.check) || !syncMailbox())
            return false;
        next.epoch = number;
        next.begin = epoch.begin;
        next.done = epoch.end;
        const quint64 sector = qMax<quint64>(m_limits.sector, 1);
        next.carry.resize(qsizetype(next.done % sector));
        if (!readAllAt(m_io, m_fd, next.carry.data(), next.carry.size(),
                       next.done - quint64(next.carry.size()))) {
            reportFileError("Cannot read mbox file", m_name);
            return false;
        }
        if (!m_journal.commit(next)) {
            reportFileError("Cannot write purge journal", m_journal.path());
            return false;
        }
        state = next;
        last = next;
    }
    // Cut only once every byte has its place and is durable: from here the
    // old copies are gone.
    if (!m_io->truncate(m_fd, end)) {
        reportFileError("Cannot cut mbox file", m_name);
        return false;
    }
    if (!syncMailbox())
        return false;
    if (!m_journal.remove()) {
        reportFileError("Cannot remove purge journal", m_journal.path());
        return false;
    }
    return true;
}

bool PurgeMover::stageIntact(const JournalStage &staged)
{
    if (m_buffer.isEmpty())
        m_buffer.resize(blockSize);
    quint32 crc = 0;
    for (quint64 done = 0; done < staged.range.stageSize;) {
        const qint64 n = qint64(qMin<quint64>(staged.range.stageSize - done, quint64(blockSize)));
        if (!m_journal.readStage(m_buffer.data(), n, done))
            return false;
        crc = crc32c(m_buffer.constData(), n, crc);
        done += quint64(n);
    }
    return crc == staged.crc;
}

bool PurgeMover::stage(const PurgeEpoch &epoch, quint64 number)
{
    if (m_buffer.isEmpty())
        m_buffer.resize(blockSize);
    // A small stage stays in memory as well, so that the copy does not read
    // its bytes from the file a second time.
    const bool keep = epoch.stageSize <= keptStageSize;
    m_kept.resize(keep ? qsizetype(epoch.stageSize) : 0);
    quint32 crc = 0;
    for (quint64 done = 0; done < epoch.stageSize;) {
        const qint64 n = qint64(qMin<quint64>(epoch.stageSize - done, quint64(blockSize)));
        char *const bytes = keep ? m_kept.data() + done : m_buffer.data();
        if (!readAllAt(m_io, m_fd, bytes, n, epoch.stageFrom + done)) {
            reportFileError("Cannot read mbox file", m_name);
            return false;
        }
        crc = crc32c(bytes, n, crc);
        if (!m_journal.writeStage(bytes, n, done)) {
            reportFileError("Cannot write purge journal", m_journal.path());
            return false;
        }
        done += quint64(n);
    }
    // The bytes first, then what says they are there: a descriptor never
    // vouches for a stage that a power cut tore.
    if (!m_journal.sync() || !m_journal.describeStage({number, epoch, crc, true})) {
        reportFileError("Cannot write purge journal", m_journal.path());
        return false;
    }
    return true;
}

bool PurgeMover::copy(const PurgeEpoch &epoch, bool fromStage, quint32 *check)
{
    if (m_buffer.size() != blockSize)
        m_buffer.resize(blockSize);
    if (m_window.isEmpty())
        m_window.resize(blockSize);
    const quint64 stageEnd = epoch.stageFrom + epoch.stageSize;
    // The epoch's destination is one stretch, filled ascending through an
    // output buffer. The file is read where the survivors are: a large one
    // straight into the output buffer, small ones close together in one
    // read through a window, the few deleted bytes between them included.
    // Nothing not yet read is overwritten: every byte lands at or below its
    // source, sources below the write position come from the stage, and the
    // window only ever starts at the current source.
    quint64 outputStart = epoch.begin;
    qint64 outputSize = 0;
    quint64 windowStart = 0;
    qint64 windowSize = 0;
    // The first and last bytes written, for the commit's check, which then
    // needs no reading back.
    QByteArray head;
    QByteArray tail;
    const auto flush = [&] {
        if (!writeAllAt(m_io, m_fd, m_buffer.constData(), outputSize, outputStart)) {
            reportFileError("Cannot move messages in mbox file", m_name);
            return false;
        }
        // The epoch ends with a sync: its bytes go to the disk meanwhile.
        if (m_sync)
            m_io->startWriteback(m_fd, outputStart, quint64(outputSize));
        const QByteArrayView written(m_buffer.constData(), outputSize);
        if (head.size() < checkSampleSize)
            head.append(written.first(qMin<qint64>(checkSampleSize - head.size(), outputSize)));
        if (outputSize >= checkSampleSize) {
            tail = written.last(checkSampleSize).toByteArray();
        } else {
            tail.append(written);
            tail.remove(0, qMax<qsizetype>(tail.size() - checkSampleSize, 0));
        }
        outputStart += quint64(outputSize);
        if (m_progress) {
            m_moved += quint64(outputSize);
            m_progress->advance(m_moved);
        }
        outputSize = 0;
        return true;
    };
    for (qsizetype i = moveAt(m_moves, epoch.begin); i >= 0 && i < m_moves.size(); ++i) {
        const PurgeMove &move = m_moves.at(i);
        if (move.to >= epoch.end)
            break;
        const quint64 last = qMin(move.to + move.size, epoch.end);
        for (quint64 at = qMax(move.to, epoch.begin); at < last;) {
            qint64 n = qint64(qMin<quint64>(last - at, quint64(m_buffer.size() - outputSize)));
            const quint64 source = move.from + (at - move.to);
            char *out = m_buffer.data() + outputSize;
            const bool inWindow =
                source >= windowStart && source < windowStart + quint64(windowSize);
            if (fromStage && source < stageEnd) {
                n = qint64(qMin<quint64>(quint64(n), stageEnd - source));
                if (!m_journal.readStage(out, n, source - epoch.stageFrom)) {
                    reportFileError("Cannot read purge journal", m_journal.path());
                    return false;
                }
            } else if (!fromStage && !m_kept.isEmpty() && source >= epoch.stageFrom &&
                       source < stageEnd) {
                n = qint64(qMin<quint64>(quint64(n), stageEnd - source));
                std::memcpy(out, m_kept.constData() + (source - epoch.stageFrom), size_t(n));
            } else if (!inWindow && !windowWorthIt(i, last - at, epoch.end)) {
                if (!readAllAt(m_io, m_fd, out, n, source)) {
                    reportFileError("Cannot read mbox file", m_name);
                    return false;
                }
            } else {
                if (!inWindow) {
                    windowStart = source;
                    const qint64 want = qint64(windowEnd(i, source, last - at, epoch.end) - source);
                    windowSize = m_io->readAt(m_fd, m_window.data(), want, source);
                    if (windowSize <= 0) {
                        reportFileError("Cannot read mbox file", m_name);
                        return false;
                    }
                }
                n = qMin<qint64>(n, qint64(windowStart + quint64(windowSize) - source));
                std::memcpy(out, m_window.constData() + (source - windowStart), size_t(n));
            }
            outputSize += n;
            at += quint64(n);
            if (outputSize == m_buffer.size() && !flush())
                return false;
        }
    }
    if (outputSize != 0 && !flush())
        return false;
    m_kept.resize(0);
    // As destinationCheck() reads it: the first bytes, then as many of the
    // last as were not among them.
    const qint64 length = qint64(epoch.end - epoch.begin);
    const qint64 fromTail = qMin<qint64>(length - head.size(), checkSampleSize);
    *check = crc32c(tail.constData() + (tail.size() - fromTail), fromTail,
                    crc32c(head.constData(), head.size()));
    return true;
}

bool PurgeMover::windowWorthIt(qsizetype move, quint64 rest, quint64 epochEnd) const
{
    if (rest >= directReadSize || move + 1 >= m_moves.size())
        return false;
    const PurgeMove &current = m_moves.at(move);
    const PurgeMove &next = m_moves.at(move + 1);
    return next.to < epochEnd && next.from - (current.from + current.size) <= smallGap;
}

quint64 PurgeMover::windowEnd(qsizetype move, quint64 source, quint64 rest, quint64 epochEnd) const
{
    // This move's rest in the epoch, then the following moves' for as long
    // as little lies deleted between them and the window holds them.
    quint64 end = source + rest;
    for (qsizetype i = move + 1; i < m_moves.size(); ++i) {
        const PurgeMove &next = m_moves.at(i);
        if (next.to >= epochEnd || next.from - end > smallGap)
            break;
        const quint64 nextEnd = next.from + qMin(next.size, epochEnd - next.to);
        if (nextEnd - source > quint64(m_window.size()))
            break;
        end = nextEnd;
    }
    return qMin(end, source + quint64(m_window.size()));
}

bool PurgeMover::syncMailbox()
{
    if (!m_sync || m_io->syncData(m_fd))
        return true;
    reportFileError("Cannot sync mbox file", m_name);
    return false;
}

} // namespace Morvane
