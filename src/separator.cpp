// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "separator.h"

#include "bytesearch.h"

#include <algorithm>
#include <cstring>

namespace Morvane {

namespace {

constexpr char separatorPrefix[] = "From ";
constexpr qsizetype separatorPrefixSize = 5;

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

inline quint32 byteClass(char c)
{
    if (isDigit(c))
        return 'd';
    return c == ':' ? ':' : 0;
}

// "dd:d" in the window followed by a digit completes the time "dd:dd".
constexpr quint32 timeHead =
    (quint32('d') << 24) | (quint32('d') << 16) | (quint32(':') << 8) | 'd';

} // namespace

bool isSeparatorLine(QByteArrayView line)
{
    if (line.size() < separatorPrefixSize ||
        std::memcmp(line.data(), separatorPrefix, separatorPrefixSize) != 0)
        return false;
    // The dot of the pattern stops at LF, so the time must stand before it.
    // Each read of a message tests two of these lines, so rather than
    // trying the time at every byte, only the colons are looked at: the
    // time "dd:dd" is a colon with two digits on either side.
    const char *const begin = line.data() + separatorPrefixSize;
    const char *const end = line.data() + line.size();
    const void *lf = std::memchr(begin, '\n', size_t(end - begin));
    const char *const lineEnd = lf ? static_cast<const char *>(lf) : end;
    const char *const limit = std::min(lineEnd, end - 2);
    for (const char *colon = begin + 2; colon < limit; ++colon) {
        colon = static_cast<const char *>(std::memchr(colon, ':', size_t(limit - colon)));
        if (!colon)
            break;
        if (isDigit(colon[-2]) && isDigit(colon[-1]) && isDigit(colon[1]) && isDigit(colon[2]))
            return true;
    }
    return false;
}

qsizetype separatorLineSize(QByteArrayView data, bool endsFile)
{
    const void *lf = data.isEmpty() ? nullptr : std::memchr(data.data(), '\n', size_t(data.size()));
    const qsizetype size =
        lf ? static_cast<const char *>(lf) - data.data() + 1 : (endsFile ? data.size() : 0);
    return size > 0 && isSeparatorLine(data.first(size)) ? size : 0;
}

void SeparatorScanner::feed(const char *data, qsizetype size, QList<Line> &found)
{
    const quint64 base = m_position;
    qsizetype i = 0;
    while (i < size) {
        switch (m_state) {
        case State::LineStart: {
            while (i < size && m_prefixMatched < separatorPrefixSize &&
                   data[i] == separatorPrefix[m_prefixMatched]) {
                ++i;
                ++m_prefixMatched;
            }
            if (m_prefixMatched == separatorPrefixSize) {
                m_state = State::Candidate;
                m_matched = false;
                m_window = 0;
            } else if (i < size) {
                if (data[i] == '\n') {
                    // A short line such as "Fro" LF: the next line starts behind it.
                    ++i;
                    m_lineStart = base + i;
                    m_prefixMatched = 0;
                } else {
                    m_state = State::Ordinary;
                }
            }
            break;
        }
        case State::Ordinary: {
            // Only a line that follows an LF can begin with "From ". An LF
            // too close to the end of the chunk to tell goes to LineStart,
            // which matches "From " across chunks.
            const char *const end = data + size;
            const char *next = nullptr;
            for (const char *p = data + i; const char *hit = findBytePair(p, end, '\n', 'F');) {
                p = hit + 1;
                if (end - p < separatorPrefixSize ||
                    std::memcmp(p, separatorPrefix, separatorPrefixSize) == 0) {
                    next = p;
                    break;
                }
            }
            // An LF that ends the chunk may be followed by "From " in the next.
            if (!next && size > i && data[size - 1] == '\n')
                next = end;
            if (!next) {
                i = size;
                break;
            }
            i = next - data;
            m_state = State::LineStart;
            m_lineStart = base + i;
            m_prefixMatched = 0;
            break;
        }
        case State::Candidate: {
            if (m_matched) {
                const void *lf = std::memchr(data + i, '\n', size - i);
                if (!lf) {
                    i = size;
                    break;
                }
                i = static_cast<const char *>(lf) - data + 1;
                found.append({m_lineStart, base + i - m_lineStart});
                m_state = State::LineStart;
                m_lineStart = base + i;
                m_prefixMatched = 0;
                break;
            }
            while (i < size) {
                const char c = data[i++];
                if (c == '\n') {
                    m_state = State::LineStart;
                    m_lineStart = base + i;
                    m_prefixMatched = 0;
                    break;
                }
                if (m_window == timeHead && isDigit(c)) {
                    m_matched = true;
                    break;
                }
                m_window = (m_window << 8) | byteClass(c);
            }
            break;
        }
        }
    }
    m_position = base + size;
}

void SeparatorScanner::finish(QList<Line> &found)
{
    if (m_state == State::Candidate && m_matched && m_position > m_lineStart)
        found.append({m_lineStart, m_position - m_lineStart});
    m_state = State::LineStart;
    m_lineStart = m_position;
    m_prefixMatched = 0;
    m_matched = false;
}

} // namespace Morvane
