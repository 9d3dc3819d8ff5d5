// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "streamquoting.h"

#include "fromquoting.h"

#include <cstring>

namespace Morvane {

namespace {

// The longest start of a line held back. A line beginning with more than
// this many '>' and then "From " is written unquoted by one '>'.
// ### No mail program writes such lines; holding them whole would let one
// endless line fill the memory.
constexpr qsizetype heldLineLimit = 64 * 1024;

constexpr char fromWord[] = "From ";
constexpr qsizetype fromWordSize = 5;

} // namespace

bool StreamQuoter::decided() const
{
    if (m_line.size() >= heldLineLimit)
        return true;
    qsizetype at = 0;
    while (at < m_line.size() && m_line.at(at) == '>')
        ++at;
    const QByteArrayView rest = QByteArrayView(m_line).sliced(at);
    if (rest.isEmpty())
        return false;
    // A line that begins with the word may be quoted or not depending on
    // what follows it (so it waits for its LF); one that cannot begin with
    // it never is.
    const qsizetype n = qMin(rest.size(), fromWordSize);
    return rest.first(n) != QByteArrayView(fromWord, n);
}

void StreamQuoter::feed(QByteArrayView data, QByteArray &out)
{
    const char *p = data.data();
    const char *const end = p + data.size();
    if (data.isEmpty())
        return;
    if (m_midLine) {
        const char *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!lf) {
            out.append(p, end - p);
            return;
        }
        out.append(p, lf + 1 - p);
        p = lf + 1;
        m_midLine = false;
    }
    const char *lastLf = nullptr;
    for (const char *q = end; q > p; --q) {
        if (q[-1] == '\n') {
            lastLf = q - 1;
            break;
        }
    }
    if (lastLf) {
        if (m_line.isEmpty()) {
            out.append(quoteFromLines(QByteArrayView(p, lastLf + 1 - p)));
        } else {
            m_line.append(p, lastLf + 1 - p);
            out.append(quoteFromLines(m_line));
            m_line.clear();
        }
        p = lastLf + 1;
    }
    if (p == end)
        return;
    m_line.append(p, end - p);
    if (decided()) {
        out.append(quoteFromLines(m_line));
        m_line.clear();
        m_midLine = true;
    }
}

void StreamQuoter::finish(QByteArray &out)
{
    if (!m_line.isEmpty())
        out.append(quoteFromLines(m_line));
    m_line.clear();
    m_midLine = false;
}

} // namespace Morvane
