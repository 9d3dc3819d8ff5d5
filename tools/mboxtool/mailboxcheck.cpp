// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "mailboxcheck.h"

#include "envelope.h"
#include "input.h"

#include "bytescan.h"
#include "bytesearch.h"
#include "contentlength.h"
#include "entryindex.h"
#include "separator.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <queue>
#include <vector>

#include <unistd.h>

// The check reads the file once, front to back, in blocks of a mebibyte.
// Each block is looked at from three sides, none of which splits it into
// lines: the byte-pair search finds the lines that begin with "From " (the
// same search load() uses, so the check costs about what loading does), a
// vectorised pass counts line ends and finds NUL bytes, and the header
// blocks behind the separator lines are searched for Content-Length.
//
// The block keeps a margin of the bytes behind it and a few in front, so
// that a line, a header block or the empty line in front of a separator
// line is almost always there in full; what is not (a line longer than the
// margin) is read from the file on its own. Which message a finding belongs
// to is settled at the end, once every separator line is known.

namespace MboxTool {

namespace {

using Morvane::SeparatorScanner;

constexpr qint64 blockSize = 1024 * 1024;
// Lines and header blocks up to this size are seen whole without a read of
// their own.
constexpr qint64 margin = 64 * 1024;
// The bytes in front of a line that tell whether an empty line precedes it
// ("\n\n" or "\n\r\n") and whether its first LF follows a CR.
constexpr qint64 lookBehind = 4;
// What the library reads at most of a header block (contentlength.cpp).
constexpr qint64 largestHeaderBlock = 1024 * 1024;
// A line longer than this is judged by its front.
constexpr qint64 longestLine = 16 * 1024 * 1024;

const char separatorPrefix[] = "From ";
constexpr qsizetype separatorPrefixSize = 5;

// A message's Content-Length header, and the bytes found where it ends.
struct Claim
{
    qsizetype line; // index of the separator line in front of the message
    quint64 bodyStart;
    quint64 length;
    QByteArray atEnd; // up to two bytes at bodyStart + length
};

// A finding before its message number is known: `anchor` is the offset that
// decides which message it belongs to.
struct Pending
{
    quint64 anchor;
    Finding finding;
};

class Checker
{
public:
    Checker(QFile &file, quint64 size, bool loose) : m_file(file), m_size(size), m_loose(loose) {}

    bool run(QString *error);
    void finish(bool honorContentLength, CheckResult *result);

private:
    // The bytes of the file at `offset`, from the block when it holds them.
    const char *at(quint64 offset) const { return m_buffer.data() + (offset - m_bufferStart); }
    quint64 bufferEnd() const { return m_bufferStart + quint64(m_length); }
    // Up to `size` bytes at `offset`, from the block or from the file.
    QByteArrayView view(quint64 offset, qint64 size, QByteArray *scratch);
    QByteArray readFile(quint64 offset, qint64 size);

    void process(quint64 from, quint64 to);
    void lookAtFromLine(quint64 offset);
    void lookAtQuotedLine(quint64 offset);
    Dialect inferDialect(qsizetype messages, const QList<qsizetype> &targets,
                         bool honorContentLength) const;
    void lookAtSeparator(quint64 offset, quint64 length);
    void countLineEnds(quint64 from, quint64 to);
    void addNul(quint64 offset, quint64 count);
    void captureClaimEnds(quint64 upTo);
    quint64 lineStartBefore(quint64 offset);

    void add(quint64 offset, const char *kind, const QString &reason)
    {
        addAt(offset, offset, kind, reason);
    }
    // The same for a finding about the message that `anchor` lies in.
    void addAt(quint64 anchor, quint64 offset, const char *kind, const QString &reason)
    {
        m_pending.append({anchor, Finding{0, qint64(offset), QString::fromLatin1(kind), reason}});
    }

    QFile &m_file;
    quint64 m_size;
    // Index by MBox::Loose: bare separator lines behind an empty line count.
    const bool m_loose;
    // The bare lines that would separate messages under MBox::Loose but do
    // not by the rule in force.
    qsizetype m_bareSeparators = 0;
    // One allocation for the whole scan: the block, the margin behind it
    // and the bytes kept in front.
    std::vector<char> m_buffer = std::vector<char>(size_t(blockSize + margin + lookBehind));
    qint64 m_length = 0;
    quint64 m_bufferStart = 0;
    bool m_readError = false;

    QList<SeparatorScanner::Line> m_lines;
    // Every line that begins with "From ", separator line or not.
    QList<quint64> m_fromLines;
    qsizetype m_quotedFrom = 0;
    qsizetype m_deeperQuotedFrom = 0;
    QList<Claim> m_claims;
    // Claims waiting for the scan to reach their end, nearest first.
    using Waiting = std::pair<quint64, qsizetype>;
    std::priority_queue<Waiting, std::vector<Waiting>, std::greater<>> m_waiting;
    QList<Pending> m_pending;
    // NUL bytes as runs of (offset, count).
    QList<std::pair<quint64, quint64>> m_nuls;

    quint64 m_lfOnly = 0;
    quint64 m_crlf = 0;
    qint64 m_firstLfOnly = -1;
    qint64 m_firstCrlf = -1;
    char m_lastByte = 0;
};

QByteArray Checker::readFile(quint64 offset, qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    qint64 have = 0;
    if (m_file.seek(qint64(offset))) {
        while (have < size) {
            const qint64 got = m_file.read(data.data() + have, size - have);
            if (got <= 0)
                break;
            have += got;
        }
    }
    data.truncate(have);
    // The block loop reads on from where it was.
    (void)m_file.seek(qint64(bufferEnd()));
    return data;
}

QByteArrayView Checker::view(quint64 offset, qint64 size, QByteArray *scratch)
{
    if (offset >= m_bufferStart && offset + quint64(size) <= bufferEnd())
        return QByteArrayView(at(offset), size);
    if (offset >= m_bufferStart && offset <= bufferEnd() && bufferEnd() == m_size)
        return QByteArrayView(at(offset), qint64(bufferEnd() - offset));
    *scratch = readFile(offset, size);
    return *scratch;
}

bool Checker::run(QString *error)
{
    quint64 processed = 0;
    for (;;) {
        // Keep what lies behind the processed part, and a few bytes in front.
        const quint64 keep = processed > quint64(lookBehind) ? processed - lookBehind : 0;
        const qint64 dropped = qint64(keep - m_bufferStart);
        std::memmove(m_buffer.data(), m_buffer.data() + dropped, size_t(m_length - dropped));
        m_length -= dropped;
        m_bufferStart = keep;

        const qint64 got = m_file.read(m_buffer.data() + m_length, blockSize);
        if (got < 0) {
            *error = m_file.errorString();
            return false;
        }
        m_length += got;
        // A file that shrinks while it is read ends where the reading ends.
        if (got == 0)
            m_size = bufferEnd();
        const bool atEnd = bufferEnd() >= m_size;
        m_size = qMax(m_size, bufferEnd());
        const quint64 to = atEnd ? bufferEnd() : bufferEnd() - margin;
        if (to > processed) {
            process(processed, to);
            processed = to;
        }
        if (atEnd)
            break;
    }
    if (m_size > 0)
        m_lastByte = *at(m_size - 1);
    captureClaimEnds(m_size + 1);
    return true;
}

void Checker::process(quint64 from, quint64 to)
{
    // Lines that begin with "From ": the first line of the file, and every
    // LF 'F' pair whose 'F' lies in [from, to).
    const auto isFromLine = [&](quint64 offset) {
        return offset + separatorPrefixSize <= bufferEnd() &&
               std::memcmp(at(offset), separatorPrefix, separatorPrefixSize) == 0;
    };
    if (from == 0 && isFromLine(0))
        lookAtFromLine(0);
    const quint64 searchFrom = from == 0 ? 0 : from - 1;
    const char *p = at(searchFrom);
    const char *const end = at(to);
    while (const char *hit = Morvane::findBytePair(p, end, '\n', 'F')) {
        const quint64 offset = m_bufferStart + quint64(hit - m_buffer.data()) + 1;
        if (isFromLine(offset))
            lookAtFromLine(offset);
        p = hit + 1;
    }
    // Lines that begin with '>', for the quoted "From " lines among them.
    if (from == 0 && to > 0 && *at(0) == '>')
        lookAtQuotedLine(0);
    p = at(searchFrom);
    while (const char *hit = Morvane::findBytePair(p, end, '\n', '>')) {
        lookAtQuotedLine(m_bufferStart + quint64(hit - m_buffer.data()) + 1);
        p = hit + 1;
    }
    countLineEnds(from, to);
    captureClaimEnds(to);
}

void Checker::lookAtQuotedLine(quint64 offset)
{
    // The run of '>' and the "From " behind it lie within the margin.
    quint64 pos = offset;
    while (pos < bufferEnd() && *at(pos) == '>')
        ++pos;
    if (pos + separatorPrefixSize > bufferEnd() ||
        std::memcmp(at(pos), separatorPrefix, separatorPrefixSize) != 0)
        return;
    if (pos - offset == 1)
        ++m_quotedFrom;
    else
        ++m_deeperQuotedFrom;
}

void Checker::lookAtFromLine(quint64 offset)
{
    QByteArray scratch;
    QByteArrayView line;
    for (qint64 want = qMin<qint64>(qint64(bufferEnd() - offset), margin);; want *= 2) {
        want = qMin<qint64>(want, qint64(m_size - offset));
        line = view(offset, want, &scratch);
        if (const void *lf = std::memchr(line.data(), '\n', size_t(line.size()))) {
            line = line.first(static_cast<const char *>(lf) - line.data() + 1);
            break;
        }
        if (offset + quint64(line.size()) >= m_size || want >= longestLine)
            break;
    }

    m_fromLines.append(offset);
    const quint64 back = qMin<quint64>(offset, 3);
    const bool bare = Morvane::isBareSeparatorLine(line) &&
                      Morvane::followsEmptyLine(QByteArrayView(at(offset - back), back), offset);
    const bool ours = Morvane::isSeparatorLine(line) || (m_loose && bare);
    const bool strict = isStrictSeparatorLine(line);
    if (ours) {
        if (!strict) {
            add(offset, "separator-without-date",
                QStringLiteral("separator line without a valid date: this library starts a "
                               "message here, readers that check the date do not"));
        }
        lookAtSeparator(offset, quint64(line.size()));
    } else if (bare) {
        ++m_bareSeparators;
        add(offset, "bare-separator",
            QStringLiteral("bare separator line without a date behind an empty line: readers of "
                           "loose separator lines start a message here, this tool does so with "
                           "--separators loose"));
    } else if (strict) {
        add(offset, "strict-separator-ignored",
            QStringLiteral("readers that check the date start a message at this \"From \" line, "
                           "this library does not"));
    } else {
        add(offset, "unquoted-from",
            QStringLiteral("line begins with \"From \" without quoting: readers that split at "
                           "every such line start a message here"));
    }
}

void Checker::lookAtSeparator(quint64 offset, quint64 length)
{
    const qsizetype index = m_lines.size();
    m_lines.append({offset, length});

    // The line in front must be empty: "\n\n" or "\n\r\n" before this line.
    if (offset > 1) {
        const char before = *at(offset - 2);
        const bool empty =
            before == '\n' || (before == '\r' && (offset == 2 || *at(offset - 3) == '\n'));
        // It belongs to the message in front, which lacks it.
        if (!empty) {
            addAt(offset - 1, offset, "no-empty-line-before-separator",
                  QStringLiteral("no empty line in front of this separator line: readers that "
                                 "need one take it for a line of the message before"));
        }
    }

    const quint64 start = offset + length;
    if (start >= m_size)
        return;
    QByteArray scratch;
    const qint64 room = qint64(m_size - start);
    QByteArrayView head =
        view(start,
             qMin<qint64>(qMin(room, largestHeaderBlock), qint64(qMax(bufferEnd(), start) - start)),
             &scratch);
    Morvane::HeaderBlock block = Morvane::scanHeaderBlock(head);
    if (block.size < 0 && head.size() < qMin(room, largestHeaderBlock)) {
        head = view(start, qMin(room, largestHeaderBlock), &scratch);
        block = Morvane::scanHeaderBlock(head);
    }
    if (block.size < 0 || !block.contentLength)
        return;
    const quint64 bodyStart = start + quint64(block.size);
    m_claims.append({index, bodyStart, *block.contentLength, QByteArray()});
    if (*block.contentLength <= m_size - qMin(bodyStart, m_size))
        m_waiting.push({bodyStart + *block.contentLength, m_claims.size() - 1});
}

void Checker::captureClaimEnds(quint64 upTo)
{
    while (!m_waiting.empty() && m_waiting.top().first < upTo) {
        const auto [end, claim] = m_waiting.top();
        m_waiting.pop();
        if (end < m_size) {
            QByteArray scratch;
            m_claims[claim].atEnd =
                view(end, qMin<qint64>(2, qint64(m_size - end)), &scratch).toByteArray();
        }
    }
}

void Checker::addNul(quint64 offset, quint64 count)
{
    if (!m_nuls.isEmpty() && m_nuls.last().first + m_nuls.last().second == offset)
        m_nuls.last().second += count;
    else
        m_nuls.append({offset, count});
}

void Checker::countLineEnds(quint64 from, quint64 to)
{
    // Every LF, and whether a CR stands in front of it; the byte in front
    // of `from` is in the block (lookBehind), or `from` is 0.
    const char *p = at(from);
    const char *const end = at(to);
    const auto scalar = [&](const char *q) {
        const quint64 offset = m_bufferStart + quint64(q - m_buffer.data());
        if (*q == '\n') {
            if (offset > 0 && q[-1] == '\r') {
                ++m_crlf;
                if (m_firstCrlf < 0)
                    m_firstCrlf = qint64(offset);
            } else {
                ++m_lfOnly;
                if (m_firstLfOnly < 0)
                    m_firstLfOnly = qint64(offset);
            }
        } else if (*q == '\0') {
            addNul(offset, 1);
        }
    };
    if (from == 0 && p < end)
        scalar(p++);
    // Runs of up to 255 blocks are tallied at once; a run with a NUL byte,
    // or with the first line end of a kind, is looked at again byte by
    // byte, which happens a few times per file.
    while (end - p >= Morvane::ByteScan::blockSize) {
        const char *const runEnd =
            p + qMin<qint64>(Morvane::ByteScan::maxTallyRun,
                             (end - p) & ~qint64(Morvane::ByteScan::blockSize - 1));
        const Morvane::ByteScan::LineEndTally tally = Morvane::ByteScan::tallyLineEnds(p, runEnd);
        const quint64 lfOnly = tally.lf - tally.crlf;
        if (tally.nul || (tally.crlf != 0 && m_firstCrlf < 0) ||
            (lfOnly != 0 && m_firstLfOnly < 0)) {
            for (const char *q = p; q < runEnd; ++q)
                scalar(q);
        } else {
            m_crlf += tally.crlf;
            m_lfOnly += lfOnly;
        }
        p = runEnd;
    }
    for (; p < end; ++p)
        scalar(p);
}

quint64 Checker::lineStartBefore(quint64 offset)
{
    // Only for the few findings that point at a line found by its end.
    const quint64 from = offset > quint64(margin) ? offset - margin : 0;
    const QByteArray before = readFile(from, qint64(offset - from));
    const qsizetype lf = before.lastIndexOf('\n');
    return lf < 0 ? from : from + quint64(lf) + 1;
}

QString plural(quint64 count, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

void Checker::finish(bool honorContentLength, CheckResult *result)
{
    // The separator lines that make the index, and the claims that change it.
    QList<SeparatorScanner::Line> kept;
    QList<bool> hidden(m_lines.size(), false);
    kept.reserve(m_lines.size());
    QList<qsizetype> targets(m_claims.size(), -1);
    for (qsizetype c = 0; c < m_claims.size(); ++c) {
        const Claim &claim = m_claims.at(c);
        if (claim.bodyStart <= m_size && claim.length <= m_size - claim.bodyStart) {
            targets[c] = Morvane::contentLengthEnd(
                m_lines, claim.line + 1, claim.bodyStart + claim.length, m_size, claim.atEnd);
        }
    }
    {
        // Claims are made in the order of their lines, at most one per line.
        qsizetype c = 0;
        qsizetype previous = -1;
        const auto end = [&](qsizetype i) -> qsizetype {
            while (c < m_claims.size() && m_claims.at(c).line < i)
                ++c;
            return honorContentLength && c < m_claims.size() && m_claims.at(c).line == i
                       ? targets.at(c)
                       : -1;
        };
        Morvane::walkHonouredLines(m_lines.size(), end, [&](qsizetype i) {
            for (qsizetype j = previous + 1; j < i; ++j)
                hidden[j] = true;
            previous = i;
            kept.append(m_lines.at(i));
        });
        for (qsizetype j = previous + 1; j < m_lines.size(); ++j)
            hidden[j] = true;
    }

    for (qsizetype c = 0; c < m_claims.size(); ++c) {
        const Claim &claim = m_claims.at(c);
        if (hidden.at(claim.line))
            continue;
        const qsizetype next = claim.line + 1;
        const qsizetype target = targets.at(c);
        const quint64 separator = m_lines.at(claim.line).offset;
        const quint64 nextStart = next < m_lines.size() ? m_lines.at(next).offset : m_size;
        if (target < 0) {
            const quint64 actual = nextStart > claim.bodyStart ? nextStart - claim.bodyStart : 0;
            m_pending.append(
                {separator,
                 Finding{0, qint64(separator), QStringLiteral("content-length-mismatch"),
                         QStringLiteral("Content-Length is %1, but the body and the empty line "
                                        "behind it take %2 bytes up to %3: readers that honour "
                                        "the header cut or run on the message")
                             .arg(claim.length)
                             .arg(actual)
                             .arg(next < m_lines.size() ? QStringLiteral("the next separator line")
                                                        : QStringLiteral("the end of the file"))}});
        } else if (target > next) {
            const qsizetype covered = target - next;
            const QString where = target < m_lines.size()
                                      ? QStringLiteral("the separator line at offset %1")
                                            .arg(m_lines.at(target).offset)
                                      : QStringLiteral("the end of the file");
            m_pending.append(
                {separator,
                 Finding{0, qint64(m_lines.at(next).offset), QStringLiteral("content-length-spans"),
                         QStringLiteral("Content-Length runs over %1 to %2: for this tool "
                                        "and readers that honour it this is one message; with "
                                        "--no-content-length, and for readers that cut at "
                                        "every separator line, %3")
                             .arg(plural(quint64(covered), "separator line", "separator lines"),
                                  where, plural(quint64(covered + 1), "message", "messages"))}});
        }
    }

    if (m_lines.isEmpty() && m_size > 0) {
        add(0, "no-separator",
            QStringLiteral("no separator line: this is no mbox mailbox, or its first message "
                           "has lost its separator line"));
    } else if (!m_lines.isEmpty() && m_lines.first().offset > 0) {
        add(0, "junk-before-first-separator",
            QStringLiteral("%1 in front of the first separator line: this library takes them "
                           "for a message without a separator line, other readers drop them")
                .arg(plural(m_lines.first().offset, "byte", "bytes")));
    }
    if (m_size > 0 && m_lastByte != '\n') {
        add(lineStartBefore(m_size), "no-final-newline",
            QStringLiteral("the file does not end with a line feed: a program that appends "
                           "behind it joins the last line to its separator line"));
    }
    if (m_crlf > 0 && m_lfOnly > 0) {
        const bool fewerCrlf = m_crlf <= m_lfOnly;
        const quint64 first = quint64(fewerCrlf ? m_firstCrlf : m_firstLfOnly);
        add(lineStartBefore(first), "mixed-line-ends",
            QStringLiteral("mixed line ends: %1 in CR LF, %2 in LF alone; the first line that "
                           "ends in %3 is here")
                .arg(plural(m_crlf, "line ends", "lines end"), QString::number(m_lfOnly),
                     fewerCrlf ? QStringLiteral("CR LF") : QStringLiteral("LF alone")));
    }

    // Message numbers, as the library's index gives them.
    QList<quint64> starts;
    starts.reserve(kept.size() + 1);
    const auto addStart = [&starts](quint64 offset, quint64, quint64) { starts.append(offset); };
    Morvane::EntryIndexBuilder<decltype(addStart)> index(addStart, 0);
    for (const SeparatorScanner::Line &line : std::as_const(kept))
        index.addSeparator(line);
    index.finish(m_size);
    const auto messageAt = [&](quint64 offset) {
        return qsizetype(std::upper_bound(starts.cbegin(), starts.cend(), offset) -
                         starts.cbegin());
    };

    // One finding per message for its NUL bytes.
    for (qsizetype i = 0; i < m_nuls.size();) {
        const qsizetype message = messageAt(m_nuls.at(i).first);
        const quint64 first = m_nuls.at(i).first;
        quint64 count = 0;
        for (; i < m_nuls.size() && messageAt(m_nuls.at(i).first) == message; ++i)
            count += m_nuls.at(i).second;
        add(first, "nul-bytes",
            QStringLiteral("%1 in this message, the first here: many programs cut the text at "
                           "a NUL byte")
                .arg(plural(count, "NUL byte", "NUL bytes")));
    }

    std::stable_sort(m_pending.begin(), m_pending.end(), [](const Pending &a, const Pending &b) {
        return a.finding.offset < b.finding.offset;
    });
    result->size = m_size;
    result->messages = starts.size();
    result->dialect = inferDialect(starts.size(), targets, honorContentLength);
    for (Pending &pending : m_pending) {
        pending.finding.message = messageAt(pending.anchor);
        result->findings.append(std::move(pending.finding));
    }
}

Dialect Checker::inferDialect(qsizetype messages, const QList<qsizetype> &targets,
                              bool honorContentLength) const
{
    qsizetype spanned = 0;
    Dialect dialect;
    dialect.quotedFrom = m_quotedFrom;
    dialect.deeperQuotedFrom = m_deeperQuotedFrom;
    dialect.contentLengths = m_claims.size();
    for (qsizetype c = 0; c < m_claims.size(); ++c) {
        if (targets.at(c) < 0)
            continue;
        ++dialect.exactContentLengths;
        const Claim &claim = m_claims.at(c);
        spanned += qMax<qsizetype>(targets.at(c) - claim.line - 1, 0);
        const auto first =
            std::lower_bound(m_fromLines.cbegin(), m_fromLines.cend(), claim.bodyStart);
        const auto last =
            std::lower_bound(first, m_fromLines.cend(), claim.bodyStart + claim.length);
        dialect.unquotedInSpans += last - first;
    }

    const QString quoted = QStringLiteral("%1, %2").arg(
        plural(quint64(m_quotedFrom), "\">From \" line", "\">From \" lines"),
        plural(quint64(m_deeperQuotedFrom), "\">>From \" line", "\">>From \" lines"));
    const QString lengths =
        QStringLiteral("%1 of %2 Content-Length headers end exactly at a separator line or "
                       "the end of the file")
            .arg(dialect.exactContentLengths)
            .arg(dialect.contentLengths);
    // The options that read the file right: mboxo quoting matters only
    // where a line begins with '>' and "From ", Content-Length only where
    // it spans separator lines.
    const auto optionsFor = [&](bool mboxo) {
        QStringList options;
        if (mboxo && m_quotedFrom + m_deeperQuotedFrom > 0)
            options.append(QStringLiteral("--quoting mboxo"));
        if (spanned > 0 && !honorContentLength)
            options.append(QStringLiteral("--content-length"));
        if (m_bareSeparators > 0)
            options.append(QStringLiteral("--separators loose"));
        return options.join(QLatin1Char(' '));
    };
    const bool mostCounted = dialect.exactContentLengths > 0 &&
                             dialect.exactContentLengths * 2 >= qMax<qsizetype>(messages, 1);
    if (dialect.unquotedInSpans > 0) {
        // Unquoted "From " lines that the lengths step over: the writer
        // relied on the header alone and quoted nothing.
        dialect.name = QStringLiteral("mboxcl2");
        dialect.confidence = QStringLiteral("high");
        dialect.options = optionsFor(true);
        dialect.evidence = QStringLiteral("%1; %2 inside the bodies they count; %3")
                               .arg(lengths,
                                    plural(quint64(dialect.unquotedInSpans),
                                           "unquoted \"From \" line", "unquoted \"From \" lines"),
                                    quoted);
    } else if (mostCounted && m_deeperQuotedFrom == 0) {
        dialect.name = QStringLiteral("mboxcl");
        dialect.confidence = QStringLiteral("medium");
        dialect.options = optionsFor(true);
        dialect.evidence = QStringLiteral("%1; %2").arg(lengths, quoted);
    } else if (m_deeperQuotedFrom > 0) {
        // Only mboxrd quotes a line that already begins with ">From ".
        dialect.name = QStringLiteral("mboxrd");
        dialect.confidence =
            m_deeperQuotedFrom >= 3 ? QStringLiteral("high") : QStringLiteral("medium");
        dialect.options = optionsFor(false);
        dialect.evidence = quoted;
    } else if (m_quotedFrom > 0) {
        // Both quote "From " alike and differ on what they make of ">From ",
        // which no line shows. Most programs other than this library write
        // mboxo, whose readers keep the '>'.
        dialect.name = QStringLiteral("mboxo");
        dialect.confidence = QStringLiteral("low");
        dialect.evidence =
            QStringLiteral("%1: the mark of the many programs that quote only \"From \" lines; "
                           "this library leaves the same in a file whose messages held no "
                           "\">From \" line, and then reads it right without --quoting")
                .arg(quoted);
        dialect.options = optionsFor(true);
    } else {
        dialect.name = QStringLiteral("any");
        dialect.confidence = QStringLiteral("high");
        dialect.evidence =
            QStringLiteral("no quoted \"From \" line: every quoting reads the file alike");
        dialect.options = optionsFor(false);
    }
    return dialect;
}

} // namespace

bool checkMailbox(const QString &fileName, bool honorContentLength, bool looseSeparators,
                  CheckResult *result, QString *error)
{
    // A FIFO put in the file's place since the command looked is refused,
    // not waited for.
    const OpenedFile opened = openRegularFile(fileName);
    if (opened.fd < 0) {
        *error = opened.kind.isEmpty() ? qt_error_string(opened.error)
                                       : QStringLiteral("not a regular file");
        return false;
    }
    QFile file;
    if (!file.open(opened.fd, QIODevice::ReadOnly | QIODevice::Unbuffered,
                   QFileDevice::AutoCloseHandle)) {
        *error = file.errorString();
        ::close(opened.fd);
        return false;
    }
    Checker checker(file, quint64(file.size()), looseSeparators);
    if (!checker.run(error))
        return false;
    checker.finish(honorContentLength, result);
    return true;
}

bool lockFileFinding(const QString &lockFile, Finding *finding)
{
    const QFileInfo info(lockFile);
    if (!info.exists())
        return false;
    const qint64 age = qMax<qint64>(info.lastModified().secsTo(QDateTime::currentDateTime()), 0);
    finding->kind = QStringLiteral("lock-file");
    finding->reason = QStringLiteral("lock file %1 present, %2 s old: a program holds the mailbox, "
                                     "or one that died left it behind")
                          .arg(lockFile)
                          .arg(age);
    return true;
}

} // namespace MboxTool
