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

bool isBareSeparatorLine(QByteArrayView line)
{
    if (line.size() < separatorPrefixSize + 1 ||
        std::memcmp(line.data(), separatorPrefix, separatorPrefixSize) != 0)
        return false;
    qsizetype i = separatorPrefixSize;
    const qsizetype size = line.size();
    const qsizetype wordStart = i;
    while (i < size && uchar(line[i]) > ' ' && line[i] != '\x7f')
        ++i;
    if (i == wordStart)
        return false;
    while (i < size && line[i] == ' ')
        ++i;
    if (i < size && line[i] == '\r')
        ++i;
    return i == size || line[i] == '\n';
}

bool followsEmptyLine(QByteArrayView before, quint64 at)
{
    // The line in front is LF alone or CR LF alone: behind the start of
    // the file or behind another LF.
    const qsizetype n = before.size();
    if (at == 0)
        return true;
    if (n < 1 || before[n - 1] != '\n')
        return false;
    if (at == 1 || (n >= 2 && before[n - 2] == '\n'))
        return true;
    return n >= 2 && before[n - 2] == '\r' && (at == 2 || (n >= 3 && before[n - 3] == '\n'));
}

qsizetype separatorLineSize(QByteArrayView data, bool endsFile, bool bareAllowed)
{
    if (const qsizetype size = separatorLineSize(data, endsFile); size != 0 || !bareAllowed)
        return size;
    const void *lf = data.isEmpty() ? nullptr : std::memchr(data.data(), '\n', size_t(data.size()));
    const qsizetype size =
        lf ? static_cast<const char *>(lf) - data.data() + 1 : (endsFile ? data.size() : 0);
    return size > 0 && isBareSeparatorLine(data.first(size)) ? size : 0;
}

void SeparatorScanner::feed(const char *data, qsizetype size, QList<Line> &found)
{
    if (!m_loose) {
        feedStrict(data, size, found);
        return;
    }
    const quint64 base = m_position;
    feedStrict(data, size, m_strictFound);
    feedBare(base, data, size, m_bareFound);
    mergeFound(found);
}

void SeparatorScanner::mergeFound(QList<Line> &found)
{
    // Both passes report a line once its LF is seen, so each list is in
    // file order and a line both take (a bare "From 12:34") is in both.
    qsizetype s = 0;
    qsizetype b = 0;
    while (s < m_strictFound.size() || b < m_bareFound.size()) {
        if (b == m_bareFound.size() ||
            (s < m_strictFound.size() && m_strictFound[s].offset < m_bareFound[b].offset)) {
            found.append(m_strictFound[s++]);
        } else if (s == m_strictFound.size() || m_bareFound[b].offset < m_strictFound[s].offset) {
            found.append(m_bareFound[b++]);
        } else {
            found.append(m_strictFound[s++]);
            ++b;
        }
    }
    m_strictFound.clear();
    m_bareFound.clear();
}

void SeparatorScanner::feedBare(quint64 base, const char *data, qsizetype size, QList<Line> &found)
{
    qsizetype i = 0;
    while (i < size) {
        if (m_bare == Bare::No) {
            const void *lf = std::memchr(data + i, '\n', size_t(size - i));
            const qsizetype j = lf ? static_cast<const char *>(lf) - data : size;
            if (j > i) {
                m_bareLength = qMin<qsizetype>(2, m_bareLength + (j - i));
                m_lastCr = data[j - 1] == '\r';
            }
            i = j;
            if (i == size)
                break;
        }
        const char c = data[i++];
        if (c == '\n') {
            if (m_previousEmpty && bareComplete())
                found.append({m_bareStart, base + quint64(i) - m_bareStart});
            m_previousEmpty = m_bareLength == 0 || (m_bareLength == 1 && m_lastCr);
            m_bareStart = base + quint64(i);
            m_bareLength = 0;
            m_bareMatched = 0;
            m_lastCr = false;
            m_bare = m_previousEmpty ? Bare::Prefix : Bare::No;
            continue;
        }
        m_bareLength = qMin<qsizetype>(2, m_bareLength + 1);
        m_lastCr = c == '\r';
        switch (m_bare) {
        case Bare::Prefix:
            if (c != separatorPrefix[m_bareMatched])
                m_bare = Bare::No;
            else if (++m_bareMatched == separatorPrefixSize) {
                m_bare = Bare::Word;
                m_bareMatched = 0;
            }
            break;
        case Bare::Word:
            if (c == ' ' || c == '\r')
                m_bare = m_bareMatched == 0 ? Bare::No : (c == ' ' ? Bare::Trailing : Bare::Cr);
            else if (uchar(c) <= ' ' || c == '\x7f')
                m_bare = Bare::No;
            else
                ++m_bareMatched;
            break;
        case Bare::Trailing:
            if (c == '\r')
                m_bare = Bare::Cr;
            else if (c != ' ')
                m_bare = Bare::No;
            break;
        case Bare::Cr:
        case Bare::No:
            m_bare = Bare::No;
            break;
        }
    }
}

void SeparatorScanner::finishBare(QList<Line> &found)
{
    if (m_previousEmpty && bareComplete() && m_position > m_bareStart)
        found.append({m_bareStart, m_position - m_bareStart});
    m_bareStart = m_position;
    m_bareLength = 0;
    m_bareMatched = 0;
    m_lastCr = false;
    m_bare = m_previousEmpty ? Bare::Prefix : Bare::No;
}

void SeparatorScanner::feedStrict(const char *data, qsizetype size, QList<Line> &found)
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
                // The hook looks at the header block behind the line while
                // its bytes are at hand; the scan need not look at them again.
                if (m_hook && !m_loose)
                    i +=
                        m_hook(m_hookContext, QByteArrayView(data + i, size - i), found.size() - 1);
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
    if (!m_loose) {
        finishStrict(found);
        return;
    }
    finishStrict(m_strictFound);
    finishBare(m_bareFound);
    mergeFound(found);
}

void SeparatorScanner::finishStrict(QList<Line> &found)
{
    if (m_state == State::Candidate && m_matched && m_position > m_lineStart)
        found.append({m_lineStart, m_position - m_lineStart});
    m_state = State::LineStart;
    m_lineStart = m_position;
    m_prefixMatched = 0;
    m_matched = false;
}

} // namespace Morvane
