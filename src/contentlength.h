#pragma once

#include "separator.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <algorithm>

#include <functional>
#include <optional>

namespace Morvane {

// Some writers leave body lines that look like separator lines unquoted and
// count the body in a Content-Length header instead. These helpers decide
// when such a header can be believed: only when the length it gives ends
// exactly where a separator line begins, directly or behind one empty line,
// or at the end of the file. A length that ends anywhere else is ignored, so
// that a stale or wrong header cannot swallow the messages behind it.

// What the header block in front of a message's body says.
struct HeaderBlock
{
    // Bytes from the start of the block up to and including the empty line
    // (LF or CR LF) that ends it, or -1 when the block ends otherwise: at a
    // separator line, at the end of the data, or not within the data given.
    qsizetype size = -1;
    // The value of the first Content-Length header: decimal digits with
    // optional blanks around them, nothing else.
    std::optional<quint64> contentLength;
};

// Scans `data`, the bytes behind a separator line, for the header block of
// the message. Stops at the first separator line, as reading does.
HeaderBlock scanHeaderBlock(QByteArrayView data);

// Where a body of `bodyEnd` - body start bytes claimed by Content-Length
// ends, given the separator lines `lines` of a file of `fileSize` bytes:
// the index i >= `from` of the line that begins at bodyEnd, or one empty
// line behind it (`atBodyEnd` holds the bytes there, at least two when the
// file has them); lines.size() for the end of the file, reached the same
// ways; -1 when the length ends anywhere else.
qsizetype contentLengthEnd(const QList<SeparatorScanner::Line> &lines, qsizetype from,
                           quint64 bodyEnd, quint64 fileSize, QByteArrayView atBodyEnd);

// Walks the `count` separator lines of a file in order and calls keep(i)
// for each one that still separates messages: `end(i)` gives, for a kept
// line i, contentLengthEnd() of its message's header, or -1 when it has
// none or it is not honoured; the lines in between are passed over.
template<typename End, typename Keep> void walkHonouredLines(qsizetype count, End end, Keep keep)
{
    for (qsizetype i = 0; i < count;) {
        keep(i);
        i = std::max(i + 1, end(i));
    }
}

// Reads up to `size` bytes at `offset` of the file; fewer at its end, none
// on failure.
using ReadAt = std::function<QByteArray(quint64 offset, qsizetype size)>;

// The separator lines of a file of `fileSize` bytes that still separate
// messages when every believable Content-Length header is honoured: the
// lines inside a body so delimited are dropped. Headers are read through
// `read`, one message at a time.
QList<SeparatorScanner::Line> honourContentLength(const QList<SeparatorScanner::Line> &lines,
                                                  quint64 fileSize, const ReadAt &read);

} // namespace Morvane
