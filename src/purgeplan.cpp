// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "purgeplan.h"

#include <algorithm>

namespace Morvane {

void addMove(QList<PurgeMove> &moves, quint64 from, quint64 to, quint64 size)
{
    if (!moves.isEmpty()) {
        PurgeMove &last = moves.last();
        if (from == last.from + last.size && to == last.to + last.size) {
            last.size += size;
            return;
        }
    }
    moves.append({from, to, size});
}

PurgePlan planPurge(const QList<MBoxEntry> &fileEntries, const QSet<quint64> &deleted,
                    quint64 indexedSize, quint64 currentSize)
{
    // Everything in front of the first deleted message stays; from there on
    // each survivor moves down to the write offset, taking along everything
    // up to the next entry's separator line.
    PurgePlan plan;
    plan.entries.reserve(fileEntries.size());
    quint64 writeOffset = 0;
    for (qsizetype i = 0; i < fileEntries.size(); ++i) {
        const MBoxEntry &entry = fileEntries.at(i);
        const quint64 offset = entry.messageOffset();
        const bool isDeleted = deleted.contains(offset);
        if (isDeleted && !plan.cuts) {
            writeOffset = offset;
            plan.cuts = true;
        } else if (plan.cuts && writeOffset < offset && !isDeleted) {
            const quint64 next =
                i + 1 < fileEntries.size() ? fileEntries.at(i + 1).messageOffset() : indexedSize;
            const quint64 size = next - offset;
            addMove(plan.moves, offset, writeOffset, size);
            plan.entries.append(entry);
            plan.moved.append({MBoxEntry(offset), MBoxEntry(writeOffset)});
            writeOffset += size;
        } else if (!isDeleted) {
            plan.entries.append(entry);
        }
    }
    if (!plan.cuts) {
        plan.newSize = currentSize;
        return plan;
    }
    // What others appended since the load stays, behind the survivors.
    if (currentSize > indexedSize) {
        addMove(plan.moves, indexedSize, writeOffset, currentSize - indexedSize);
        writeOffset += currentSize - indexedSize;
    }
    plan.newSize = writeOffset;
    return plan;
}

quint64 destinationBegin(const QList<PurgeMove> &moves)
{
    return moves.isEmpty() ? 0 : moves.constFirst().to;
}

quint64 destinationEnd(const QList<PurgeMove> &moves)
{
    return moves.isEmpty() ? 0 : moves.constLast().to + moves.constLast().size;
}

qsizetype moveAt(const QList<PurgeMove> &moves, quint64 at)
{
    const auto it =
        std::upper_bound(moves.cbegin(), moves.cend(), at,
                         [](quint64 value, const PurgeMove &move) { return value < move.to; });
    if (it == moves.cbegin())
        return -1;
    const qsizetype index = (it - moves.cbegin()) - 1;
    const PurgeMove &move = moves.at(index);
    return at < move.to + move.size ? index : -1;
}

namespace {

quint64 roundDown(quint64 value, quint64 unit)
{
    return value / unit * unit;
}

} // namespace

PurgeEpoch nextEpoch(const QList<PurgeMove> &moves, quint64 done, const EpochLimits &limits)
{
    PurgeEpoch epoch;
    epoch.begin = epoch.end = done;
    const qsizetype index = moveAt(moves, done);
    if (index < 0 || limits.maxLength == 0)
        return epoch;
    const quint64 sector =
        limits.sector > 1 && limits.sector <= limits.maxLength ? limits.sector : 1;
    // The gap never shrinks towards the end, so every source still needed
    // lies at or above done + gap: an epoch whose sectors end there
    // overwrites none of them.
    const PurgeMove &move = moves.at(index);
    const quint64 gap = move.from - move.to;
    const quint64 planEnd = destinationEnd(moves);
    const quint64 rest = planEnd - done;
    const quint64 free = roundDown(done + gap, sector);
    const quint64 room = free > done ? free - done : 0;
    const quint64 unstaged = qMin(qMin(room, limits.maxLength), rest);
    if (unstaged > 0 &&
        (unstaged >= limits.minUnstaged || unstaged == rest || unstaged == limits.maxLength)) {
        epoch.end = done + unstaged;
        return epoch;
    }
    // Longer than the gap: the epoch overwrites its own sources from
    // done + gap on, and stages them. It reaches no further than where the
    // gap has grown enough for the next epoch to go unstaged, as everything
    // it stages beyond that would be staged for nothing. It ends on a
    // sector's end, so that no later source shares its last sector, or at
    // the end of the plan, behind which only its own sources can share
    // that sector.
    quint64 length = qMin(limits.maxLength, rest);
    for (qsizetype i = index + 1; i < moves.size() && moves.at(i).to - done < length; ++i) {
        const PurgeMove &later = moves.at(i);
        if (later.from - later.to >= limits.minUnstaged + sector) {
            length = qMin(length, qMax(later.to - done, limits.minUnstaged));
            break;
        }
    }
    quint64 end = roundDown(done + qMin(length, rest), sector);
    if (end <= done)
        end = roundDown(done, sector) + sector;
    end = qMin(end, planEnd);
    quint64 stageEnd = end;
    if (end == planEnd) {
        const PurgeMove &last = moves.constLast();
        stageEnd = qMin(roundDown(end + sector - 1, sector), last.from + last.size);
    }
    epoch.end = end;
    if (stageEnd > done + gap) {
        epoch.stageFrom = done + gap;
        epoch.stageSize = stageEnd - epoch.stageFrom;
    }
    return epoch;
}

quint64 largestStage(const QList<PurgeMove> &moves, const EpochLimits &limits)
{
    quint64 largest = 0;
    for (PurgeEpoch epoch = nextEpoch(moves, destinationBegin(moves), limits);
         epoch.end > epoch.begin; epoch = nextEpoch(moves, epoch.end, limits))
        largest = qMax(largest, epoch.stageSize);
    return largest;
}

} // namespace Morvane
