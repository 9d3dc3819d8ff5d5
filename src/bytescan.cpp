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

template<bool lines> inline bool isMark(char x, char y)
{
    if constexpr (lines) {
        // The bytes that differ from LF, CR and 'F' in the case bit alone
        // come along: one vector lookup tells all of them apart.
        const char z = char(y | 0x20);
        return (x == '\n' && (z == '\n' + 0x20 || z == '\r' + 0x20 || z == 'f')) ||
               (x == '-' && z == 'l');
    }
    return (x == '\n' && (y == '\n' || y == '\r')) || (x == '-' && (y | 0x20) == 'l');
}

// Bit i: p[i], p[i + 1] is a header mark; with `lines`, also LF 'F'.
template<bool lines> inline quint32 headerMarkMask(const char *p)
{
#if defined(__SSE2__)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
    __m128i after = _mm_or_si128(_mm_cmpeq_epi8(y, _mm_set1_epi8('\n')),
                                 _mm_cmpeq_epi8(y, _mm_set1_epi8('\r')));
    if constexpr (lines)
        after = _mm_or_si128(after, _mm_cmpeq_epi8(y, _mm_set1_epi8('F')));
    const __m128i empty = _mm_and_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')), after);
    const __m128i dash =
        _mm_and_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')),
                      _mm_cmpeq_epi8(_mm_or_si128(y, _mm_set1_epi8(0x20)), _mm_set1_epi8('l')));
    return quint32(_mm_movemask_epi8(_mm_or_si128(empty, dash)));
#else
    quint32 mask = 0;
    for (int i = 0; i < blockSize; ++i) {
        const char x = p[i];
        const char y = p[i + 1];
        mask |= quint32(isMark<lines>(x, y)) << i;
    }
    return mask;
#endif
}

template<bool lines> const char *findHeaderMarkBaseline(const char *p, const char *end)
{
    while (end - p >= blockSize + 1) {
        if (const quint32 mask = headerMarkMask<lines>(p))
            return p + firstBit(mask);
        p += blockSize;
    }
    for (; end - p >= 2; ++p) {
        if (isMark<lines>(p[0], p[1]))
            return p;
    }
    return nullptr;
}

#if defined(MORVANE_BYTESCAN_AVX2)
template<bool lines>
__attribute__((target("avx2"))) const char *findHeaderMarkAvx2(const char *p, const char *end)
{
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i dash = _mm256_set1_epi8('-');
    const __m256i ell = _mm256_set1_epi8('l');
    const __m256i caseBit = _mm256_set1_epi8(0x20);
    // With the case bit set, the three bytes that may follow a mark's first
    // byte (LF CR 'L' become '*' '-' 'l') differ in their low nibble: one
    // lookup by it gives the byte to expect, another the first byte of the
    // mark (LF or '-'). 0x80 stands where none is expected. LF 'F' counts
    // only with the space of "From " behind it, as "From:" begins a line in
    // nearly every header block.
    const __m256i expectSecond =
        _mm256_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, '*', -128, 'l',
                         '-', -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                         -128, '*', -128, 'l', '-', -128, -128);
    const __m256i expectFirst =
        _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, '-', '\n', 0, 0, //
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, '-', '\n', 0, 0);
    const __m256i capitalF = _mm256_set1_epi8('F');
    const __m256i space = _mm256_set1_epi8(' ');
    // The test for "From " reads five bytes behind each position.
    constexpr int reach = lines ? 5 : 1;
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const auto marksAt = [&](const char *q) __attribute__((target("avx2")))
    {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 1));
        if constexpr (lines) {
            const __m256i z = _mm256_or_si256(y, caseBit);
            const __m256i low = _mm256_and_si256(z, nibble);
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 5));
            const __m256i from = _mm256_and_si256(
                _mm256_and_si256(_mm256_cmpeq_epi8(x, lf), _mm256_cmpeq_epi8(y, capitalF)),
                _mm256_cmpeq_epi8(w, space));
            return _mm256_or_si256(
                from,
                _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(expectSecond, low), z),
                                 _mm256_cmpeq_epi8(_mm256_shuffle_epi8(expectFirst, low), x)));
        }
        const __m256i after = _mm256_or_si256(_mm256_cmpeq_epi8(y, lf), _mm256_cmpeq_epi8(y, cr));
        return _mm256_or_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(x, lf), after),
            _mm256_and_si256(_mm256_cmpeq_epi8(x, dash),
                             _mm256_cmpeq_epi8(_mm256_or_si256(y, caseBit), ell)));
    };
    // Two vectors per test: most header blocks hold their first mark, the
    // empty line, hundreds of bytes in.
    while (end - p >= 64 + reach) {
        const __m256i low = marksAt(p);
        const __m256i high = marksAt(p + 32);
        const __m256i any = _mm256_or_si256(low, high);
        if (!_mm256_testz_si256(any, any)) {
            if (const quint32 mask = quint32(_mm256_movemask_epi8(low)))
                return p + firstBit(mask);
            return p + 32 + firstBit(quint32(_mm256_movemask_epi8(high)));
        }
        p += 64;
    }
    if (end - p >= 32 + reach) {
        if (const quint32 mask = quint32(_mm256_movemask_epi8(marksAt(p))))
            return p + firstBit(mask);
        p += 32;
    }
    return findHeaderMarkBaseline<lines>(p, end);
}
#endif

using Find = const char *(*)(const char *, const char *);

template<bool lines> Find chooseFind()
{
#if defined(MORVANE_BYTESCAN_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return findHeaderMarkAvx2<lines>;
#endif
    return findHeaderMarkBaseline<lines>;
}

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

const char *findHeaderMark(const char *p, const char *end)
{
    static const Find find = chooseFind<false>();
    return find(p, end);
}

const char *findHeaderLineMark(const char *p, const char *end)
{
    static const Find find = chooseFind<true>();
    return find(p, end);
}

const char *skipPairless(const char *p, const char *end, char a, char b)
{
    static const Skip skip = chooseSkip();
    return skip(p, end, a, b);
}

} // namespace Morvane::ByteScan
