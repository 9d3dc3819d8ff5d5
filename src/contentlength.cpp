#include "contentlength.h"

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

QList<SeparatorScanner::Line> honourContentLength(const QList<SeparatorScanner::Line> &lines,
                                                  quint64 fileSize, const ReadAt &read)
{
    QList<SeparatorScanner::Line> kept;
    kept.reserve(lines.size());
    const auto end = [&](qsizetype i) -> qsizetype {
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
        if (block.size < 0 || !block.contentLength)
            return -1;
        const quint64 bodyStart = start + quint64(block.size);
        const quint64 length = *block.contentLength;
        if (bodyStart > fileSize || length > fileSize - bodyStart)
            return -1;
        const quint64 bodyEnd = bodyStart + length;
        return contentLengthEnd(lines, next, bodyEnd, fileSize, read(bodyEnd, 2));
    };
    walkHonouredLines(lines.size(), end, [&](qsizetype i) { kept.append(lines.at(i)); });
    return kept;
}

} // namespace Morvane
