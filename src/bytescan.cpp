// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "bytescan.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MORVANE_BYTESCAN_AVX2 1
#endif

// A message of 50 KB is searched for ">F" in full on every read, and load()
// searches the whole file for LF 'F': over such stretches two 32-byte
// vectors per wide block take half the instructions of four 16-byte ones.
// The baseline build cannot assume them, so the processor is asked once.

namespace Morvane::ByteScan {

const char *skipPairlessBaseline(const char *p, const char *end, char a, char b)
{
    while (end - p >= wideBlockSize + 1 && !anyPair(p, a, b))
        p += wideBlockSize;
    return p;
}

namespace {

#if defined(MORVANE_BYTESCAN_AVX2)
__attribute__((target("avx2"))) const char *skipPairlessAvx2(const char *p, const char *end, char a,
                                                             char b)
{
    const __m256i va = _mm256_set1_epi8(a);
    const __m256i vb = _mm256_set1_epi8(b);
    const auto pairs = [&](const char *q) __attribute__((target("avx2")))
    {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 1));
        return _mm256_and_si256(_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(y, vb));
    };
    while (end - p >= wideBlockSize + 1) {
        const __m256i any = _mm256_or_si256(pairs(p), pairs(p + 32));
        if (!_mm256_testz_si256(any, any))
            break;
        p += wideBlockSize;
    }
    return p;
}
#endif

using Skip = const char *(*)(const char *, const char *, char, char);

Skip chooseSkip()
{
#if defined(MORVANE_BYTESCAN_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return skipPairlessAvx2;
#endif
    return skipPairlessBaseline;
}

} // namespace

const char *skipPairless(const char *p, const char *end, char a, char b)
{
    static const Skip skip = chooseSkip();
    return skip(p, end, a, b);
}

} // namespace Morvane::ByteScan
