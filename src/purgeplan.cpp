#include "purgeplan.h"

#include "mbox_p.h"

namespace Morvane {

namespace {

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

} // namespace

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
            plan.entries.append(
                MBoxPrivate::makeEntry(writeOffset, entry.messageSize(), entry.separatorSize()));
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

} // namespace Morvane
