// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// Hooks through which the tests, the fuzzers and the benchmarks reach into
// one mailbox. They are built into the static morvane-mbox-internal library
// only: the shared library neither holds nor exports them, and the public
// headers do not name them. A new hook is declared here and defined in
// testhooks.cpp, through MBoxPrivate::get().

#include <QtGlobal>

namespace Morvane {

class MBox;
class FileIo;
struct LockTimings;

// Routes the file access of one mailbox through `io` (nullptr restores the
// system's). `io` must outlive its use by the mailbox.
void setFileIo(MBox &mbox, FileIo *io);

// Lets `mbox` scan in parallel from `threshold` bytes on, in chunks of
// `chunkSize`, so that small files meet the chunk boundaries.
void setLoadChunking(MBox &mbox, quint64 threshold, quint64 chunkSize);
// Lets `mbox` build its entries on its load threads in slices of as few as
// `linesPerSlice` separator lines, so that small files meet the slice
// boundaries.
void setEntrySlices(MBox &mbox, qsizetype linesPerSlice);

// Gives one mailbox other lock timings, for tests that cannot wait for the
// real ones.
void setLockTimings(MBox &mbox, const LockTimings &timings);

// `enabled` false saves without an append intent, as before intents
// existed (a kill inside the write leaves a torn tail); for benchmarks.
void setAppendIntentEnabled(MBox &mbox, bool enabled);

// Gives one mailbox's purges other epoch limits (see EpochLimits), so that
// small files have many epochs; `maxEpoch` 0 keeps the default limits.
void setPurgeLimits(MBox &mbox, quint64 maxEpoch, quint64 minUnstaged, quint64 sector = 512);

// The older spelling of setPurgeLimits(), from when a purge could also run
// without a journal; every purge is journaled now, so `journaled` must be
// true (bench/purgebench.cpp keeps the unjournaled compaction to compare).
inline void setPurgeTuning(MBox &mbox, bool journaled, quint64 maxEpoch, quint64 minUnstaged,
                           quint64 sector = 512)
{
    Q_ASSERT(journaled);
    Q_UNUSED(journaled);
    setPurgeLimits(mbox, maxEpoch, minUnstaged, sector);
}

// How long a file must have been left alone before `mbox` caches its index
// (UseIndexCache); 0 caches at once.
void setIndexCacheQuietTime(MBox &mbox, qint64 nanoseconds);

} // namespace Morvane
