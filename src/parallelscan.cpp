// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "parallelscan.h"

#include "mailfile.h"
#include "mboxlog.h"
#include "progress.h"

#include <QByteArray>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

// Each worker takes the next chunk, finds where its first line starts (the
// byte behind the first LF at or after the byte in front of the chunk) and
// scans from there to where the next chunk's first line starts, found the
// same way. The pieces thus meet at line starts, the one state in which a
// SeparatorScanner can be started and stopped without losing anything, and
// their lines, put in chunk order, are those of one scan over the whole.

namespace Morvane {

namespace {

// Small enough that a block read by pread() is still in the core's own
// cache when it is scanned: 1 MiB blocks made a parallel load of 512 MiB
// of small messages 55 ms instead of 44 ms in a fresh process.
constexpr qint64 blockSize = 128 * 1024;
// Read behind each block and left to the next, so that a header block the
// block's end cuts is probed from the bytes at hand, not read once more.
constexpr qint64 headerLookahead = 16 * 1024;
// How often the calling thread looks at the workers' progress.
constexpr auto progressInterval = std::chrono::milliseconds(50);

struct Chunk
{
    QList<SeparatorScanner::Line> lines;
    // Line indices within the chunk.
    QList<LineProbe> probes;
    bool failed = false;
};

class ChunkScanner
{
public:
    ChunkScanner(const MailFile &file, quint64 from, quint64 to, std::atomic<quint64> &scanned,
                 bool probe, bool loose)
        : m_file(file), m_from(from), m_to(to), m_scanned(scanned), m_probe(probe), m_loose(loose),
          m_block(blockSize + headerLookahead, Qt::Uninitialized)
    {}

    // Scans the chunk that begins at `start`, `size` bytes nominally.
    void scan(quint64 start, quint64 size, Chunk &chunk)
    {
        const quint64 end = qMin(m_to, start + size);
        quint64 pos = 0;
        if (!lineStartFrom(start, &pos)) {
            chunk.failed = true;
            return;
        }
        bool afterEmptyLine = true;
        if (m_loose && pos > 0 && pos < m_to) {
            char before[3];
            const quint64 back = qMin<quint64>(pos, 3);
            if (read(pos - back, qint64(back)) != qint64(back)) {
                chunk.failed = true;
                return;
            }
            std::memcpy(before, m_block.constData(), size_t(back));
            afterEmptyLine = followsEmptyLine(QByteArrayView(before, qsizetype(back)), pos);
        }
        SeparatorScanner scanner(pos, m_loose, afterEmptyLine);
        // The strict scan probes each header block as it passes it; the
        // loose one probes them behind each block.
        std::optional<HeaderBlockFolder> folder;
        if (m_probe && !m_loose) {
            folder.emplace(chunk.probes);
            folder->attach(scanner);
        }
        bool done = pos >= end && end != m_to;
        while (!done && pos < m_to) {
            const qint64 got = read(
                pos, qMin<qint64>(blockSize + (folder ? headerLookahead : 0), qint64(m_to - pos)));
            if (got <= 0) {
                chunk.failed = true;
                return;
            }
            qsizetype use = qsizetype(qMin<qint64>(got, blockSize));
            // The chunk ends behind the first LF at or after the byte in
            // front of the next chunk.
            if (end != m_to && pos + quint64(got) >= end) {
                const qsizetype look = end - 1 > pos ? qsizetype(end - 1 - pos) : 0;
                if (const void *lf =
                        std::memchr(m_block.constData() + look, '\n', size_t(got - look))) {
                    use = static_cast<const char *>(lf) - m_block.constData() + 1;
                    done = true;
                }
            }
            const qsizetype known = chunk.lines.size();
            if (folder) {
                folder->setEndsRange(pos + quint64(got) == m_to);
                folder->setLookahead(qsizetype(got) - use);
            }
            scanner.feed(m_block.constData(), use, chunk.lines);
            const bool probed =
                folder ? folder->finishFeed(chunk.lines, m_to, m_readHeader)
                       : !m_probe || probeHeaderBlocks(chunk.lines, known,
                                                       QByteArrayView(m_block.constData(), use),
                                                       pos, m_to, m_readHeader, chunk.probes);
            if (!probed) {
                chunk.failed = true;
                return;
            }
            m_scanned.fetch_add(quint64(use), std::memory_order_relaxed);
            pos += quint64(use);
        }
        if (pos == m_to)
            scanner.finish(chunk.lines);
    }

private:
    qint64 read(quint64 pos, qint64 size)
    {
        const qint64 got = m_file.readAt(pos, m_block.data(), size);
        if (got < 0)
            reportFileError("Cannot read mbox file", m_file.fileName());
        return got;
    }

    // The first line start at or after `offset`: `from`, or the byte behind
    // an LF; the end of the range when no line starts there.
    bool lineStartFrom(quint64 offset, quint64 *start)
    {
        if (offset <= m_from) {
            *start = m_from;
            return true;
        }
        for (quint64 pos = offset - 1; pos < m_to;) {
            const qint64 got = read(pos, qMin<qint64>(64 * 1024, qint64(m_to - pos)));
            if (got <= 0)
                return false;
            if (const void *lf = std::memchr(m_block.constData(), '\n', size_t(got))) {
                *start = pos + quint64(static_cast<const char *>(lf) - m_block.constData()) + 1;
                return true;
            }
            pos += quint64(got);
        }
        *start = m_to;
        return true;
    }

    const MailFile &m_file;
    const quint64 m_from;
    const quint64 m_to;
    std::atomic<quint64> &m_scanned;
    const bool m_probe;
    const bool m_loose;
    QByteArray m_block;
    // Reads the rest of a header block that the block cuts.
    const ReadAt m_readHeader = [this](quint64 offset, qsizetype size) {
        QByteArray data(size, Qt::Uninitialized);
        qsizetype have = 0;
        while (have < size) {
            const qint64 got =
                m_file.readAt(offset + quint64(have), data.data() + have, size - have);
            if (got <= 0) {
                if (got < 0)
                    reportFileError("Cannot read mbox file", m_file.fileName());
                break;
            }
            have += qsizetype(got);
        }
        data.truncate(have);
        return data;
    };
};

} // namespace

ParallelScanSettings defaultParallelScanSettings()
{
    ParallelScanSettings settings;
    settings.threads = qBound(1, QThread::idealThreadCount(), 8);
    settings.threshold = 32 * 1024 * 1024;
    settings.chunkSize = 16 * 1024 * 1024;
    // Building an entry takes a few nanoseconds: below this a thread costs
    // more to start than it saves.
    settings.linesPerSlice = 16 * 1024;
    return settings;
}

bool useParallelScan(const ParallelScanSettings &settings, quint64 size)
{
    return settings.threads > 1 && settings.chunkSize > 0 && size >= settings.threshold &&
           size > settings.chunkSize;
}

void runInParallel(int threads, std::size_t count, const std::function<void(std::size_t)> &work)
{
    std::atomic<std::size_t> next{0};
    const auto take = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;)
            work(i);
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::size_t(qMax(1, threads)) - 1;
    helpers.reserve(qMin(wanted, count));
    for (std::size_t i = 0; i < wanted && i + 1 < count; ++i) {
        try {
            helpers.emplace_back(take);
        } catch (const std::system_error &) {
            qCDebug(mailboxLog) << "Cannot start a thread to index mbox file";
            break;
        }
    }
    take();
    for (std::thread &helper : helpers)
        helper.join();
}

bool scanSeparatorsInParallel(const MailFile &file, quint64 from, quint64 to,
                              const ParallelScanSettings &settings, ProgressMeter &progress,
                              QList<SeparatorScanner::Line> &lines, QList<LineProbe> *probes,
                              bool loose)
{
    const quint64 chunkSize = settings.chunkSize;
    const std::size_t chunkCount = std::size_t((to - from + chunkSize - 1) / chunkSize);
    std::vector<Chunk> chunks(chunkCount);
    std::atomic<std::size_t> next{0};
    std::atomic<quint64> scanned{0};
    std::mutex mutex;
    std::condition_variable finished;
    int running = qMin(settings.threads, int(chunkCount));

    const auto work = [&] {
        ChunkScanner scanner(file, from, to, scanned, probes != nullptr, loose);
        for (std::size_t i; (i = next.fetch_add(1)) < chunkCount;)
            scanner.scan(from + quint64(i) * chunkSize, chunkSize, chunks[i]);
        const std::lock_guard<std::mutex> guard(mutex);
        --running;
        finished.notify_one();
    };
    std::vector<std::thread> threads;
    threads.reserve(std::size_t(running));
    {
        // A thread the system refuses leaves its chunks to the others, or
        // all of them to the calling thread.
        const std::lock_guard<std::mutex> guard(mutex);
        for (int i = running; i > 0; --i) {
            try {
                threads.emplace_back(work);
            } catch (const std::system_error &) {
                qCDebug(mailboxLog) << "Cannot start a thread to scan mbox file" << file.fileName();
                break;
            }
        }
        running = int(threads.size());
    }
    if (threads.empty()) {
        running = 1;
        work();
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished.wait_for(lock, progressInterval, [&] { return running == 0; })) {
            lock.unlock();
            progress.advance(scanned.load(std::memory_order_relaxed));
            lock.lock();
        }
    }
    for (std::thread &thread : threads)
        thread.join();

    qsizetype total = 0;
    for (const Chunk &chunk : chunks) {
        if (chunk.failed)
            return false;
        total += chunk.lines.size();
    }
    lines.reserve(lines.size() + total);
    for (const Chunk &chunk : chunks) {
        if (probes) {
            for (const LineProbe &probe : chunk.probes)
                probes->append({lines.size() + probe.line, probe.probe});
        }
        lines.append(chunk.lines);
    }
    return true;
}

} // namespace Morvane
