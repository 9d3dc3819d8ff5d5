#pragma once

#include <morvane/mboxentry.h>

#include <QList>
#include <QSet>

#include <utility>

namespace Morvane {

// One stretch of the file that moves down: `size` bytes from `from` to `to`
// (to < from).
struct PurgeMove
{
    quint64 from = 0;
    quint64 to = 0;
    quint64 size = 0;
};

// What a purge does to the file, worked out from the index alone before a
// byte changes.
struct PurgePlan
{
    // In ascending order; consecutive survivors merged into one move.
    QList<PurgeMove> moves;
    // False when no entry of the index is deleted: the file keeps its size.
    bool cuts = false;
    // The file's size afterwards.
    quint64 newSize = 0;
    // The index afterwards, in file order, and the moved messages' (old, new)
    // offsets.
    QList<MBoxEntry> entries;
    QList<std::pair<MBoxEntry, MBoxEntry>> moved;
};

// Plans the compaction of a file whose index `fileEntries` (in file order)
// describes its first `indexedSize` bytes, now `currentSize` bytes long,
// when the entries at the offsets in `deleted` go. Bytes behind the indexed
// size (another program's appends) move down behind the survivors.
PurgePlan planPurge(const QList<MBoxEntry> &fileEntries, const QSet<quint64> &deleted,
                    quint64 indexedSize, quint64 currentSize);

} // namespace Morvane
