#include "fromquoting.h"
#include "mbox_p.h"
#include "mboxlog.h"
#include "separator.h"

#include <QBuffer>

#include <algorithm>
#include <cstring>

// A message is every line between its separator line and the next one (or
// the end of the data). The entry's sizes are only a hint for how much to
// read in one go: the boundary is always found in the bytes themselves, so a
// file changed by another program since it was indexed still reads whole
// messages.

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

QByteArray MBox::readRawMessage(const MBoxEntry &entry)
{
    Q_D(MBox);
    const bool wasLocked = d->fileLocked;
    if (wasLocked ? d->lockLost() : !lock())
        return {};
    const auto fail = [&] {
        if (!wasLocked)
            (void)unlock();
        return QByteArray();
    };

    const quint64 offset = entry.messageOffset();
    const quint64 hint = entry.separatorSize() + entry.messageSize();
    QByteArray message;
    bool stored = false;
    if (offset < d->initialFileSize) {
        if (!MBoxPrivate::readMessageAt(d->fileWindow, offset, hint, message, &stored,
                                        entry.separatorSize() == 0) ||
            (d->honorContentLength && !d->readOnToIndexedEnd(offset, message))) {
            qCDebug(mailboxLog) << "[MBox::readEntry] Invalid entry at:" << offset;
            return fail();
        }
    } else {
        const quint64 relative = offset - d->initialFileSize;
        if (relative > quint64(d->pendingData.size()))
            return fail();
        QBuffer pending(&d->pendingData);
        pending.open(QIODevice::ReadOnly);
        DeviceSource source(pending);
        if (!MBoxPrivate::readMessageAt(source, relative, hint, message)) {
            qCDebug(mailboxLog) << "[MBox::readEntry] Invalid appended entry at:" << relative;
            return fail();
        }
    }

    // Drop the empty line that the writer put behind every message.
    if (!stored && message.endsWith('\n'))
        message.chop(1);
    if (!stored)
        message.truncate(unquoteFromLines(message.data(), message.size()));

    if (!wasLocked) {
        if (d->unlockTimer.interval() <= 0)
            (void)unlock();
        else
            d->unlockTimer.start();
    }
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
    const bool wasLocked = d->fileLocked;
    if (wasLocked && d->lockLost())
        return {};
    if (!wasLocked && !lock()) {
        qCDebug(mailboxLog) << "Failed to lock";
        return {};
    }
    QByteArray result;
    const quint64 offset = entry.messageOffset();
    if (offset < d->initialFileSize) {
        // Behind a large message the next header block is far away.
        d->fileWindow.setReadAhead(entry.separatorSize() + entry.messageSize() < largeMessage);
        result = MBoxPrivate::readHeadersAt(d->fileWindow, offset);
        d->fileWindow.setReadAhead(true);
    } else if (offset - d->initialFileSize <= quint64(d->pendingData.size())) {
        QBuffer pending(&d->pendingData);
        pending.open(QIODevice::ReadOnly);
        DeviceSource source(pending);
        result = MBoxPrivate::readHeadersAt(source, offset - d->initialFileSize);
    }
    if (!wasLocked)
        (void)unlock();
    return result;
}

} // namespace Morvane
