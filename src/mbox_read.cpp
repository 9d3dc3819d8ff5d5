// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "contentlength.h"
#include "fromquoting.h"
#include "lockscope.h"
#include "mbox_p.h"
#include "mboxlog.h"
#include "separator.h"

#include <QBuffer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

// A message is every line between its separator line and the next one (or
// the end of the data). A file entry is first read by the sizes the index
// gives it, which load() found by that very rule: when its separator line
// stands at its offset and another separator line (or the end of the data)
// follows its end, the bytes in between are the message and need no second
// look. Anything else, a file changed by another program since it was
// indexed, an entry the caller made up or one whose Content-Length the
// index believed, is scanned for its end, the sizes serving only as a hint
// for how much to read in one go. A change that leaves both ends of a
// message where they were but writes a separator line inside it goes
// unseen until refresh() or load() indexes the file again.

namespace Morvane {

namespace {

constexpr qint64 firstReadSize = 64 * 1024;
constexpr qint64 largestReadSize = 8 * 1024 * 1024;
// Room for the next separator line behind a message of known size, so that
// it can be recognised without a second read.
constexpr qint64 separatorAllowance = 512;
// From this size on, reading ahead for a header block would mostly read body.
constexpr quint64 largeMessage = 8 * 1024;

// Appends up to `want` bytes to `buffer`, which holds the bytes from
// `offset` on; returns how many, 0 at the end of the data.
qint64 readMore(ByteSource &source, quint64 offset, QByteArray *buffer, qint64 want)
{
    const qsizetype have = buffer->size();
    buffer->resize(have + want);
    const qint64 got = source.readAt(offset + quint64(have), buffer->data() + have, want);
    buffer->resize(have + qMax<qint64>(got, 0));
    return got;
}

// Whether `line` holds a CR other than that of a CR LF at its end: a file
// of CR-only line ends is one line, which reads as stored.
bool holdsCrLineEnds(QByteArrayView line)
{
    const qsizetype cr = line.indexOf('\r');
    return cr >= 0 && !(cr + 2 == line.size() && line.endsWith("\r\n"));
}

} // namespace

bool MBoxPrivate::readMessageAt(ByteSource &source, quint64 offset, quint64 sizeHint,
                                QByteArray *message, bool *stored, bool unseparated, bool loose)
{
    message->clear();
    qint64 want =
        sizeHint != 0
            ? qint64(qMin<quint64>(sizeHint + separatorAllowance, quint64(largestReadSize)))
            : firstReadSize;
    QByteArray data;
    bool atEnd = false;
    // A read error must not pass for the end of the message.
    bool failed = false;
    const auto readOn = [&] {
        const qint64 got = readMore(source, offset, &data, want);
        failed = failed || got < 0;
        atEnd = got <= 0;
        want = qMin(want * 2, largestReadSize);
    };

    // The first line must be a separator line.
    qsizetype firstLineEnd = -1;
    while (firstLineEnd < 0) {
        const qsizetype searched = data.size();
        readOn();
        if (const void *lf = std::memchr(data.constData() + searched, '\n', data.size() - searched))
            firstLineEnd = static_cast<const char *>(lf) - data.constData() + 1;
        else if (atEnd)
            firstLineEnd = data.size();
    }
    const QByteArrayView firstLine(data.constData(), firstLineEnd);
    // An entry of an index cut by the loose rule may begin at a bare line.
    const bool separated =
        isSeparatorLine(firstLine) || (loose && isBareSeparatorLine(firstLine));
    if (failed || (!separated && !(stored && offset == 0)))
        return false;

    // Then every line up to the next separator line.
    SeparatorScanner scanner(0, loose, firstLine == "\n" || firstLine == "\r\n");
    QList<SeparatorScanner::Line> found;
    qsizetype scanned = firstLineEnd;
    for (;;) {
        scanner.feed(data.constData() + scanned, data.size() - scanned, found);
        scanned = data.size();
        if (found.isEmpty() && atEnd)
            scanner.finish(found);
        if (!found.isEmpty() || atEnd)
            break;
        readOn();
    }
    if (failed)
        return false;
    const qsizetype messageEnd =
        found.isEmpty() ? data.size() : firstLineEnd + qsizetype(found.constFirst().offset);
    data.truncate(messageEnd);
    // Loading gives the bytes in front of the first separator line an entry
    // of separator size 0; such an entry is its bytes as they are. It does
    // the same for a separator line that is the whole file, which reads as
    // the empty message it is, as a separator line that a purge left alone
    // does, unless it holds a CR other than that of a CR LF at its end: a
    // file of CR-only line ends is one line, and reads as stored.
    const bool whole =
        stored && offset == 0 &&
        (!separated || (unseparated && found.isEmpty() && messageEnd == firstLineEnd &&
                        holdsCrLineEnds(QByteArrayView(data.constData(), firstLineEnd))));
    if (!whole)
        data.remove(0, firstLineEnd);
    if (stored)
        *stored = whole;
    *message = std::move(data);
    return true;
}

QByteArray MBoxPrivate::readRange(ByteSource &source, quint64 pos, qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    qsizetype have = 0;
    while (have < size) {
        const qint64 got = source.readAt(pos + quint64(have), data.data() + have, size - have);
        if (got <= 0)
            break;
        have += qsizetype(got);
    }
    data.truncate(have);
    return data;
}

bool MBoxPrivate::readOnToIndexedEnd(quint64 offset, QByteArray *message)
{
    const auto byOffset = [](const MBoxEntry &entry, quint64 value) {
        return entry.messageOffset() < value;
    };
    const auto it = std::lower_bound(entryList.cbegin(), entryList.cend(), offset, byOffset);
    if (it == entryList.cend() || it->messageOffset() != offset)
        return true;
    const auto next = it + 1;
    // Whether no entry of the file follows this one.
    const bool lastOfFile = next == entryList.cend() || pendingMessages.holds(*next);
    const quint64 end = lastOfFile ? initialFileSize : next->messageOffset();
    const quint64 start = offset + it->separatorSize();
    if (start + quint64(message->size()) >= end)
        return true;
    // The read stopped at a separator line that the index does not have:
    // rightly so, unless the message's Content-Length runs on to where the
    // index ends it, as when the file was indexed. A file changed since
    // then is read by its separator lines.
    const HeaderBlock block = scanHeaderBlock(*message);
    if (block.size < 0 || !block.contentLength)
        return true;
    QByteArray whole = readRange(fileWindow, start, qsizetype(end - start));
    if (whole.size() != qsizetype(end - start))
        return false;
    // The length ends at the entry's end, directly or behind one empty
    // line; for the file's last entry also at a separator line that ends
    // the file, which the index leaves to that entry.
    const quint64 bodyEnd = quint64(block.size) + *block.contentLength;
    const auto endsAt = [&](qsizetype at) {
        const QByteArrayView front = QByteArrayView(whole).first(at);
        return bodyEnd == quint64(at) || (bodyEnd + 1 == quint64(at) && front.endsWith('\n')) ||
               (bodyEnd + 2 == quint64(at) && front.endsWith("\r\n"));
    };
    bool spans = endsAt(whole.size());
    if (!spans && lastOfFile) {
        const qsizetype lastLine = whole.lastIndexOf('\n', whole.size() - 2) + 1;
        spans = lastLine > 0 &&
                separatorLineSize(QByteArrayView(whole).sliced(lastLine), true,
                                  bareAllowedAt(whole, lastLine, start)) ==
                    whole.size() - lastLine &&
                endsAt(lastLine);
    }
    if (!spans)
        return true;
    // A separator line that ends the file belongs to the entry in front of
    // it but is not read as part of it, with or without Content-Length.
    const QByteArrayView tail = QByteArrayView(whole).sliced(message->size());
    if (lastOfFile) {
        if (separatorLineSize(tail, true, bareAllowedAt(whole, message->size(), start)) ==
            tail.size())
            return true;
    }
    *message = std::move(whole);
    return true;
}

QByteArray MBoxPrivate::readHeadersAt(ByteSource &source, quint64 offset)
{
    // The result is the front of what was read: the lines up to lineStart.
    QByteArray data;
    // Most header blocks are a few hundred bytes; a run of reads over many
    // small messages should not copy kilobytes of bodies for each.
    qint64 want = 1024;
    bool atEnd = false;
    const auto readOn = [&] {
        atEnd = readMore(source, offset, &data, want) <= 0;
        want = qMin(want * 2, largestReadSize);
    };
    qsizetype lineStart = 0;
    for (;;) {
        const void *lf = nullptr;
        qsizetype searched = lineStart;
        while (!(lf = std::memchr(data.constData() + searched, '\n', data.size() - searched)) &&
               !atEnd) {
            searched = data.size();
            readOn();
        }
        const qsizetype lineEnd =
            lf ? static_cast<const char *>(lf) - data.constData() + 1 : data.size();
        // A line counts only when more data follows it.
        while (lineEnd == data.size() && !atEnd)
            readOn();
        const QByteArrayView line(data.constData() + lineStart, lineEnd - lineStart);
        // An empty line (LF or CR LF) ends the header block, and so does the
        // next separator line: a message without one must not run on into
        // the messages behind it.
        if (lineEnd == data.size() || line.front() == '\n' || line == "\r\n" ||
            (lineStart != 0 && isSeparatorLine(line)))
            break;
        lineStart = lineEnd;
    }
    // A file of CR-only line ends is one line, which a read gives as stored:
    // its header block is cut by the same rules, in lines that end in CR.
    if (lineStart == 0 && offset == 0 && holdsCrLineEnds(data) &&
        !std::memchr(data.constData(), '\n', size_t(data.size() - 1)) && isSeparatorLine(data)) {
        qsizetype end = 0;
        for (qsizetype cr; (cr = data.indexOf('\r', end)) >= 0 && cr + 1 < data.size();) {
            end = cr + 1;
            if (data.at(end) == '\r' || data.at(end) == '\n')
                break;
        }
        data.truncate(end);
        return data;
    }
    data.truncate(lineStart);
    return data;
}

bool MBoxPrivate::beginRead(const MBoxEntry &entry, ReadKind kind, LockScope &scope)
{
    // Loaded for appending only, the index knows the appended messages, and
    // nothing of the file in front of them.
    const quint64 known =
        entryList.isEmpty() ? initialFileSize : entryList.constFirst().messageOffset();
    if (appendOnly && entry.messageOffset() < known) {
        qCDebug(mailboxLog) << "Cannot read the messages of mbox file" << mboxFile.fileName()
                            << "loaded for appending only";
        error.set(MBox::UsageError,
                  QStringLiteral("Cannot read the messages of mbox file %1: it was loaded for "
                                 "appending only")
                      .arg(mboxFile.fileName()),
                  true);
        return false;
    }
    if (!scope.enter()) {
        // lock() has said why; a header read adds a line of its own.
        if (!scope.wasHeld() && kind == ReadKind::Headers)
            qCDebug(mailboxLog) << "Failed to lock";
        return false;
    }
    const quint64 offset = entry.messageOffset();
    const quint64 size = entry.separatorSize() + entry.messageSize();
    const bool continuing = offset == nextReadOffset;
    nextReadOffset = offset + size + 2;
    // A read somewhere else reads just its message: filling the window there
    // would copy bytes that no read is going to ask for. Behind a large
    // message the next header block is far away.
    fileWindow.setReadAhead(continuing && (kind == ReadKind::Message || size < largeMessage));
    fileWindow.clearReadError();
    return true;
}

void MBoxPrivate::setReadError(quint64 offset)
{
    // The guard has said why (the lock was lost).
    if (fileWindow.refused())
        return;
    if (const int saved = fileWindow.readError()) {
        errno = saved;
        error.setFromErrno(QStringLiteral("Cannot read mbox file"), mboxFile.fileName(), true);
        return;
    }
    error.set(MBox::InvalidEntryError,
              QStringLiteral("No message of mbox file %1 begins at offset %2: the entry is not "
                             "from its index, or the file changed since; load it again")
                  .arg(mboxFile.fileName())
                  .arg(offset),
              true);
}

bool MBoxPrivate::readPendingAt(quint64 offset, quint64 sizeHint, ReadKind kind,
                                QByteArray *message)
{
    const QString name = mboxFile.fileName();
    const quint64 position = pendingMessages.positionOf(offset);
    if (position > pendingMessages.size()) {
        // Silent in the log, as it has always been; error() says it.
        error.set(MBox::InvalidEntryError,
                  QStringLiteral("No message of mbox file %1 begins at offset %2: it lies "
                                 "beyond the appended messages")
                      .arg(name)
                      .arg(offset),
                  true);
        return false;
    }
    pendingMessages.clearReadError();
    bool found = true;
    if (kind == ReadKind::Headers)
        *message = readHeadersAt(pendingMessages, position);
    else
        found = readMessageAt(pendingMessages, position, sizeHint, message);
    // A spool that cannot be read looks like the end of the data to the
    // readers, which would take it for a message that is not there.
    if (const int saved = pendingMessages.readError()) {
        message->clear();
        errno = saved;
        error.setFromErrno(QStringLiteral("Cannot read the pending messages of"), name);
        return false;
    }
    if (!found) {
        qCDebug(mailboxLog) << "[MBox::readEntry] Invalid appended entry at:" << position;
        error.set(MBox::InvalidEntryError,
                  QStringLiteral("No appended message of mbox file %1 begins at offset %2")
                      .arg(name)
                      .arg(offset),
                  true);
        return false;
    }
    return true;
}

bool MBoxPrivate::bareAllowedAt(QByteArrayView bytes, qsizetype at, quint64 bytesOffset) const
{
    return looseSeparators && followsEmptyLine(bytes.first(at), bytesOffset + quint64(at));
}

bool MBoxPrivate::readIndexedMessage(const MBoxEntry &entry, QByteArray *message)
{
    // An entry without a separator line is the file's own bytes: it is
    // scanned. One whose Content-Length the index believed may hold
    // separator lines; its sizes still end at a separator line or the end
    // of the file, which is all this read looks at.
    const quint64 separatorSize = entry.separatorSize();
    if (separatorSize == 0)
        return false;
    const quint64 offset = entry.messageOffset();
    const quint64 length = separatorSize + entry.messageSize() + 2;
    if (length > quint64(std::numeric_limits<qsizetype>::max() / 2))
        return false;
    const qsizetype wanted = qsizetype(length + separatorAllowance);
    QByteArray data(wanted, Qt::Uninitialized);
    qsizetype have = 0;
    bool atEnd = false;
    while (have < wanted) {
        const qint64 got =
            fileWindow.readAt(offset + quint64(have), data.data() + have, wanted - have);
        if (got < 0)
            return false;
        if (got == 0) {
            atEnd = true;
            break;
        }
        have += qsizetype(got);
    }
    const qsizetype end = qsizetype(length);
    const char *const bytes = data.constData();
    if (have < end ||
        separatorLineSize(QByteArrayView(bytes, have), false, looseSeparators) !=
            qsizetype(separatorSize))
        return false;
    if (have == end && atEnd) {
        // The index gives a separator line that is the file's last line to
        // the entry in front of it, but a read stops in front of it.
        const qsizetype bodyEnd = bytes[end - 1] == '\n' ? end - 1 : end;
        const char *lineStart = bytes + separatorSize;
        for (const char *p = bytes + bodyEnd; p > lineStart; --p) {
            if (p[-1] == '\n') {
                lineStart = p;
                break;
            }
        }
        if (separatorLineSize(QByteArrayView(lineStart, bytes + end - lineStart), true,
                              bareAllowedAt(data, lineStart - bytes, offset)) != 0)
            return false;
    } else {
        // The line behind the end must be a separator line that is wholly
        // in what was read.
        if (bytes[end - 1] != '\n' ||
            separatorLineSize(QByteArrayView(bytes + end, have - end), atEnd,
                              bareAllowedAt(data, end, offset)) == 0)
            return false;
    }
    data.truncate(end);
    data.remove(0, qsizetype(separatorSize));
    *message = std::move(data);
    return true;
}

QByteArray MBox::readRawMessage(const MBoxEntry &entry)
{
    Q_D(MBox);
    const ErrorState::Call call(d->error);
    // Only lock() and the raw reads keep the lock on the timer (see
    // setUnlockTimeout()).
    LockScope scope(d, LockScope::Policy::KeepOnTimer, LockScope::Work::ReadsOnly);
    if (!d->beginRead(entry, MBoxPrivate::ReadKind::Message, scope))
        return {};

    const quint64 offset = entry.messageOffset();
    const quint64 hint = entry.separatorSize() + entry.messageSize();
    QByteArray message;
    bool stored = false;
    if (!d->pendingMessages.holds(offset)) {
        if (!d->readIndexedMessage(entry, &message) &&
            (!MBoxPrivate::readMessageAt(d->fileWindow, offset, hint, &message, &stored,
                                         entry.separatorSize() == 0, d->looseSeparators) ||
             (d->honorContentLength && !d->readOnToIndexedEnd(offset, &message)))) {
            qCDebug(mailboxLog) << "[MBox::readEntry] Invalid entry at:" << offset;
            d->setReadError(offset);
            return {};
        }
    } else if (!d->readPendingAt(offset, hint, MBoxPrivate::ReadKind::Message, &message)) {
        return {};
    }

    // Drop the empty line that the writer put behind every message.
    if (!stored && message.endsWith('\n'))
        message.chop(1);
    // Mboxo writers quote without a way back: the message is what the file holds.
    if (!stored && d->quoting == MBox::Mboxrd)
        message.truncate(unquoteFromLines(message.data(), message.size()));

    (void)scope.end(true);
    return message;
}

std::unique_ptr<Parvex::Message> MBox::readMessage(const MBoxEntry &entry)
{
    const ErrorState::Call call(d_func()->error);
    const QByteArray raw = readRawMessage(entry);
    if (raw.isEmpty())
        return {};
    auto message = std::make_unique<Parvex::Message>();
    message->setContent(Parvex::CRLFtoLF(raw));
    message->parse();
    return message;
}

QByteArray MBox::readMessageHeaders(const MBoxEntry &entry)
{
    Q_D(MBox);
    const ErrorState::Call call(d->error);
    LockScope scope(d, LockScope::Policy::ReleaseIfTaken, LockScope::Work::ReadsOnly);
    if (!d->beginRead(entry, MBoxPrivate::ReadKind::Headers, scope))
        return {};
    QByteArray result;
    const quint64 offset = entry.messageOffset();
    if (!d->pendingMessages.holds(offset)) {
        result = MBoxPrivate::readHeadersAt(d->fileWindow, offset);
        // A read that failed half way would pass for a short header block.
        if (d->fileWindow.failed()) {
            d->setReadError(offset);
            result.clear();
        }
    } else {
        (void)d->readPendingAt(offset, 0, MBoxPrivate::ReadKind::Headers, &result);
    }
    return result;
}

} // namespace Morvane
