// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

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
    // The surviving entries, in file order, as the index has them, and the
    // moved messages' (old, new) offsets. The survivors that move are the
    // last moved.size() entries, in the order of `moved`: whoever owns the
    // index gives them their new offsets.
    QList<MBoxEntry> entries;
    QList<std::pair<MBoxEntry, MBoxEntry>> moved;
};

// Plans the compaction of a file whose index `fileEntries` (in file order)
// describes its first `indexedSize` bytes, now `currentSize` bytes long,
// when the entries at the offsets in `deleted` go. Bytes behind the indexed
// size (another program's appends) move down behind the survivors.
PurgePlan planPurge(const QList<MBoxEntry> &fileEntries, const QSet<quint64> &deleted,
                    quint64 indexedSize, quint64 currentSize);

// How the moves are cut into epochs, the steps after each of which the
// progress is recorded (see mbox_purge.cpp).
struct EpochLimits
{
    // The most destination bytes one epoch writes, and so the most a staged
    // epoch copies to the journal first.
    quint64 maxLength = 64 * 1024 * 1024;
    // An epoch that could write fewer bytes than this without staging is
    // staged instead, so that a small gap does not make a multitude of tiny
    // epochs; 0 never stages.
    quint64 minUnstaged = 1024 * 1024;
    // The unit a power cut may garble as a whole when part of it was being
    // written: bytes an epoch does not write but that share such a sector
    // with bytes it writes are either no longer needed, staged, or final
    // and restored from the journal by the next epoch (see PurgeMover). 1
    // where only a kill is survived.
    quint64 sector = 1;
};

// One epoch: it writes the destination bytes [begin, end). Those of its
// sources that it overwrites itself, the mailbox bytes [stageFrom,
// stageFrom + stageSize), are copied to the journal before it starts (a
// staged epoch); an unstaged one overwrites only deleted bytes and sources
// of epochs already recorded, so it can simply be done again. The sectors
// it writes reach no further than its end, its stage or deleted bytes.
struct PurgeEpoch
{
    quint64 begin = 0;
    quint64 end = 0;
    quint64 stageFrom = 0;
    quint64 stageSize = 0;
    bool isStaged() const { return stageSize != 0; }
};

// The destination bytes the moves write lie in [destinationBegin(moves),
// destinationEnd(moves)), in one piece.
quint64 destinationBegin(const QList<PurgeMove> &moves);
quint64 destinationEnd(const QList<PurgeMove> &moves);
// The index of the move that writes destination byte `at`, or -1.
qsizetype moveAt(const QList<PurgeMove> &moves, quint64 at);
// The epoch that follows once every destination byte below `done` is final;
// an empty one (begin == end) when nothing is left.
PurgeEpoch nextEpoch(const QList<PurgeMove> &moves, quint64 done, const EpochLimits &limits);
// The most bytes any epoch stages: what the journal must hold room for.
quint64 largestStage(const QList<PurgeMove> &moves, const EpochLimits &limits);
// Appends the move of `size` bytes from `from` to `to`, merged into the
// last move when it continues it.
void addMove(QList<PurgeMove> &moves, quint64 from, quint64 to, quint64 size);

} // namespace Morvane
