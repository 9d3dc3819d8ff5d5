// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "contentlength.h"
#include "separator.h"

#include <QList>
#include <QtGlobal>

#include <cstddef>
#include <functional>

namespace Morvane {

class MailFile;
class ProgressMeter;

// How a large file is cut for a scan on several threads.
struct ParallelScanSettings
{
    int threads = 1;
    // Files (ranges) smaller than this are scanned on one thread.
    quint64 threshold = 0;
    // The bytes of one piece of work; the last piece may be shorter.
    quint64 chunkSize = 0;
    // The fewest separator lines whose entries one thread builds: an index
    // of fewer than two such slices is built on the calling thread.
    qsizetype linesPerSlice = 0;
};

// The settings load() starts with: up to eight threads (no more than the
// machine has), from 32 MiB on, in chunks of 16 MiB; entries built in
// slices of at least 16384 lines.
ParallelScanSettings defaultParallelScanSettings();

// Whether scanSeparatorsInParallel() is worth it for `size` bytes.
bool useParallelScan(const ParallelScanSettings &settings, quint64 size);

// Finds the separator lines of [from, to) of `file` (`from` the start of a
// line) on several threads, in file order: exactly the lines that one
// SeparatorScanner fed the whole range and finished reports. Each chunk is
// taken from the first line that starts in it to the first line that starts
// in the next one, so that no line is ever cut, whatever a chunk boundary
// falls on (a separator line, "\nFrom", CR LF). With `probes`, each
// worker also probes the header blocks behind its lines while their bytes
// are at hand (probeHeaderBlocks()), and they are appended in line order.
// With `loose`, the bare separator lines count too (each chunk learns from
// the bytes in front of it whether its first line follows an empty line).
// Progress is reported from the calling thread only. False when a byte
// could not be read.
[[nodiscard]] bool scanSeparatorsInParallel(const MailFile &file, quint64 from, quint64 to,
                                            const ParallelScanSettings &settings,
                                            ProgressMeter &progress,
                                            QList<SeparatorScanner::Line> &lines,
                                            QList<LineProbe> *probes = nullptr,
                                            bool loose = false);

// Calls work(i) for every i in [0, count), on up to `threads` threads (the
// calling one among them), each taking the next i as it is free; returns
// once all calls have returned. A thread the system refuses leaves its share
// to the others.
void runInParallel(int threads, std::size_t count, const std::function<void(std::size_t)> &work);

} // namespace Morvane
