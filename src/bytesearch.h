// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "bytescan.h"

#include <QtGlobal>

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
    if (end - p >= ByteScan::wideBlockSize + 1)
        p = ByteScan::skipPairless(p, end, a, b);
    while (end - p >= ByteScan::blockSize + 1) {
        if (const quint32 mask = ByteScan::pairMask(p, a, b))
            return p + ByteScan::firstBit(mask);
        p += ByteScan::blockSize;
    }
    for (; end - p >= 2; ++p) {
        if (p[0] == a && p[1] == b)
            return p;
    }
    return nullptr;
}

} // namespace Morvane
