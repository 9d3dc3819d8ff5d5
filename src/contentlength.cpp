// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "contentlength.h"

#include "bytescan.h"
#include "bytesearch.h"

#include <algorithm>
#include <cstring>

namespace Morvane {

namespace {

constexpr char headerName[] = "content-length";
constexpr qsizetype headerNameSize = sizeof(headerName) - 1;
// Most header blocks fit in the first read; one that does not end within a
// mebibyte is no header block a writer meant to be counted from.
constexpr qsizetype firstHeaderRead = 4096;
constexpr qsizetype largestHeaderBlock = 1024 * 1024;
// 19 digits always fit in 64 bits; a longer number is no length of a file.
constexpr int maxLengthDigits = 19;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Whether `line` (with its LF) is a Content-Length header line; `value`
// receives its value, or nothing when that is no plain number.
bool isContentLengthLine(QByteArrayView line, std::optional<quint64> *value)
{
    // The first byte rules out nearly every header line before the compare.
    if (line.size() < headerNameSize || (line[0] | 0x20) != 'c' ||
        QByteArrayView(line.data(), headerNameSize).compare(headerName, Qt::CaseInsensitive) != 0)
        return false;
    qsizetype i = headerNameSize;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    if (i == line.size() || line[i] != ':')
        return false;
    ++i;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    // From here on the line is the header, whether its value is usable or not.
    value->reset();
    quint64 number = 0;
    int digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
        if (digits == maxLengthDigits)
            return true;
        number = number * 10 + quint64(line[i] - '0');
    }
    while (i < line.size() && (isBlank(line[i]) || line[i] == '\r'))
        ++i;
    if (digits != 0 && (i == line.size() || line[i] == '\n'))
        *value = number;
    return true;
}

// The length of the empty line at the front of `bytes`, or 0.
qsizetype emptyLineAt(QByteArrayView bytes)
{
    if (bytes.startsWith("\n"))
        return 1;
    return bytes.startsWith("\r\n") ? 2 : 0;
}

} // namespace

HeaderBlock scanHeaderBlock(QByteArrayView data)
{
    HeaderBlock block;
    bool sawContentLength = false;
    qsizetype start = 0;
    while (start < data.size()) {
        const void *lf = std::memchr(data.data() + start, '\n', size_t(data.size() - start));
        if (!lf)
            break;
        const qsizetype end = static_cast<const char *>(lf) - data.data() + 1;
        const QByteArrayView line = data.sliced(start, end - start);
        if (line == "\n" || line == "\r\n") {
            block.size = end;
            return block;
        }
        // A message without a body: its header block runs into the next
        // separator line, and no length can be counted from it.
        if (isSeparatorLine(line))
            break;
        // The first header counts; a second one cannot overrule it.
        if (!sawContentLength)
            sawContentLength = isContentLengthLine(line, &block.contentLength);
        start = end;
    }
    block.contentLength.reset();
    return block;
}

HeaderProbe probeHeaderBlock(QByteArrayView data, bool endsFile)
{
    HeaderProbe result;
    bool sawContentLength = false;
    const char *const begin = data.data();
    const qsizetype size = qMin(data.size(), largestHeaderBlock + 1);
    // A block that would end behind the largest one counts as none.
    const bool capped = size < data.size();
    // Looks at the line at `start`; true when it ends the block.
    const auto lookAt = [&](qsizetype start) {
        const char c = begin[start];
        if (c == '\n' || (c == '\r' && start + 1 < size && begin[start + 1] == '\n')) {
            result.block.size = start + (c == '\n' ? 1 : 2);
            if (result.block.size > largestHeaderBlock)
                result.block = HeaderBlock();
            result.decided = true;
            return true;
        }
        // Most lines the mask lets through are "From:", "Content-Type" and
        // the like: two bytes tell them apart before the line is measured.
        // A line without LF is left to the end of the data.
        const bool separator = c == 'F' && start + 4 < size && begin[start + 4] == ' ';
        const bool length = !sawContentLength && (c | 0x20) == 'c' && start + 9 < size &&
                            begin[start + 7] == '-' && (begin[start + 8] | 0x20) == 'l';
        if (!separator && !length)
            return false;
        const void *lf = std::memchr(begin + start, '\n', size_t(size - start));
        if (!lf)
            return false;
        const QByteArrayView line(begin + start, static_cast<const char *>(lf) - begin + 1 - start);
        if (separator && isSeparatorLine(line)) {
            result.block = HeaderBlock();
            result.decided = true;
            return true;
        }
        if (length)
            sawContentLength = isContentLengthLine(line, &result.block.contentLength);
        return false;
    };
    if (size > 0 && lookAt(0))
        return result;
    const char *p = begin;
    const char *const end = begin + size;
    while (end - p >= ByteScan::blockSize + 1) {
        for (quint32 mask = ByteScan::headerLineMask(p); mask != 0; mask &= mask - 1) {
            const qsizetype start = p - begin + ByteScan::firstBit(mask) + 1;
            if (lookAt(start))
                return result;
        }
        p += ByteScan::blockSize;
    }
    for (; end - p >= 2; ++p) {
        if (*p == '\n' && lookAt(p - begin + 1))
            return result;
    }
    // No end within the data: a block without an empty line has no body to
    // count; one that runs past the largest counts as none either.
    result.block = HeaderBlock();
    result.decided = endsFile || capped;
    return result;
}

HeaderProbe probeHeaderBlock(QByteArrayView data, bool endsFile, qsizetype *resume)
{
    // The lines probeHeaderBlock() looks at are found by one search for
    // their marks: LF LF and LF CR (an empty line), LF 'F' (a separator
    // line) and the "-L" of "Content-Length", eight bytes into its line.
    HeaderProbe result;
    *resume = 0;
    const char *const begin = data.data();
    const qsizetype size = qMin(data.size(), largestHeaderBlock + 1);
    const bool capped = size < data.size();
    bool sawContentLength = false;
    // The line at `start`, with a mark in front of or inside it; true when
    // it ends the block.
    const auto lookAt = [&](qsizetype start) {
        const char c = begin[start];
        if (c == '\n' || (c == '\r' && start + 1 < size && begin[start + 1] == '\n')) {
            result.block.size = start + (c == '\n' ? 1 : 2);
            *resume = result.block.size;
            if (result.block.size > largestHeaderBlock)
                result.block = HeaderBlock();
            result.decided = true;
            return true;
        }
        const bool separator = c == 'F' && start + 4 < size && begin[start + 4] == ' ';
        const bool length = !sawContentLength && (c | 0x20) == 'c' && start + 9 < size &&
                            begin[start + 7] == '-' && (begin[start + 8] | 0x20) == 'l';
        if (!separator && !length)
            return false;
        const void *lf = std::memchr(begin + start, '\n', size_t(size - start));
        if (!lf)
            return false;
        const QByteArrayView line(begin + start, static_cast<const char *>(lf) - begin + 1 - start);
        if (separator && isSeparatorLine(line)) {
            result.block = HeaderBlock();
            result.decided = true;
            *resume = start;
            return true;
        }
        if (length)
            sawContentLength = isContentLengthLine(line, &result.block.contentLength);
        return false;
    };
    // The first line has no LF in front; its "-L" is found below.
    if (size > 0 && (begin[0] == '\n' || begin[0] == '\r' || begin[0] == 'F') && lookAt(0))
        return result;
    const char *const end = begin + size;
    for (const char *p = begin; const char *hit = ByteScan::findHeaderLineMark(p, end);) {
        p = hit + 1;
        qsizetype start;
        if (hit[0] == '\n') {
            start = hit - begin + 1;
        } else {
            start = hit - begin - 7;
            if (start < 0 || (start > 0 && begin[start - 1] != '\n'))
                continue;
        }
        if (lookAt(start))
            return result;
    }
    result.block = HeaderBlock();
    result.decided = endsFile || capped;
    return result;
}

namespace {

// probeHeaderBlock() where the next separator line is known to begin at
// `limit` (data.size() when none begins within the data): the block is the
// bytes up to the first empty line in front of it, and only the lines that
// begin "Content-L" are read. One search for the header marks finds both.
HeaderProbe probeKnownHeaderBlock(QByteArrayView data, qsizetype limit, bool endsFile)
{
    HeaderProbe result;
    const char *const begin = data.data();
    const qsizetype size = qMin(limit, largestHeaderBlock + 1);
    bool sawContentLength = false;
    qsizetype blockSize = -1;
    if (size > 0 && begin[0] == '\n')
        blockSize = 1;
    else if (size > 1 && begin[0] == '\r' && begin[1] == '\n')
        blockSize = 2;
    for (const char *p = begin; blockSize < 0;) {
        const char *hit = ByteScan::findHeaderMark(p, begin + size);
        if (!hit)
            break;
        p = hit + 1;
        if (hit[0] == '\n') {
            if (hit[1] == '\n')
                blockSize = hit - begin + 2;
            else if (hit + 2 < begin + size && hit[2] == '\n')
                blockSize = hit - begin + 3;
            continue;
        }
        // '-' 'L': a Content-Length header has it as its eighth and ninth byte.
        const qsizetype start = hit - begin - 7;
        if (sawContentLength || start < 0 || (start > 0 && begin[start - 1] != '\n'))
            continue;
        const void *lf = std::memchr(hit, '\n', size_t(begin + size - hit));
        if (!lf)
            continue; // no line yet; the block ends behind it or not at all
        sawContentLength = isContentLengthLine(
            QByteArrayView(begin + start, static_cast<const char *>(lf) - begin + 1 - start),
            &result.block.contentLength);
    }
    if (blockSize < 0) {
        // No empty line in front of the next separator line, or none yet.
        result.block = HeaderBlock();
        result.decided = limit < data.size() || endsFile || size < limit;
        return result;
    }
    result.decided = true;
    if (blockSize > largestHeaderBlock)
        result.block = HeaderBlock();
    else
        result.block.size = blockSize;
    return result;
}

} // namespace

namespace {

// The header block behind line i, whose first bytes `probe` looked at:
// read on from the file where they did not decide.
bool readOn(const QList<SeparatorScanner::Line> &lines, qsizetype i, HeaderProbe probe, quint64 to,
            const ReadAt &read, QList<LineProbe> &probes)
{
    const quint64 start = lines.at(i).offset + lines.at(i).length;
    for (qsizetype want = firstHeaderRead; !probe.decided; want *= 2) {
        const qsizetype size = qsizetype(qMin<quint64>(quint64(want), to - start));
        const QByteArray data = read(start, size);
        if (data.size() < size)
            return false;
        probe = probeHeaderBlock(data, start + quint64(size) == to);
    }
    if (probe.block.size >= 0 && probe.block.contentLength)
        probes.append({i, probe});
    return true;
}

} // namespace

bool probeHeaderBlocks(const QList<SeparatorScanner::Line> &lines, qsizetype from,
                       QByteArrayView block, quint64 blockStart, quint64 to, const ReadAt &read,
                       QList<LineProbe> &probes)
{
    const quint64 blockEnd = blockStart + quint64(block.size());
    for (qsizetype i = from; i < lines.size(); ++i) {
        const quint64 start = lines.at(i).offset + lines.at(i).length;
        HeaderProbe probe;
        if (start >= blockStart && start <= blockEnd) {
            const QByteArrayView data = block.sliced(qsizetype(start - blockStart));
            const qsizetype limit =
                i + 1 < lines.size() ? qsizetype(lines.at(i + 1).offset - start) : data.size();
            probe = probeKnownHeaderBlock(data, limit, blockEnd == to);
        }
        // A block cut by the end of the bytes at hand is read on its own.
        if (!readOn(lines, i, probe, to, read, probes))
            return false;
    }
    return true;
}

HeaderBlockFolder::HeaderBlockFolder(QList<LineProbe> &probes) : m_probes(probes) {}

void HeaderBlockFolder::attach(SeparatorScanner &scanner)
{
    scanner.setLineHook(&HeaderBlockFolder::lookBehind, this);
}

qsizetype HeaderBlockFolder::lookBehind(void *context, QByteArrayView rest, qsizetype line)
{
    auto *const folder = static_cast<HeaderBlockFolder *>(context);
    qsizetype resume = 0;
    const HeaderProbe probe =
        probeHeaderBlock(QByteArrayView(rest.data(), rest.size() + folder->m_lookahead),
                         folder->m_endsRange, &resume);
    if (!probe.decided) {
        // Cut by the end of the bytes at hand: read on once the feed is
        // done, and let the scan look at these bytes itself.
        folder->m_undecided.append(line);
        return 0;
    }
    if (probe.block.size >= 0 && probe.block.contentLength)
        folder->m_probes.append({line, probe});
    // The scan can pass over the bytes it has been fed only; it looks at
    // those of the lookahead itself when they come.
    return resume <= rest.size() ? resume : 0;
}

bool HeaderBlockFolder::finishFeed(const QList<SeparatorScanner::Line> &lines, quint64 to,
                                   const ReadAt &read)
{
    // Only the last line of a feed can be cut by its end, so the probes
    // stay in line order.
    for (const qsizetype i : std::as_const(m_undecided)) {
        if (!readOn(lines, i, HeaderProbe(), to, read, m_probes)) {
            m_undecided.clear();
            return false;
        }
    }
    m_undecided.clear();
    return true;
}

qsizetype contentLengthEnd(const QList<SeparatorScanner::Line> &lines, qsizetype from,
                           quint64 bodyEnd, quint64 fileSize, QByteArrayView atBodyEnd)
{
    if (bodyEnd > fileSize)
        return -1;
    const auto endsAt = [&](quint64 end) -> qsizetype {
        if (end == fileSize)
            return lines.size();
        const auto it = std::lower_bound(lines.cbegin() + from, lines.cend(), end,
                                         [](const SeparatorScanner::Line &line, quint64 offset) {
                                             return line.offset < offset;
                                         });
        return it != lines.cend() && it->offset == end ? it - lines.cbegin() : -1;
    };
    if (const qsizetype direct = endsAt(bodyEnd); direct >= 0)
        return direct;
    const qsizetype empty = emptyLineAt(atBodyEnd);
    return empty != 0 ? endsAt(bodyEnd + quint64(empty)) : -1;
}

namespace {

// The header block behind `line`, read through `read` a little at a time.
HeaderBlock readHeaderBlock(const QList<SeparatorScanner::Line> &lines, qsizetype i,
                            quint64 fileSize, const ReadAt &read)
{
    const SeparatorScanner::Line &line = lines.at(i);
    const qsizetype next = i + 1;
    const quint64 start = line.offset + line.length;
    const quint64 room = (next < lines.size() ? lines.at(next).offset : fileSize) - start;
    HeaderBlock block;
    for (qsizetype want = firstHeaderRead;; want *= 2) {
        const qsizetype size = qsizetype(qMin<quint64>(quint64(want), room));
        const QByteArray data = read(start, size);
        block = scanHeaderBlock(data);
        if (block.size >= 0 || data.size() < size || quint64(size) == room ||
            want >= largestHeaderBlock)
            break;
    }
    return block;
}

// contentLengthEnd() for the message behind line i with header `block`.
qsizetype claimedEnd(const QList<SeparatorScanner::Line> &lines, qsizetype i,
                     const HeaderBlock &block, quint64 fileSize, const ReadAt &read)
{
    if (block.size < 0 || !block.contentLength)
        return -1;
    const SeparatorScanner::Line &line = lines.at(i);
    const quint64 bodyStart = line.offset + line.length + quint64(block.size);
    const quint64 length = *block.contentLength;
    if (bodyStart > fileSize || length > fileSize - bodyStart)
        return -1;
    const quint64 bodyEnd = bodyStart + length;
    return contentLengthEnd(lines, i + 1, bodyEnd, fileSize, read(bodyEnd, 2));
}

} // namespace

QList<SeparatorScanner::Line> honourContentLength(const QList<SeparatorScanner::Line> &lines,
                                                  quint64 fileSize, const ReadAt &read)
{
    QList<SeparatorScanner::Line> kept;
    kept.reserve(lines.size());
    const auto end = [&](qsizetype i) {
        return claimedEnd(lines, i, readHeaderBlock(lines, i, fileSize, read), fileSize, read);
    };
    walkHonouredLines(lines.size(), end, [&](qsizetype i) { kept.append(lines.at(i)); });
    return kept;
}

QList<SeparatorScanner::Line> honourContentLength(const QList<SeparatorScanner::Line> &lines,
                                                  const QList<LineProbe> &probes, quint64 fileSize,
                                                  const ReadAt &read)
{
    // Most files have no Content-Length header at all: nothing to drop.
    if (probes.isEmpty())
        return lines;
    QList<SeparatorScanner::Line> kept;
    kept.reserve(lines.size());
    qsizetype p = 0;
    const auto end = [&](qsizetype i) -> qsizetype {
        while (p < probes.size() && probes.at(p).line < i)
            ++p;
        if (p == probes.size() || probes.at(p).line != i)
            return -1;
        return claimedEnd(lines, i, probes.at(p).probe.block, fileSize, read);
    };
    walkHonouredLines(lines.size(), end, [&](qsizetype i) { kept.append(lines.at(i)); });
    return kept;
}

} // namespace Morvane
