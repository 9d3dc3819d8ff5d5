// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Throughput of the mbox format helpers on generated mail, in bytes per
// second. The argument of each benchmark is the average message size.

#include "mailgen.h"

#include "fromquoting.h"
#include "separator.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::size_t corpusSize = 16 * 1024 * 1024;

// One stored mailbox per average size, made once: generating it would
// otherwise dominate short benchmark runs.
const std::string &corpus(std::int64_t averageSize)
{
    static std::map<std::int64_t, std::string> corpora;
    std::string &data = corpora[averageSize];
    if (data.empty()) {
        MorvaneBench::MailGenerator generator(42, std::uint64_t(averageSize));
        data.reserve(corpusSize + 1024 * 1024);
        while (data.size() < corpusSize)
            generator.appendStoredMessage(data);
    }
    return data;
}

std::vector<QByteArrayView> lines(const std::string &data)
{
    std::vector<QByteArrayView> result;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\n', start);
        end = end == std::string::npos ? data.size() : end + 1;
        result.emplace_back(data.data() + start, qsizetype(end - start));
        start = end;
    }
    return result;
}

// Every line of a mailbox, as a line-by-line reader would test them.
void isSeparatorLineAllLines(benchmark::State &state)
{
    const std::string &data = corpus(state.range(0));
    const std::vector<QByteArrayView> all = lines(data);
    std::int64_t separators = 0;
    for (auto _ : state) {
        for (const QByteArrayView line : all)
            separators += Morvane::isSeparatorLine(line);
        benchmark::DoNotOptimize(separators);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(data.size()));
}
BENCHMARK(isSeparatorLineAllLines)->Arg(1024)->Arg(8192)->Arg(51200);

// Only lines that begin with "From ", where the time has to be looked for.
void isSeparatorLineCandidates(benchmark::State &state)
{
    const std::string &data = corpus(state.range(0));
    std::vector<QByteArrayView> candidates;
    std::int64_t bytes = 0;
    for (const QByteArrayView line : lines(data)) {
        if (line.startsWith("From ") || line.startsWith(">From ")) {
            candidates.push_back(line.startsWith(">") ? line.sliced(1) : line);
            bytes += candidates.back().size();
        }
    }
    std::int64_t separators = 0;
    for (auto _ : state) {
        for (const QByteArrayView line : candidates)
            separators += Morvane::isSeparatorLine(line);
        benchmark::DoNotOptimize(separators);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(isSeparatorLineCandidates)->Arg(1024)->Arg(8192)->Arg(51200);

// The block scanner that load() runs, fed 1 MiB at a time like load() does.
void separatorScanner(benchmark::State &state)
{
    const std::string &data = corpus(state.range(0));
    constexpr std::size_t chunk = 1024 * 1024;
    QList<Morvane::SeparatorScanner::Line> found;
    for (auto _ : state) {
        Morvane::SeparatorScanner scanner;
        for (std::size_t at = 0; at < data.size(); at += chunk) {
            scanner.feed(data.data() + at, qsizetype(std::min(chunk, data.size() - at)), found);
            found.clear();
        }
        scanner.finish(found);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(data.size()));
}
BENCHMARK(separatorScanner)->Arg(1024)->Arg(8192)->Arg(51200);

// Quoting one message at a time, as appendMessage() does.
void quoteFromLines(benchmark::State &state)
{
    const std::string &data = corpus(state.range(0));
    std::vector<QByteArrayView> messages;
    for (std::size_t start = 0; start < data.size();) {
        std::size_t end = data.find("\n\nFrom ", start);
        end = end == std::string::npos ? data.size() : end + 2;
        messages.emplace_back(data.data() + start, qsizetype(end - start));
        start = end;
    }
    for (auto _ : state) {
        for (const QByteArrayView message : messages)
            benchmark::DoNotOptimize(Morvane::quoteFromLines(message));
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(data.size()));
}
BENCHMARK(quoteFromLines)->Arg(1024)->Arg(8192)->Arg(51200);

// Unquoting in place rewrites its input, so every iteration starts from a
// fresh copy, made while the clock is stopped.
void unquoteFromLines(benchmark::State &state)
{
    const std::string &data = corpus(state.range(0));
    std::string buffer;
    for (auto _ : state) {
        state.PauseTiming();
        buffer = data;
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            Morvane::unquoteFromLines(buffer.data(), qsizetype(buffer.size())));
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(data.size()));
}
BENCHMARK(unquoteFromLines)->Arg(1024)->Arg(8192)->Arg(51200);

// The yardstick for the two above: copying the same bytes once.
void copyBytes(benchmark::State &state)
{
    const std::string &data = corpus(state.range(0));
    std::string buffer(data.size(), '\0');
    for (auto _ : state) {
        std::memcpy(buffer.data(), data.data(), data.size());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(data.size()));
}
BENCHMARK(copyBytes)->Arg(8192);

} // namespace

BENCHMARK_MAIN();
