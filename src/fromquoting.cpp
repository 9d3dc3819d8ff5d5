// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "fromquoting.h"

#include "bytesearch.h"

#include <cstring>

// Both directions look for the rare "From " rather than examining every line
// start: a hit is a quoted line when the run of '>' in front of it reaches
// back to the start of the data or to an LF. Each run of '>' belongs to one
// hit, so walking back over it keeps the whole pass linear.

namespace Morvane {

namespace {

constexpr char fromWord[] = "From ";
constexpr qsizetype fromWordSize = 5;

// The next "From " at or behind `from`.
const char *findFrom(const char *from, const char *end)
{
    for (const char *p = from; const char *hit = findBytePair(p, end, 'F', 'r'); p = hit + 1) {
        if (end - hit >= fromWordSize && std::memcmp(hit, fromWord, fromWordSize) == 0)
            return hit;
    }
    return nullptr;
}

// The next ">From " at or behind `from`.
const char *findQuotedFrom(const char *from, const char *end)
{
    for (const char *p = from; const char *hit = findBytePair(p, end, '>', 'F'); p = hit + 1) {
        if (end - hit >= 6 && std::memcmp(hit + 1, fromWord, fromWordSize) == 0)
            return hit;
    }
    return nullptr;
}

} // namespace

QByteArray quoteFromLines(QByteArrayView content, FromQuoting quoting)
{
    // An empty view may have a null data pointer.
    if (content.isEmpty())
        return QByteArray();
    const char *const begin = content.data();
    const char *const end = begin + content.size();
    // Worst case: every line is "From " and LF, six bytes that grow by one,
    // plus a last "From " without LF.
    const qsizetype worstCase = content.size() + content.size() / 6 + 1;
    QByteArray result(worstCase, Qt::Uninitialized);
    char *out = result.data();

    const char *copied = begin;
    for (const char *hit = begin; (hit = findFrom(hit, end)); hit += fromWordSize) {
        const char *lineStart = hit;
        while (quoting == FromQuoting::Mboxrd && lineStart > begin && lineStart[-1] == '>')
            --lineStart;
        if (lineStart != begin && lineStart[-1] != '\n')
            continue;
        std::memcpy(out, copied, lineStart - copied);
        out += lineStart - copied;
        *out++ = '>';
        copied = lineStart;
    }
    std::memcpy(out, copied, end - copied);
    out += end - copied;
    result.truncate(out - result.constData());
    return result;
}

qsizetype unquoteFromLines(char *data, qsizetype length)
{
    // The shortest quoted line: ">From ".
    constexpr qsizetype quotedWordSize = fromWordSize + 1;
    if (!data || length < quotedWordSize)
        return length;

    const char *const end = data + length;
    char *write = data;
    const char *read = data;
    // The byte in front of `read` as it was before anything moved; the start
    // of the data counts as the end of a line.
    char before = '\n';
    while (const char *hit = findQuotedFrom(read, end)) {
        const char *runStart = hit;
        while (runStart > read && runStart[-1] == '>')
            --runStart;
        const char previous = runStart > read ? runStart[-1] : before;
        // Keep everything up to the '>' of the hit; drop that '>' on a quoted line.
        const char *keepEnd = previous == '\n' ? hit : hit + 1;
        if (write != read)
            std::memmove(write, read, keepEnd - read);
        write += keepEnd - read;
        read = hit + 1;
        before = '>';
    }
    if (write != read)
        std::memmove(write, read, end - read);
    write += end - read;
    const qsizetype newLength = write - data;
    if (newLength < length)
        data[newLength] = '\0';
    return newLength;
}

} // namespace Morvane
