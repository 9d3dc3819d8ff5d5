// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Quoting and unquoting search for "From " instead of walking lines; the
// line-by-line reference says what they must produce.

#include "fromquoting.h"
#include "fuzzcommon.h"
#include "reference.h"

#include <cstring>
#include <memory>

using namespace Morvane;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

namespace {

// Unquotes in a heap block of exactly the data's size, where the sanitizer
// sees every access past the end (a QByteArray has spare capacity and a
// terminating zero that would hide one), and checks the contract of the
// in-place interface.
QByteArray unquote(const QByteArray &bytes)
{
    const auto buffer = std::make_unique<char[]>(size_t(bytes.size()));
    std::memcpy(buffer.get(), bytes.constData(), size_t(bytes.size()));
    const qsizetype length = unquoteFromLines(buffer.get(), bytes.size());
    FUZZ_CHECK(length >= 0 && length <= bytes.size(), "unquoteFromLines grew the data", bytes,
               QByteArray::number(length));
    if (length < bytes.size())
        FUZZ_CHECK(buffer[size_t(length)] == '\0',
                   "unquoteFromLines left no zero behind the result", bytes,
                   QByteArray(buffer.get(), bytes.size()));
    return QByteArray(buffer.get(), length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), qsizetype(size));

    // The fuzzer's own buffer has exactly `size` bytes: reads past it are caught.
    const QByteArray quoted =
        quoteFromLines(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    FUZZ_CHECK(quoted == referenceQuote(content), "quoteFromLines differs from the reference",
               referenceQuote(content), quoted);
    FUZZ_CHECK(unquote(quoted) == content, "unquoting the quoted content is not the content",
               content, unquote(quoted));

    // A stored message must never contain a line that passes for the start
    // of the next one.
    for (qsizetype pos = 0; pos < quoted.size();) {
        FUZZ_CHECK(!QByteArrayView(quoted).sliced(pos).startsWith("From "),
                   "quoted content holds a line beginning with From", content, quoted);
        const qsizetype lf = quoted.indexOf('\n', pos);
        pos = lf < 0 ? quoted.size() : lf + 1;
    }

    // Arbitrary stored bytes, not only what quoting produced.
    FUZZ_CHECK(unquote(content) == referenceUnquote(content),
               "unquoteFromLines differs from the reference", referenceUnquote(content),
               unquote(content));
    // Null data is a documented no-op.
    FUZZ_CHECK(unquoteFromLines(nullptr, qsizetype(size)) == qsizetype(size),
               "unquoteFromLines(nullptr) changed the length", QByteArray(), QByteArray());
    return 0;
}
