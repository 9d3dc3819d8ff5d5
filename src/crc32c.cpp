#include "crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define MORVANE_CRC32C_SSE42 1
#endif

namespace Morvane {

namespace {

// One table byte at a time where the processor has no instruction for it;
// the append intent checksums every byte a save writes, so x86-64 uses the
// SSE 4.2 instruction when the processor has it.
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

#ifdef MORVANE_CRC32C_SSE42
__attribute__((target("sse4.2"))) quint32 crc32cHardware(const char *data, qsizetype size,
                                                         quint32 crc)
{
    quint64 value = crc;
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        std::memcpy(&word, data + i, 8);
        value = _mm_crc32_u64(value, word);
    }
    crc = quint32(value);
    for (; i < size; ++i)
        crc = _mm_crc32_u8(crc, quint8(data[i]));
    return crc;
}

const bool hasHardware = __builtin_cpu_supports("sse4.2");
#endif

} // namespace

quint32 crc32c(const char *data, qsizetype size, quint32 crc)
{
    crc = ~crc;
#ifdef MORVANE_CRC32C_SSE42
    if (hasHardware)
        return ~crc32cHardware(data, size, crc);
#endif
    for (qsizetype i = 0; i < size; ++i)
        crc = table[(crc ^ quint8(data[i])) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

} // namespace Morvane
