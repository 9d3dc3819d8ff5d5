#pragma once

#include <QtGlobal>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Morvane {

// Returns the first position p in [from, end - 1) with p[0] == a and
// p[1] == b, or null. Looking for a pair such as LF 'F' filters sixteen
// bytes at a time, so the rare candidates cost a check each and the long
// stretches between them cost next to nothing; a search for the whole word
// ("\nFrom ") through memmem, or a hop from one LF to the next, is several
// times slower on mail, whose lines are short.
inline const char *findBytePair(const char *from, const char *end, char a, char b)
{
    const char *p = from;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(a);
    const __m128i second = _mm_set1_epi8(b);
    while (end - p >= 17) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
        const int mask =
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, first), _mm_cmpeq_epi8(y, second)));
        if (mask != 0)
            return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
#endif
    for (; end - p >= 2; ++p) {
        if (p[0] == a && p[1] == b)
            return p;
    }
    return nullptr;
}

} // namespace Morvane
