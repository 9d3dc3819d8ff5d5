#include "fromquoting.h"
#include "mbox_p.h"
#include "mboxlog.h"
#include "separator.h"

#include <QBuffer>

#include <algorithm>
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
qint64 readMore(ByteSource &source, quint64 offset, QByteArray &buffer, qint64 want)
{
    const qsizetype have = buffer.size();
    buffer.resize(have + want);
    const qint64 got = source.readAt(offset + quint64(have), buffer.data() + have, want);
    buffer.resize(have + qMax<qint64>(got, 0));
    return got;
}

} // namespace

bool MBoxPrivate::readMessageAt(ByteSource &source, quint64 offset, quint64 sizeHint,
                                QByteArray &message, bool *stored, bool unseparated)
{
    message.clear();
    qint64 want =
        sizeHint != 0
            ? qint64(qMin<quint64>(sizeHint + separatorAllowance, quint64(largestReadSize)))
            : firstReadSize;
    QByteArray data;
    bool atEnd = false;
    // A read error must not pass for the end of the message.
    bool failed = false;
    const auto readOn = [&] {
        const qint64 got = readMore(source, offset, data, want);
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
    const bool separated = isSeparatorLine(QByteArrayView(data.constData(), firstLineEnd));
    if (failed || (!separated && !(stored && offset == 0)))
        return false;

    // Then every line up to the next separator line.
    SeparatorScanner scanner;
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
    // of separator size 0, and so it does a separator line that is the whole
    // file; such an entry is its bytes as they are. A purge can leave a
    // message's separator line alone in the file; its entry keeps its
    // separator size and reads as the empty message it was.
    const bool whole =
        stored && offset == 0 &&
        (!separated || (unseparated && found.isEmpty() && messageEnd == firstLineEnd));
    if (!whole)
        data.remove(0, firstLineEnd);
    if (stored)
        *stored = whole;
    message = std::move(data);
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

bool MBoxPrivate::readOnToIndexedEnd(quint64 offset, QByteArray &message)
{
    const auto byOffset = [](const MBoxEntry &entry, quint64 value) {
        return entry.messageOffset() < value;
    };
    const auto it = std::lower_bound(entryList.cbegin(), entryList.cend(), offset, byOffset);
    if (it == entryList.cend() || it->messageOffset() != offset)
        return true;
    const auto next = it + 1;
    const quint64 end = next != entryList.cend() && next->messageOffset() < initialFileSize
                            ? next->messageOffset()
                            : initialFileSize;
    const quint64 start = offset + it->separatorSize();
    if (start + quint64(message.size()) >= end)
        return true;
    // The read stopped at a separator line that the index does not have.
    QByteArray whole = readRange(fileWindow, start, qsizetype(end - start));
    if (whole.size() != qsizetype(end - start))
        return false;
    // A separator line that ends the file belongs to the entry in front of
    // it but is not read as part of it, with or without Content-Length.
    const QByteArrayView tail = QByteArrayView(whole).sliced(message.size());
    if (next == entryList.cend() || next->messageOffset() >= initialFileSize) {
        if (!std::memchr(tail.data(), '\n', size_t(tail.size() - 1)) && isSeparatorLine(tail))
            return true;
    }
    message = std::move(whole);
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
        atEnd = readMore(source, offset, data, want) <= 0;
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
    data.truncate(lineStart);
    return data;
}

bool MBoxPrivate::beginRead(const MBoxEntry &entry, ReadKind kind, bool *wasLocked)
{
    *wasLocked = fileLocked;
    // Loaded for appending only, the index knows the appended messages, and
    // nothing of the file in front of them.
    const quint64 known =
        entryList.isEmpty() ? initialFileSize : entryList.constFirst().messageOffset();
    if (appendOnly && entry.messageOffset() < known) {
        qCDebug(mailboxLog) << "Cannot read the messages of mbox file" << mboxFile.fileName()
                            << "loaded for appending only";
        return false;
    }
    if (fileLocked ? lockLost() : !owner->lock()) {
        // lock() has said why; a header read adds a line of its own.
        if (!*wasLocked && kind == ReadKind::Headers)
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
    return true;
}

void MBoxPrivate::endRead(bool wasLocked, bool keep)
{
    if (!wasLocked && !(keep && armUnlockTimer()))
        (void)owner->unlock();
}

bool MBoxPrivate::readIndexedMessage(const MBoxEntry &entry, QByteArray &message)
{
    // Content-Length can put separator lines inside an entry, and an entry
    // without a separator line is the file's own bytes: both are scanned.
    const quint64 separatorSize = entry.separatorSize();
    if (separatorSize == 0 || honorContentLength)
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
    if (have < end || bytes[separatorSize - 1] != '\n' ||
        std::memchr(bytes, '\n', size_t(separatorSize - 1)) ||
        !isSeparatorLine(QByteArrayView(bytes, qsizetype(separatorSize))))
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
        if (isSeparatorLine(QByteArrayView(lineStart, bytes + end - lineStart)))
            return false;
    } else {
        // The line behind the end must be a separator line that is wholly
        // in what was read.
        const char *next = bytes + end;
        const void *lf = std::memchr(next, '\n', size_t(have - end));
        const qsizetype nextSize =
            lf ? static_cast<const char *>(lf) - next + 1 : (atEnd ? have - end : -1);
        if (bytes[end - 1] != '\n' || nextSize <= 0 ||
            !isSeparatorLine(QByteArrayView(next, nextSize)))
            return false;
    }
    data.truncate(end);
    data.remove(0, qsizetype(separatorSize));
    message = std::move(data);
    return true;
}

QByteArray MBox::readRawMessage(const MBoxEntry &entry)
{
    Q_D(MBox);
    bool wasLocked = false;
    if (!d->beginRead(entry, MBoxPrivate::ReadKind::Message, &wasLocked))
        return {};
    const auto fail = [&] {
        d->endRead(wasLocked, false);
        return QByteArray();
    };

    const quint64 offset = entry.messageOffset();
    const quint64 hint = entry.separatorSize() + entry.messageSize();
    QByteArray message;
    bool stored = false;
    if (offset < d->initialFileSize) {
        if (!d->readIndexedMessage(entry, message) &&
            (!MBoxPrivate::readMessageAt(d->fileWindow, offset, hint, message, &stored,
                                         entry.separatorSize() == 0) ||
             (d->honorContentLength && !d->readOnToIndexedEnd(offset, message)))) {
            qCDebug(mailboxLog) << "[MBox::readEntry] Invalid entry at:" << offset;
            return fail();
        }
    } else {
        const quint64 relative = offset - d->initialFileSize;
        if (relative > d->pendingData.size())
            return fail();
        if (!MBoxPrivate::readMessageAt(d->pendingData, relative, hint, message)) {
            qCDebug(mailboxLog) << "[MBox::readEntry] Invalid appended entry at:" << relative;
            return fail();
        }
    }

    // Drop the empty line that the writer put behind every message.
    if (!stored && message.endsWith('\n'))
        message.chop(1);
    if (!stored)
        message.truncate(unquoteFromLines(message.data(), message.size()));

    d->endRead(wasLocked, true);
    return message;
}

std::unique_ptr<Parvex::Message> MBox::readMessage(const MBoxEntry &entry)
{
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
    bool wasLocked = false;
    if (!d->beginRead(entry, MBoxPrivate::ReadKind::Headers, &wasLocked))
        return {};
    QByteArray result;
    const quint64 offset = entry.messageOffset();
    if (offset < d->initialFileSize) {
        result = MBoxPrivate::readHeadersAt(d->fileWindow, offset);
    } else if (offset - d->initialFileSize <= d->pendingData.size()) {
        result = MBoxPrivate::readHeadersAt(d->pendingData, offset - d->initialFileSize);
    }
    // Only lock() and the raw reads keep the lock on the timer (see
    // setUnlockTimeout()).
    d->endRead(wasLocked, false);
    return result;
}

} // namespace Morvane
