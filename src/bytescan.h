// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QtGlobal>

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The one home of the library's vector code. Each function looks at one
// block of sixteen bytes and answers with a bit mask, bit i for byte i, so
// that the callers stay plain loops over blocks; where the compiler offers
// no SSE2, the same answers come from a byte loop. Callers find the first
// position in a mask with firstBit(). Only the skip over long stretches
// without a byte pair, skipPairless() in bytescan.cpp, uses wider vectors
// where the processor has them.

namespace Morvane::ByteScan {

// The bytes one call looks at.
constexpr int blockSize = 16;

// Bit i is set where p[i] == a, for i in [0, 16).
inline quint32 byteMask(const char *p, char a)
{
#if defined(__SSE2__)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return quint32(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(a))));
#else
    quint32 mask = 0;
    for (int i = 0; i < blockSize; ++i)
        mask |= quint32(p[i] == a) << i;
    return mask;
#endif
}

// Bit i is set where p[i] == a and p[i + 1] == b, for i in [0, 16); reads
// the seventeen bytes p[0] to p[16].
inline quint32 pairMask(const char *p, char a, char b)
{
#if defined(__SSE2__)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
    return quint32(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(a)), _mm_cmpeq_epi8(y, _mm_set1_epi8(b)))));
#else
    quint32 mask = 0;
    for (int i = 0; i < blockSize; ++i)
        mask |= quint32(p[i] == a && p[i + 1] == b) << i;
    return mask;
#endif
}

// Bit i is set where p[i] is an LF and p[i + 1] may begin a line that
// matters in a header block: LF or CR (an empty line), 'F' (a separator
// line), 'C' or 'c' (a Content-Length header); reads p[0] to p[16].
inline quint32 headerLineMask(const char *p)
{
#if defined(__SSE2__)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
    const __m128i lower = _mm_or_si128(y, _mm_set1_epi8(0x20));
    const __m128i next = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(y, _mm_set1_epi8('\n')),
                                                   _mm_cmpeq_epi8(y, _mm_set1_epi8('\r'))),
                                      _mm_or_si128(_mm_cmpeq_epi8(y, _mm_set1_epi8('F')),
                                                   _mm_cmpeq_epi8(lower, _mm_set1_epi8('c'))));
    return quint32(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')), next)));
#else
    quint32 mask = 0;
    for (int i = 0; i < blockSize; ++i) {
        const char c = p[i + 1];
        mask |= quint32(p[i] == '\n' && (c == '\n' || c == '\r' || c == 'F' || (c | 0x20) == 'c'))
                << i;
    }
    return mask;
#endif
}

// Whether pairMask() finds a pair in any of the four blocks from p on;
// reads the 4 * blockSize + 1 bytes p[0] to p[64]. One answer for four
// blocks lets a search skip the long stretches without a hit at a fraction
// of a branch per block.
constexpr int wideBlockSize = 4 * blockSize;
inline bool anyPair(const char *p, char a, char b)
{
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    const auto pairs = [&](const char *q) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 1));
        return _mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb));
    };
    const __m128i any =
        _mm_or_si128(_mm_or_si128(pairs(p), pairs(p + blockSize)),
                     _mm_or_si128(pairs(p + 2 * blockSize), pairs(p + 3 * blockSize)));
    return _mm_movemask_epi8(any) != 0;
#else
    for (int i = 0; i < wideBlockSize; i += blockSize) {
        if (pairMask(p + i, a, b))
            return true;
    }
    return false;
#endif
}

// The first p + k * wideBlockSize from `p` on whose wide block anyPair()
// would find a pair in, or, when none is found, the first from which fewer
// than wideBlockSize + 1 bytes are left before `end`. Reads nothing at or
// behind `end`.
const char *skipPairless(const char *p, const char *end, char a, char b);
// The first position q in [p, end - 1) of a header mark: an LF followed by
// LF or CR (the start of an empty line), or '-' followed by 'L' or 'l' (as
// in "Content-Length"); null when there is none.
const char *findHeaderMark(const char *p, const char *end);
// findHeaderMark() that also stops at an LF followed by "From " (the start
// of a line that may be a separator line). Where the bytes at hand or the
// vectors cannot tell cheaply, it may also stop at an LF followed by 'F',
// 'f', '*' or '-': its caller looks at the line behind each stop anyway.
const char *findHeaderLineMark(const char *p, const char *end);

// The same with the vectors of the baseline build alone, what skipPairless()
// does on a processor without wider ones.
const char *skipPairlessBaseline(const char *p, const char *end, char a, char b);

// The lowest set bit of a mask that is not zero.
inline int firstBit(quint32 mask)
{
    Q_ASSERT(mask != 0);
    return std::countr_zero(mask);
}

// What tallyLineEnds() counted.
struct LineEndTally
{
    quint64 lf = 0;
    // The LFs with a CR in front of them (also counted in lf).
    quint64 crlf = 0;
    bool nul = false;
};

// At most this many bytes per tallyLineEnds() call: the counts go in byte
// lanes, which 255 blocks cannot overflow.
constexpr qint64 maxTallyRun = 255 * blockSize;

// Counts the LFs in [p, end), those of them behind a CR, and whether a NUL
// byte is among them; `end - p` is a multiple of blockSize up to
// maxTallyRun, and p[-1] is readable (the CR in front of the first byte).
inline LineEndTally tallyLineEnds(const char *p, const char *end)
{
    Q_ASSERT((end - p) % blockSize == 0 && end - p <= maxTallyRun);
    LineEndTally tally;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i zero = _mm_setzero_si128();
    const auto sum = [&](__m128i lanes) {
        const __m128i halves = _mm_sad_epu8(lanes, zero);
        return quint64(_mm_cvtsi128_si32(halves)) +
               quint64(_mm_cvtsi128_si32(_mm_unpackhi_epi64(halves, halves)));
    };
    __m128i lfs = zero;
    __m128i crlfs = zero;
    __m128i nuls = zero;
    for (const char *q = p; q < end; q += blockSize) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q - 1));
        const __m128i isLf = _mm_cmpeq_epi8(x, lf);
        lfs = _mm_sub_epi8(lfs, isLf);
        crlfs = _mm_sub_epi8(crlfs, _mm_and_si128(isLf, _mm_cmpeq_epi8(before, cr)));
        nuls = _mm_or_si128(nuls, _mm_cmpeq_epi8(x, zero));
    }
    tally.lf = sum(lfs);
    tally.crlf = sum(crlfs);
    tally.nul = _mm_movemask_epi8(nuls) != 0;
#else
    for (const char *q = p; q < end; ++q) {
        if (*q == '\n') {
            ++tally.lf;
            if (q[-1] == '\r')
                ++tally.crlf;
        } else if (*q == '\0') {
            tally.nul = true;
        }
    }
#endif
    return tally;
}

} // namespace Morvane::ByteScan
