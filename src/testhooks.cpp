// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "testhooks.h"

#include "mbox_p.h"

namespace Morvane {

// Each hook fetches the private object of the mailbox it is given and overwrites settings there,
// so other mailboxes keep theirs. The hooks only store values; the mailbox's own code acts on them
// later.
void setFileIo(MBox &mbox, FileIo *io)
{
    MBoxPrivate::get(mbox)->io = io ? io : FileIo::system();
}

void setLoadChunking(MBox &mbox, quint64 threshold, quint64 chunkSize)
{
    ParallelScanSettings &settings = MBoxPrivate::get(mbox)->parallelScan;
    settings.threshold = threshold;
    settings.chunkSize = chunkSize;
}

void setEntrySlices(MBox &mbox, qsizetype linesPerSlice)
{
    MBoxPrivate::get(mbox)->parallelScan.linesPerSlice = linesPerSlice;
}

void setLockTimings(MBox &mbox, const LockTimings &timings)
{
    MBoxPrivate::get(mbox)->mailLock.timings = timings;
}

void setAppendIntentEnabled(MBox &mbox, bool enabled)
{
    MBoxPrivate::get(mbox)->appendIntentEnabled = enabled;
}

void setPurgeLimits(MBox &mbox, quint64 maxEpoch, quint64 minUnstaged, quint64 sector)
{
    MBoxPrivate *d = MBoxPrivate::get(mbox);
    // The sector is picked from syncEnabled as it stands now: with syncs off, a passed 512 is
    // stored as 1. Set the sync mode before these limits.
    if (maxEpoch == 0)
        d->purgeLimits.reset();
    else
        d->purgeLimits = EpochLimits{maxEpoch, minUnstaged, d->syncEnabled ? sector : 1};
}

void setIndexCacheQuietTime(MBox &mbox, qint64 nanoseconds)
{
    MBoxPrivate::get(mbox)->indexCacheQuietTime = nanoseconds;
}

} // namespace Morvane
