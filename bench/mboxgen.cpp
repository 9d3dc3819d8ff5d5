// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Writes a reproducible mailbox of a given size or message count, for the
// benchmarks: mboxgen --output FILE (--size BYTES | --count N)
//                     [--average BYTES] [--seed N]
// Prints one JSON line with the size and message count written.

#include "mailgen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage()
{
    std::fprintf(stderr, "usage: mboxgen --output FILE (--size BYTES | --count N) "
                         "[--average BYTES] [--seed N]\n");
}

} // namespace

// Exits with 2 for a bad command line, 1 when the file cannot be created or written, and 0 once
// the JSON line is printed.
int main(int argc, char **argv)
{
    std::string output;
    unsigned long long size = 0;
    unsigned long long count = 0;
    unsigned long long average = 8192;
    unsigned long long seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so a name in last place has none to read.
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char *value = argv[++i];
        if (arg == "--output")
            output = value;
        else if (arg == "--size")
            size = std::strtoull(value, nullptr, 10);
        else if (arg == "--count")
            count = std::strtoull(value, nullptr, 10);
        else if (arg == "--average")
            average = std::strtoull(value, nullptr, 10);
        else if (arg == "--seed")
            seed = std::strtoull(value, nullptr, 10);
        else {
            usage();
            return 2;
        }
    }
    // Exactly one of the two limits must be nonzero: both unset or both given make the comparison
    // true. strtoull returns 0 for text without a number, so "--size abc" counts as unset.
    if (output.empty() || (size == 0) == (count == 0) || average == 0) {
        usage();
        return 2;
    }

    std::FILE *file = std::fopen(output.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "mboxgen: cannot create %s: %s\n", output.c_str(),
                     std::strerror(errno));
        return 1;
    }
    MorvaneBench::MailGenerator generator(seed, average);
    std::string block;
    constexpr std::size_t flushSize = 4 * 1024 * 1024;
    block.reserve(flushSize + 1024 * 1024);
    unsigned long long written = 0;
    unsigned long long messages = 0;
    bool ok = true;
    // Pending bytes count towards the size, and messages are kept whole, so the file can end past
    // it: with --size 10000 and messages of 6000 bytes, two are written, 12000 bytes in all.
    while (size != 0 ? written + block.size() < size : messages < count) {
        generator.appendStoredMessage(block);
        ++messages;
        if (block.size() >= flushSize) {
            // Once a write fails, ok stays false and later writes are skipped.
            ok = ok && std::fwrite(block.data(), 1, block.size(), file) == block.size();
            written += block.size();
            block.clear();
        }
    }
    // Writes what is left below flushSize; an empty block passes, as 0 equals 0.
    ok = ok && std::fwrite(block.data(), 1, block.size(), file) == block.size();
    written += block.size();
    // fclose comes first so that it runs even after a failed write; it also reports errors from
    // flushing stdio's buffer.
    ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "mboxgen: cannot write %s\n", output.c_str());
        return 1;
    }
    std::printf("{\"file\": \"%s\", \"bytes\": %llu, \"messages\": %llu, \"seed\": %llu}\n",
                output.c_str(), written, messages, seed);
    return 0;
}
