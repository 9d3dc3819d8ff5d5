// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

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

// scanHeaderBlock() for the bytes of a file as a scan holds them: `data`
// begins behind a separator line and runs to the end of the bytes at hand,
// which are the end of the file when `endsFile`. It looks only at the line
// starts that can matter, many times faster on long header blocks. The
// answer is that of scanHeaderBlock() over the bytes up to the next
// separator line, with at most a mebibyte of header block; `decided` is
// false when the bytes at hand end first, and the caller then reads on.
struct HeaderProbe
{
    bool decided = false;
    HeaderBlock block;
};
HeaderProbe probeHeaderBlock(QByteArrayView data, bool endsFile);
// The same, also telling in `resume` where a separator scan may take up the
// bytes again: behind the empty line that ends the block, or at the start of
// the separator line that does, since every line start in front of it has
// been looked at; 0 in every other case.
HeaderProbe probeHeaderBlock(QByteArrayView data, bool endsFile, qsizetype *resume);

// The header probes a scan collected: `line` is the index of a separator
// line among all of the file's, in order; only lines whose header holds a
// usable Content-Length are listed.
struct LineProbe
{
    qsizetype line;
    HeaderProbe probe;
};

// Probes the header blocks behind the separator lines `lines[from...]`,
// which a scan has just found in `block` (the bytes of the file from
// `blockStart` on, in a range that ends at `to`), and appends to `probes`
// the lines whose header holds a usable Content-Length. A header block that
// runs past `block` is read on through `read` (defined below). False when
// such a read fails.
bool probeHeaderBlocks(const QList<SeparatorScanner::Line> &lines, qsizetype from,
                       QByteArrayView block, quint64 blockStart, quint64 to,
                       const std::function<QByteArray(quint64, qsizetype)> &read,
                       QList<LineProbe> &probes);

// Probes the header blocks behind the separator lines of a strict scan from
// within the scan (SeparatorScanner::setLineHook()): each block is looked at
// while its bytes are hot, once, for its empty line, its Content-Length and
// any separator line in it, and the scan passes over what the probe has
// looked at. The probes that hold a usable Content-Length are appended to
// `probes` with their line's index in the scan's list, as
// probeHeaderBlocks() appends them.
class HeaderBlockFolder
{
public:
    explicit HeaderBlockFolder(QList<LineProbe> &probes);
    Q_DISABLE_COPY_MOVE(HeaderBlockFolder)

    void attach(SeparatorScanner &scanner);
    // Whether the bytes of the next feed end the range that is scanned, so
    // that a header block cut there ends there.
    void setEndsRange(bool endsRange) { m_endsRange = endsRange; }
    // How many bytes behind those of the next feed may be looked at (they
    // are fed next); the end of the range above is the end of these.
    void setLookahead(qsizetype bytes) { m_lookahead = bytes; }
    // Called behind every feed, with the scan's lines so far, the end of
    // the range and a reader of its bytes: reads on the header blocks that
    // the bytes fed cut. False when such a read fails.
    [[nodiscard]] bool finishFeed(const QList<SeparatorScanner::Line> &lines, quint64 to,
                                  const std::function<QByteArray(quint64, qsizetype)> &read);

private:
    static qsizetype lookBehind(void *context, QByteArrayView rest, qsizetype line);

    QList<LineProbe> &m_probes;
    QList<qsizetype> m_undecided;
    bool m_endsRange = false;
    qsizetype m_lookahead = 0;
};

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
// The same with the header blocks probed during the scan (probeHeaderBlocks()
// over every line); `read` serves only the bytes where the lengths end.
QList<SeparatorScanner::Line> honourContentLength(const QList<SeparatorScanner::Line> &lines,
                                                  const QList<LineProbe> &probes, quint64 fileSize,
                                                  const ReadAt &read);

} // namespace Morvane
