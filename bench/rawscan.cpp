// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The floor a mailbox index cannot beat: one sequential pass over the file
// counting the lines that begin with "From ", with nothing else done.
//   rawscan [--io read|mmap] [--find memchr|memmem] [--block KIB] [--threads N]
//           [--runs N] FILE
// "read" reads blocks of 128 KiB (or --block) into one buffer; "mmap" maps
// the whole file. --threads N cuts the file into N equal parts, each read
// with pread() and scanned on a thread of its own: the all-core floor that a
// parallel load() is held to.
// Prints one JSON line per run.

#include <sys/mman.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::size_t blockSize = 128 * 1024;
constexpr char needle[] = "\nFrom ";
constexpr std::size_t needleSize = 6;

enum class Find { Memchr, Memmem };

// Counts "\nFrom " in [data, data + size); returns where an incomplete match
// at the very end begins (size when there is none), so a block reader can
// carry it over to the next block.
std::size_t countIn(const char *data, std::size_t size, Find find, unsigned long long &count)
{
    const char *p = data;
    const char *const end = data + size;
    if (find == Find::Memchr) {
        while (const void *hit = std::memchr(p, '\n', std::size_t(end - p))) {
            p = static_cast<const char *>(hit);
            if (std::size_t(end - p) < needleSize)
                return std::size_t(p - data);
            if (std::memcmp(p + 1, needle + 1, needleSize - 1) == 0)
                ++count;
            ++p;
        }
        return size;
    }
    while (const void *hit = memmem(p, std::size_t(end - p), needle, needleSize)) {
        ++count;
        p = static_cast<const char *>(hit) + needleSize;
    }
    // Only an LF among the last five bytes can start a match cut by the end.
    const char *tail = end - (size < needleSize - 1 ? size : needleSize - 1);
    if (tail < p)
        tail = p;
    const void *lf = memrchr(tail, '\n', std::size_t(end - tail));
    return lf ? std::size_t(static_cast<const char *>(lf) - data) : size;
}

bool scanRead(const char *path, Find find, unsigned long long &count)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<char> buffer(needleSize + blockSize);
    std::size_t carried = 0;
    bool first = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data() + carried, blockSize);
        if (got < 0) {
            ::close(fd);
            return false;
        }
        if (got == 0)
            break;
        const std::size_t size = carried + std::size_t(got);
        if (first && size >= needleSize - 1 && std::memcmp(buffer.data(), needle + 1, 5) == 0)
            ++count;
        first = false;
        const std::size_t rest = countIn(buffer.data(), size, find, count);
        carried = size - rest;
        std::memmove(buffer.data(), buffer.data() + rest, carried);
    }
    ::close(fd);
    return true;
}

bool scanMmap(const char *path, Find find, unsigned long long &count)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    const std::size_t size = std::size_t(st.st_size);
    if (size == 0) {
        ::close(fd);
        return true;
    }
    void *map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return false;
    ::madvise(map, size, MADV_SEQUENTIAL);
    const char *data = static_cast<const char *>(map);
    if (size >= 5 && std::memcmp(data, needle + 1, 5) == 0)
        ++count;
    countIn(data, size, find, count);
    ::munmap(map, size);
    return true;
}

// Counts "\nFrom " whose LF lies in [from, to) of the file with pread()
// blocks; the few bytes behind `to` are read so that a match cut there is
// seen, and the one at offset 0 (no LF in front) counts for the first part.
bool scanPart(int fd, unsigned long long from, unsigned long long to, unsigned long long fileSize,
              Find find, unsigned long long &count)
{
    std::vector<char> buffer(blockSize + needleSize);
    if (from == 0 && fileSize >= needleSize - 1) {
        if (::pread(fd, buffer.data(), needleSize - 1, 0) != ssize_t(needleSize - 1))
            return false;
        if (std::memcmp(buffer.data(), needle + 1, needleSize - 1) == 0)
            ++count;
    }
    for (unsigned long long pos = from; pos < to;) {
        const unsigned long long want =
            std::min<unsigned long long>(blockSize, to - pos) + needleSize - 1;
        const ssize_t got = ::pread(fd, buffer.data(), std::min(want, fileSize - pos), off_t(pos));
        if (got <= 0)
            return false;
        const std::size_t use =
            std::min<std::size_t>({std::size_t(got), blockSize, std::size_t(to - pos)});
        // Only matches whose LF lies in [0, use) fit in these bytes: those
        // behind `use` belong to the next block.
        unsigned long long found = 0;
        countIn(buffer.data(), std::size_t(got), find, found);
        count += found;
        pos += use;
    }
    return true;
}

bool scanThreads(const char *path, Find find, int threads, unsigned long long &count)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    const unsigned long long size = static_cast<unsigned long long>(st.st_size);
    const unsigned long long part = (size + unsigned(threads) - 1) / unsigned(threads);
    std::vector<unsigned long long> counts(std::size_t(threads), 0);
    std::vector<char> ok(std::size_t(threads), 1);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        const unsigned long long from = std::min(size, part * unsigned(i));
        const unsigned long long to = std::min(size, from + part);
        workers.emplace_back([=, &counts, &ok] {
            ok[std::size_t(i)] = scanPart(fd, from, to, size, find, counts[std::size_t(i)]);
        });
    }
    bool all = true;
    for (int i = 0; i < threads; ++i) {
        workers[std::size_t(i)].join();
        count += counts[std::size_t(i)];
        all = all && ok[std::size_t(i)];
    }
    ::close(fd);
    return all;
}

} // namespace

int main(int argc, char **argv)
{
    std::string io = "read";
    std::string findName = "memchr";
    int runs = 1;
    int threads = 0;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--io" && i + 1 < argc)
            io = argv[++i];
        else if (arg == "--find" && i + 1 < argc)
            findName = argv[++i];
        else if (arg == "--block" && i + 1 < argc)
            blockSize = std::size_t(std::atoi(argv[++i])) * 1024;
        else if (arg == "--threads" && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else
            path = argv[i];
    }
    if (!path || blockSize == 0 || threads < 0 || (io != "read" && io != "mmap") ||
        (findName != "memchr" && findName != "memmem")) {
        std::fprintf(stderr, "usage: rawscan [--io read|mmap] [--find memchr|memmem] [--block KIB] "
                             "[--threads N] [--runs N] FILE\n");
        return 2;
    }
    const Find find = findName == "memchr" ? Find::Memchr : Find::Memmem;
    for (int run = 0; run < runs; ++run) {
        unsigned long long count = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = threads > 0    ? scanThreads(path, find, threads, count)
                        : io == "read" ? scanRead(path, find, count)
                                       : scanMmap(path, find, count);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) {
            std::fprintf(stderr, "rawscan: cannot read %s\n", path);
            return 1;
        }
        struct stat st;
        ::stat(path, &st);
        const std::string op = threads > 0 ? "pread-" + std::to_string(threads) + "-threads" : io;
        std::printf("{\"op\": \"raw-%s-%s\", \"file\": \"%s\", \"bytes\": %lld, \"messages\": "
                    "%llu, \"seconds\": %.6f, \"mib_per_s\": %.1f}\n",
                    op.c_str(), findName.c_str(), path, static_cast<long long>(st.st_size), count,
                    seconds, double(st.st_size) / (1024.0 * 1024.0) / seconds);
        std::fflush(stdout);
    }
    return 0;
}
