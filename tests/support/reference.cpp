// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "reference.h"

#include <QRegularExpression>

#include <algorithm>
#include <cstring>

namespace Morvane {

namespace {

// The line that starts at `pos`: up to and including the next LF, or up to
// the end of the data. Empty at the end of the data, as readLine() is.
QByteArray lineAt(const QByteArray &data, qsizetype pos)
{
    if (pos >= data.size())
        return {};
    const qsizetype lf = data.indexOf('\n', pos);
    // In "ab\ncd", position 0 gives the 3 bytes "ab\n" and position 3 the 2 bytes "cd".
    return data.mid(pos, lf < 0 ? data.size() - pos : lf + 1 - pos);
}

QList<QByteArray> splitLines(const QByteArray &data)
{
    QList<QByteArray> lines;
    // A line has at least one byte while pos is inside the data, so the loop ends. The lines
    // joined give the data again.
    for (qsizetype pos = 0; pos < data.size();) {
        lines.append(lineAt(data, pos));
        pos += lines.constLast().size();
    }
    return lines;
}

// The number of '>' that open `line` when "From " follows them, else -1.
qsizetype quoteDepth(const QByteArray &line)
{
    qsizetype depth = 0;
    while (depth < line.size() && line.at(depth) == '>')
        ++depth;
    // ">>From x" gives 2, "From x" gives 0 and "> From x" gives -1.
    return line.mid(depth).startsWith("From ") ? depth : -1;
}

} // namespace

QDebug operator<<(QDebug debug, const ReferenceEntry &entry)
{
    // Puts the caller's spacing back after nospace().
    QDebugStateSaver saver(debug);
    debug.nospace() << "(offset=" << entry.offset << ", separatorSize=" << entry.separatorSize
                    << ", messageSize=" << entry.messageSize << ')';
    return debug;
}

QByteArray describeIndex(const QList<ReferenceEntry> &index)
{
    QByteArray text;
    for (const ReferenceEntry &entry : index)
        text += QByteArray::number(entry.offset) + ' ' + QByteArray::number(entry.separatorSize) +
                ' ' + QByteArray::number(entry.messageSize) + '\n';
    return text.isEmpty() ? QByteArray("(empty)\n") : text;
}

bool referenceIsSeparatorLine(const QByteArray &line)
{
    static const QRegularExpression pattern(QStringLiteral("^From .*[0-9][0-9]:[0-9][0-9]"));
    if (!line.startsWith("From "))
        return false;
    // Latin-1 turns each byte into one character, so invalid UTF-8 cannot upset the match. "From a
    // 10:20" passes, "From a 1:20" does not.
    return pattern.match(QString::fromLatin1(line)).hasMatch();
}

QList<std::pair<quint64, quint64>> referenceSeparatorLines(const QByteArray &data)
{
    QList<std::pair<quint64, quint64>> found;
    quint64 pos = 0;
    for (const QByteArray &line : splitLines(data)) {
        if (referenceIsSeparatorLine(line))
            found.append({pos, quint64(line.size())});
        pos += quint64(line.size());
    }
    return found;
}

QList<ReferenceEntry> referenceIndex(const QByteArray &file)
{
    QList<ReferenceEntry> index;
    const quint64 size = quint64(file.size());
    quint64 start = 0;
    QByteArray previousSeparator;
    quint64 filePos = 0;
    while (filePos < size) {
        quint64 pos = filePos;
        const QByteArray line = lineAt(file, qsizetype(filePos));
        filePos += quint64(line.size());
        const bool atEnd = filePos >= size;
        const bool separator = referenceIsSeparatorLine(line);
        // The last line closes an entry only once a separator line has been seen, so a file
        // without one gives an empty index.
        if (separator || (atEnd && !previousSeparator.isEmpty())) {
            // The entry then takes in the last line as well, even when that is a separator line.
            if (atEnd)
                pos = filePos;
            // A separator line at byte 0 has nothing in front of it to close, so it only opens an
            // entry.
            if (pos != 0) {
                // An entry at 0 with a 30-byte separator line, closed at 50, gets 50 - 32 = 18.
                // Closed at 31 it gets 0, where the unsigned subtraction would wrap. A file that
                // is just "From a 10:20\n" gives offset 0, separator size 0 and message size 11.
                const quint64 overhead = start + quint64(previousSeparator.size()) + 2;
                index.append({start, quint64(previousSeparator.size()),
                              pos > overhead ? pos - overhead : 0});
            }
            // Replaced after the append, which still needs the separator line of the entry being
            // closed.
            if (separator)
                previousSeparator = line;
            start = pos;
        }
    }
    return index;
}

std::optional<QByteArray> referenceReadRaw(const QByteArray &file, quint64 offset)
{
    // Compared as unsigned before the cast, so a huge offset cannot turn negative.
    if (offset >= quint64(file.size()))
        return std::nullopt;
    qsizetype pos = qsizetype(offset);
    QByteArray line = lineAt(file, pos);
    pos += line.size();
    const bool separated = referenceIsSeparatorLine(line);
    // A separator line that is the whole file reads as an empty message,
    // unless a CR in it (other than that of a final CR LF) makes it a file
    // of CR-only line ends, which reads as stored.
    const qsizetype cr = line.indexOf('\r');
    const bool crOnlyLines = cr >= 0 && !(cr + 2 == line.size() && line.endsWith("\r\n"));
    if (offset == 0 && (!separated || (pos == file.size() && crOnlyLines))) {
        // Gathers the lines in front of the first separator line. For a lone separator line pos is
        // already at the end and the loop does not run.
        while (pos < file.size() && !referenceIsSeparatorLine(lineAt(file, pos)))
            pos += lineAt(file, pos).size();
        return file.left(pos);
    }
    if (!separated)
        return std::nullopt;
    QByteArray message;
    // Empty when the separator line ends the file; the loop below then adds nothing and stops, and
    // the message is empty.
    line = lineAt(file, pos);
    pos += line.size();
    while (!referenceIsSeparatorLine(line)) {
        message += line;
        if (pos >= file.size())
            break;
        line = lineAt(file, pos);
        pos += line.size();
    }
    // One LF goes, the empty line that stands before the next separator line: "hi\n\n" becomes
    // "hi\n".
    if (message.endsWith('\n'))
        message.chop(1);
    // Unquoting waits until the message is cut out, because a quoted ">From a 10:20" would
    // otherwise pass for the next separator line.
    return referenceUnquote(message);
}

QByteArray referenceReadHeaders(const QByteArray &file, quint64 offset)
{
    // A file of CR-only line ends is one line that reads as stored; its
    // header block is cut in lines that end in CR, each counted only when
    // more data follows it, up to an empty line.
    const QByteArray whole = lineAt(file, 0);
    const qsizetype cr = whole.indexOf('\r');
    if (offset == 0 && whole.size() == file.size() && referenceIsSeparatorLine(whole) && cr >= 0 &&
        !(cr + 2 == whole.size() && whole.endsWith("\r\n"))) {
        QByteArray block;
        for (const QByteArray &piece : whole.split('\r')) {
            // The 1 is the CR that split() took away. Stopping here also keeps the look at the
            // next byte inside the file.
            if (block.size() + piece.size() + 1 >= file.size())
                break;
            block += piece + '\r';
            // A line end right behind a CR means an empty line: "From a 10:20\rS: x\r\rhi" stops
            // after "S: x\r".
            const char next = file.at(block.size());
            if (next == '\r' || next == '\n')
                break;
        }
        return block;
    }
    QByteArray result;
    qsizetype pos = offset < quint64(file.size()) ? qsizetype(offset) : file.size();
    // The first line is exempt from the separator test, since it normally is the message's own
    // separator line.
    for (bool first = true; pos < file.size(); first = false) {
        const QByteArray line = lineAt(file, pos);
        pos += line.size();
        // pos is already behind the line, so reaching the size means that this line ends the file,
        // and it is left out.
        if (pos >= file.size() || line == "\n" || line == "\r\n" ||
            (!first && referenceIsSeparatorLine(line)))
            break;
        result += line;
    }
    return result;
}

QByteArray referenceQuote(const QByteArray &content)
{
    QByteArray result;
    // "From x" becomes ">From x" and ">From x" becomes ">>From x", so both can be told apart when
    // unquoted.
    for (const QByteArray &line : splitLines(content))
        result += (quoteDepth(line) >= 0 ? QByteArray(">") : QByteArray()) + line;
    return result;
}

QByteArray referenceUnquote(const QByteArray &content)
{
    QByteArray result;
    // A bare "From x" has depth 0 and stays as it is.
    for (const QByteArray &line : splitLines(content))
        result += quoteDepth(line) >= 1 ? line.mid(1) : line;
    return result;
}

std::optional<ReferencePurge> referencePurge(const QByteArray &file,
                                             const QList<ReferenceEntry> &index,
                                             const QSet<quint64> &deletedOffsets)
{
    if (deletedOffsets.isEmpty())
        return ReferencePurge{file, index};
    for (const quint64 offset : deletedOffsets) {
        // The range is checked first, so lineAt() gets an offset inside the file. Offset 0 of an
        // empty file is refused here too.
        if (offset >= quint64(file.size()) ||
            (offset != 0 && !referenceIsSeparatorLine(lineAt(file, qsizetype(offset)))))
            return std::nullopt;
    }
    // all_of() is true for an empty range, so without the first test an empty index would empty
    // the file.
    const bool everyEntry =
        !index.isEmpty() && std::all_of(index.cbegin(), index.cend(), [&](const auto &entry) {
            return deletedOffsets.contains(entry.offset);
        });
    if (everyEntry)
        return ReferencePurge{};

    // The walk takes the next entry's offset as the end of the current one, which needs ascending
    // order.
    QList<ReferenceEntry> sorted = index;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto &a, const auto &b) { return a.offset < b.offset; });
    ReferencePurge result{file, {}};
    const quint64 sizeBefore = quint64(file.size());
    quint64 writeOffset = 0;
    bool writing = false;
    for (qsizetype i = 0; i < sorted.size(); ++i) {
        const ReferenceEntry &entry = sorted.at(i);
        const bool deleted = deletedOffsets.contains(entry.offset);
        // Only the first deleted entry sets the write position. Later ones are passed over, which
        // widens the gap.
        if (deleted && !writing) {
            writeOffset = entry.offset;
            writing = true;
        } else if (writing && writeOffset < entry.offset && !deleted) {
            // With entries at 0, 100 and 250 in a file of 300 bytes and 100 deleted, the last one
            // moves its 50 bytes to 100 and the file is cut at 150.
            const quint64 next = i + 1 < sorted.size() ? sorted.at(i + 1).offset : sizeBefore;
            const quint64 size = next - entry.offset;
            // The ranges overlap when the survivor is larger than the gap. Bytes move only
            // downwards, so entries not yet visited are still intact.
            std::memmove(result.file.data() + writeOffset, result.file.constData() + entry.offset,
                         size);
            result.index.append({writeOffset, entry.separatorSize, entry.messageSize});
            writeOffset += size;
        } else if (!deleted) {
            result.index.append(entry);
        }
    }
    // When no deleted offset matched an entry, writeOffset is still 0 and cutting there would
    // empty the file.
    if (writing)
        result.file.truncate(qsizetype(writeOffset));
    return result;
}

} // namespace Morvane
