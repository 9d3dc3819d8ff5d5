// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The separator test is hand-written byte matching that stands for a
// regular expression; the block scanner is a state machine that must find
// the same lines whatever sizes the blocks arrive in.

#include "fuzzcommon.h"
#include "reference.h"
#include "separator.h"

#include <QList>

#include <cstring>
#include <memory>

#include <fuzzer/FuzzedDataProvider.h>

using namespace Morvane;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

namespace {

QByteArray describeLines(const QList<std::pair<quint64, quint64>> &lines)
{
    QByteArray text;
    for (const auto &[offset, length] : lines)
        text += QByteArray::number(offset) + '+' + QByteArray::number(length) + ' ';
    return text;
}

// A heap block of exactly the bytes' size, so that the sanitizer catches a
// read past the end that a QByteArray's spare capacity would hide.
std::unique_ptr<char[]> exactCopy(const char *bytes, qsizetype size)
{
    auto copy = std::make_unique<char[]>(size_t(size));
    std::memcpy(copy.get(), bytes, size_t(size));
    return copy;
}

void checkLine(const QByteArray &line)
{
    const bool expected = referenceIsSeparatorLine(line);
    const auto copy = exactCopy(line.constData(), line.size());
    const bool actual = isSeparatorLine(QByteArrayView(copy.get(), line.size()));
    FUZZ_CHECK(expected == actual, "isSeparatorLine disagrees with the regular expression", line,
               actual ? QByteArray("true") : QByteArray("false"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // The chunk sizes come first so that the rest of the input is the text.
    const auto pattern = input.ConsumeIntegral<uint32_t>();
    const QByteArray text = QByteArray::fromStdString(input.ConsumeRemainingBytesAsString());

    // The whole input as one line: the pattern's dot stops at the first LF.
    checkLine(text);
    // Every line, and every line cut short, as loading and reading see them.
    const QList<std::pair<quint64, quint64>> expected = referenceSeparatorLines(text);
    for (qsizetype pos = 0; pos < text.size();) {
        const qsizetype lf = text.indexOf('\n', pos);
        const qsizetype end = lf < 0 ? text.size() : lf + 1;
        const QByteArray line = text.mid(pos, end - pos);
        checkLine(line);
        if (line.endsWith('\n'))
            checkLine(line.chopped(1));
        pos = end;
    }

    // Feed the scanner in chunks of 1 to 16 bytes chosen by the pattern
    // (0 in a nibble means one large chunk, the block-based load's case).
    SeparatorScanner scanner;
    QList<SeparatorScanner::Line> found;
    qsizetype fed = 0;
    for (int round = 0; fed < text.size(); ++round) {
        const uint32_t nibble = (pattern >> ((round % 8) * 4)) & 0xf;
        const qsizetype chunk = nibble == 0 ? text.size() - fed : qsizetype(nibble);
        const qsizetype n = qMin(chunk, text.size() - fed);
        const auto copy = exactCopy(text.constData() + fed, n);
        scanner.feed(copy.get(), n, found);
        fed += n;
    }
    // An empty feed must change nothing.
    scanner.feed(text.constData() + fed, 0, found);
    scanner.finish(found);
    QList<std::pair<quint64, quint64>> actual;
    for (const SeparatorScanner::Line &line : std::as_const(found))
        actual.append({line.offset, line.length});
    FUZZ_CHECK(actual == expected, "SeparatorScanner finds other lines than the line-by-line scan",
               describeLines(expected) + "in " + Fuzz::escaped(text), describeLines(actual));
    FUZZ_CHECK(scanner.position() == quint64(text.size()), "SeparatorScanner position",
               QByteArray::number(text.size()), QByteArray::number(scanner.position()));

    // The loose rule, fed in the same chunks, against its line-by-line form.
    QList<std::pair<quint64, quint64>> looseExpected;
    bool previousEmpty = true;
    for (qsizetype pos = 0; pos < text.size();) {
        const qsizetype lf = text.indexOf('\n', pos);
        const qsizetype end = lf < 0 ? text.size() : lf + 1;
        const QByteArrayView line = QByteArrayView(text).sliced(pos, end - pos);
        if (isSeparatorLine(line) || (previousEmpty && isBareSeparatorLine(line)))
            looseExpected.append({quint64(pos), quint64(end - pos)});
        previousEmpty = line == "\n" || line == "\r\n";
        pos = end;
    }
    SeparatorScanner loose(0, true, true);
    found.clear();
    fed = 0;
    for (int round = 0; fed < text.size(); ++round) {
        const uint32_t nibble = (pattern >> ((round % 8) * 4)) & 0xf;
        const qsizetype chunk = nibble == 0 ? text.size() - fed : qsizetype(nibble);
        const qsizetype n = qMin(chunk, text.size() - fed);
        const auto copy = exactCopy(text.constData() + fed, n);
        loose.feed(copy.get(), n, found);
        fed += n;
    }
    loose.finish(found);
    actual.clear();
    for (const SeparatorScanner::Line &line : std::as_const(found))
        actual.append({line.offset, line.length});
    FUZZ_CHECK(actual == looseExpected,
               "the loose SeparatorScanner finds other lines than the line-by-line scan",
               describeLines(looseExpected) + "in " + Fuzz::escaped(text), describeLines(actual));
    return 0;
}
