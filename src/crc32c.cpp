// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define MORVANE_CRC32C_SSE42 1
#endif

namespace Morvane {

namespace {

// A table byte at a time where the processor has no instruction for it:
// the journal's records are small, but staged bytes reach 64 MiB an epoch.
constexpr std::array<quint32, 256> makeTable()
{
    std::array<quint32, 256> table{};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? (value >> 1) ^ 0x82F63B78u : value >> 1;
        table[i] = value;
    }
    return table;
}

constexpr std::array<quint32, 256> table = makeTable();

#if defined(MORVANE_CRC32C_SSE42)
// The same polynomial in one instruction per 8 bytes, some twenty times the
// table's speed.
__attribute__((target("sse4.2"))) quint32 hardwareCrc(const char *data, qsizetype size, quint32 crc)
{
    quint64 value = crc;
    for (; size >= 8; data += 8, size -= 8) {
        quint64 word;
        std::memcpy(&word, data, 8);
        value = _mm_crc32_u64(value, word);
    }
    quint32 narrow = quint32(value);
    for (; size > 0; ++data, --size)
        narrow = _mm_crc32_u8(narrow, quint8(*data));
    return narrow;
}

const bool hasHardwareCrc = __builtin_cpu_supports("sse4.2");
#endif

} // namespace

quint32 crc32c(const char *data, qsizetype size, quint32 crc)
{
#if defined(MORVANE_CRC32C_SSE42)
    if (hasHardwareCrc)
        return ~hardwareCrc(data, size, ~crc);
#endif
    crc = ~crc;
    for (qsizetype i = 0; i < size; ++i)
        crc = table[(crc ^ quint8(data[i])) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

} // namespace Morvane
