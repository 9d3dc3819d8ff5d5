// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "output.h"

#include <morvane/mboxentry.h>

#include <QByteArray>

#include <deque>
#include <memory>

class QThreadPool;

namespace MboxTool {

// The largest header block "list" looks into. A block beyond it (a header
// line of a gigabyte, say) is listed without date, sender, subject and flags:
// finding them would mean copying and decoding a field of that size.
constexpr qsizetype listHeaderLimit = 16 * 1024 * 1024;

// What "list" prints about the message numbered `number`, whose separator
// line and header block are `headers`. Only the From, Date and Subject
// fields are copied out of `headers` and parsed, and the fields that hold
// flags read.
MessageSummary summarize(qsizetype number, const Morvane::MBoxEntry &entry,
                         const QByteArray &headers);

// The lines of "list", made on several threads while the caller goes on
// reading header blocks: decoding the fields costs several times what
// reading them does. The lines come out in the order the messages went in.
class ParallelListing
{
public:
    enum Format { Plain, Json };

    // `threads` 0 takes one per processor.
    explicit ParallelListing(Format format, int threads = 0);
    ~ParallelListing();
    ParallelListing(const ParallelListing &) = delete;
    ParallelListing &operator=(const ParallelListing &) = delete;

    // Queues a message; returns the lines of earlier ones that are done
    // (often none).
    QByteArray add(qsizetype number, const Morvane::MBoxEntry &entry, QByteArray headers);
    // Returns the lines of every message not returned yet.
    QByteArray finish();

    // A batch ends at this many messages or bytes of header blocks, and is
    // cut in chunks of chunkSize messages: enough to give every thread
    // work, little enough that the blocks held stay a few megabytes. A
    // chunk of 64 small messages was done before the reading thread had
    // queued the next one, so that thread spent its time waking the others.
    static constexpr qsizetype batchSize = 4096;
    static constexpr qsizetype batchBytes = 8 * 1024 * 1024;
    static constexpr qsizetype batchesInFlight = 4;
    static constexpr qsizetype chunkSize = 256;

private:
    class Batch;

    void start();
    QByteArray takeOldest();

    Format m_format;
    std::unique_ptr<QThreadPool> m_pool;
    std::unique_ptr<Batch> m_filling;
    std::deque<std::unique_ptr<Batch>> m_inFlight;
};

} // namespace MboxTool
