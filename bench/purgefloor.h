// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// The least work a compaction in place can do, with nothing but the C
// library: one scan for the messages' starts (in pieces, on every core), the survivors
// moved down with pread/pwrite, one ftruncate and at most one sync. No
// lock, no journal, no check: it survives nothing, and is the yardstick the
// library's purge is measured against (bench/purgefloor.cpp) and compared
// with byte for byte (tests/tst_purgefloor.cpp).
//
// A message starts at offset 0 and behind every LF that is followed by
// "From "; it reaches up to the next start (the empty line in front of the
// next separator line included) or to the end of the file. That is the
// library's index on files whose body lines beginning with "From " are
// quoted, as the benchmark corpora's are.

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace PurgeFloor {

// The offsets behind the LFs in [begin, end) of the file open as `fd` that
// are followed by "From ", ascending. False when a read fails.
inline bool scanRange(int fd, std::uint64_t begin, std::uint64_t end,
                      std::vector<std::uint64_t> *starts)
{
    constexpr std::size_t blockSize = 128 * 1024;
    constexpr char needle[] = "\nFrom ";
    constexpr std::size_t needleSize = sizeof needle - 1;
    std::vector<char> block(blockSize + needleSize - 1);
    for (std::uint64_t at = begin; at < end; at += blockSize) {
        // Each block is read with the bytes a match at its last LF needs.
        const std::size_t want = std::size_t(std::min<std::uint64_t>(blockSize, end - at));
        std::size_t have = 0;
        while (have < want + needleSize - 1) {
            const ssize_t n =
                pread(fd, block.data() + have, want + needleSize - 1 - have, off_t(at + have));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;
            have += std::size_t(n);
        }
        const char *const data = block.data();
        const char *p = data;
        const char *const last = data + std::min(want, have); // LFs before this count
        while (p < last) {
            const void *hit = std::memchr(p, '\n', std::size_t(last - p));
            if (!hit)
                break;
            const char *const line = static_cast<const char *>(hit);
            if (std::size_t(data + have - line) >= needleSize &&
                std::memcmp(line, needle, needleSize) == 0)
                starts->push_back(at + std::uint64_t(line - data) + 1);
            p = line + 1;
        }
    }
    return true;
}

// The offsets at which the messages of the file open as `fd` start, in
// ascending order, and the file's size behind the last one; the file is
// scanned in as many pieces as the machine has cores, as the library's
// index is. False when a read or fstat fails.
inline bool scan(int fd, std::vector<std::uint64_t> *starts, std::uint64_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    *size = std::uint64_t(st.st_size);
    starts->clear();
    if (*size == 0)
        return true;
    const std::uint64_t pieces =
        std::clamp<std::uint64_t>(std::thread::hardware_concurrency(), 1, 64);
    const std::uint64_t piece = (*size + pieces - 1) / pieces;
    std::vector<std::vector<std::uint64_t>> found(pieces);
    std::vector<char> ok(pieces, 1);
    std::vector<std::thread> threads;
    for (std::uint64_t i = 0; i < pieces; ++i) {
        const std::uint64_t begin = std::min(*size, i * piece);
        const std::uint64_t end = std::min(*size, begin + piece);
        threads.emplace_back(
            [&, i, begin, end] { ok[i] = scanRange(fd, begin, end, &found[i]) ? 1 : 0; });
    }
    for (std::thread &thread : threads)
        thread.join();
    starts->push_back(0);
    for (std::uint64_t i = 0; i < pieces; ++i) {
        if (!ok[i])
            return false;
        starts->insert(starts->end(), found[i].begin(), found[i].end());
    }
    return true;
}

// One stretch that moves down: `size` bytes from `from` to `to`.
struct Run
{
    std::uint64_t from;
    std::uint64_t to;
    std::uint64_t size;
};

// The moves that delete the messages whose `deleted[i]` is true (messages
// counted from 0, as `starts` has them; a shorter vector keeps the rest),
// consecutive survivors merged; `*newSize` gets the size afterwards.
inline std::vector<Run> plan(const std::vector<std::uint64_t> &starts, std::uint64_t size,
                             const std::vector<bool> &deleted, std::uint64_t *newSize)
{
    std::vector<Run> runs;
    std::uint64_t to = 0;
    bool cutting = false;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::uint64_t begin = starts[i];
        const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1] : size;
        if (i < deleted.size() && deleted[i]) {
            if (!cutting)
                to = begin;
            cutting = true;
            continue;
        }
        if (!cutting)
            continue;
        if (!runs.empty() && runs.back().from + runs.back().size == begin &&
            runs.back().to + runs.back().size == to)
            runs.back().size += end - begin;
        else
            runs.push_back({begin, to, end - begin});
        to += end - begin;
    }
    *newSize = cutting ? to : size;
    return runs;
}

// Carries out `runs` ascending through one buffer, cuts the file at
// `newSize` and syncs it once when `sync`. False, with errno, on failure.
inline bool move(int fd, const std::vector<Run> &runs, std::uint64_t newSize, bool sync)
{
    constexpr std::size_t bufferSize = 1024 * 1024;
    std::vector<char> buffer(bufferSize);
    for (const Run &run : runs) {
        for (std::uint64_t done = 0; done < run.size;) {
            const std::size_t want =
                std::size_t(std::min<std::uint64_t>(run.size - done, bufferSize));
            const ssize_t got = pread(fd, buffer.data(), want, off_t(run.from + done));
            if (got <= 0) {
                if (got < 0 && errno == EINTR)
                    continue;
                if (got == 0)
                    errno = EIO;
                return false;
            }
            for (ssize_t put = 0; put < got;) {
                const ssize_t n = pwrite(fd, buffer.data() + put, std::size_t(got - put),
                                         off_t(run.to + done + std::uint64_t(put)));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                put += n;
            }
            done += std::uint64_t(got);
        }
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if (std::uint64_t(st.st_size) != newSize && ftruncate(fd, off_t(newSize)) != 0)
        return false;
    return !sync || fdatasync(fd) == 0;
}

} // namespace PurgeFloor
