// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The floor of a purge (purgefloor.h): deletes the messages numbered N
// (counted from 1, as mboxtool delete counts them) from FILE in place, with
// one scan, the survivors moved by pread/pwrite, one ftruncate and, with
// --sync, one fdatasync.
//
//   purgefloor [--sync] FILE N...
//
// Prints one JSON line: the time from open to the end of the sync, the
// messages found, deleted and the size afterwards.

#include "purgefloor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    int arg = 1;
    bool sync = false;
    if (arg < argc && std::strcmp(argv[arg], "--sync") == 0) {
        sync = true;
        ++arg;
    }
    if (argc - arg < 2) {
        std::fprintf(stderr, "usage: purgefloor [--sync] FILE N...\n");
        return 2;
    }
    const char *const file = argv[arg++];
    const auto started = std::chrono::steady_clock::now();
    const int fd = open(file, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror(file);
        return 1;
    }
    std::vector<std::uint64_t> starts;
    std::uint64_t size = 0;
    if (!PurgeFloor::scan(fd, &starts, &size)) {
        std::perror(file);
        return 1;
    }
    std::vector<bool> deleted(starts.size(), false);
    std::size_t count = 0;
    for (; arg < argc; ++arg) {
        char *end = nullptr;
        const unsigned long long number = std::strtoull(argv[arg], &end, 10);
        if (*argv[arg] == '\0' || *end != '\0' || number < 1 || number > starts.size()) {
            std::fprintf(stderr, "purgefloor: no message %s (the file has %zu)\n", argv[arg],
                         starts.size());
            return 66;
        }
        if (!deleted[number - 1])
            ++count;
        deleted[number - 1] = true;
    }
    std::uint64_t newSize = 0;
    const std::vector<PurgeFloor::Run> runs = PurgeFloor::plan(starts, size, deleted, &newSize);
    if (!PurgeFloor::move(fd, runs, newSize, sync) || close(fd) != 0) {
        std::perror(file);
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("{\"op\": \"purgefloor\", \"seconds\": %.6f, \"messages\": %zu, \"deleted\": %zu, "
                "\"new_size\": %llu, \"sync\": %s}\n",
                seconds, starts.size(), count, static_cast<unsigned long long>(newSize),
                sync ? "true" : "false");
    return 0;
}
