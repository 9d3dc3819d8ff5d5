// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "fromquoting.h"
#include "mbox_p.h"
#include "mboxlog.h"
#include "separatorline.h"
#include "streamquoting.h"

#include <QIODevice>

namespace Morvane {

QByteArray MBoxPrivate::readFileTail()
{
    // appendMessage() takes no lock: a short look at the end of the file
    // through a descriptor of its own is enough to place the new message.
    // One kept open from the last lock may be of a file renamed away since.
    int fd = fileLocked ? mboxFile.handle() : -1;
    const bool own = fd < 0;
    if (own && (fd = io->open(mboxFile.fileName(), FileIo::ReadOnly)) < 0)
        return {};
    QByteArray tail;
    FileIdentity identity;
    if (io->identify(fd, &identity) && identity.isRegular() && identity.size > 0) {
        tail.resize(qMin<qsizetype>(2, qsizetype(identity.size)));
        if (!readAllAt(io, fd, tail.data(), tail.size(), identity.size - quint64(tail.size())))
            tail.clear();
    }
    if (own)
        (void)io->close(fd);
    return tail;
}

qsizetype MBoxPrivate::pendingLead() const
{
    return pendingData.lead().size();
}

MBoxEntry MBox::appendMessage(const std::shared_ptr<Parvex::Message> &message)
{
    return appendMessage(message, QByteArray(), QDateTime());
}

MBoxEntry MBox::appendMessage(const std::shared_ptr<Parvex::Message> &message,
                              const QByteArray &envelopeSender, const QDateTime &envelopeDate)
{
    Q_D(MBox);
    const ErrorState::Call call(d->error);
    Q_ASSERT(message);
    const QByteArray quoted =
        quoteFromLines(message->encodedContent(Parvex::LF),
                       d->quoting == Mboxo ? FromQuoting::Mboxo : FromQuoting::Mboxrd);
    if (quoted.isEmpty()) {
        qCDebug(mailboxLog) << "Message added to folder `" << d->mboxFile.fileName()
                            << "' contains no data. Ignoring it.";
        d->error.set(UsageError,
                     QStringLiteral("The message added to mbox file %1 has no content; nothing "
                                    "was added")
                         .arg(d->mboxFile.fileName()),
                     true);
        return MBoxEntry();
    }

    const quint64 before = d->pendingData.bodySize();
    const quint64 position = d->beginPending();
    const QByteArray separator = makeSeparatorLine(quoted, envelopeSender, envelopeDate);
    // Every stored message is followed by an empty line.
    const char *const trailer = quoted.endsWith('\n') ? "\n" : "\n\n";
    if (!d->appendPending(separator) || !d->appendPending(quoted) || !d->appendPending(trailer)) {
        d->dropPendingFrom(before);
        return MBoxEntry();
    }

    const MBoxEntry entry = MBoxPrivate::makeEntry(
        d->initialFileSize + position, quint64(quoted.size()), quint64(separator.size()));
    d->entryList.append(entry);
    d->error.clear();
    return entry;
}

quint64 MBoxPrivate::beginPending()
{
    // The entry points where the message will land: behind what keeps one
    // empty line between the file's last message and the first new one, as
    // the file ends now. save() writes what the file needs by then and
    // moves the entries if that differs.
    if (pendingData.isEmpty())
        pendingData.setLead(separatingLineFeeds(readFileTail()).toByteArray());
    return pendingData.size();
}

bool MBoxPrivate::appendPending(QByteArrayView bytes)
{
    if (pendingData.append(bytes, mboxFile.fileName()))
        return true;
    error.setFromErrno(QStringLiteral("Cannot keep the appended message for"), mboxFile.fileName());
    return false;
}

void MBoxPrivate::dropPendingFrom(quint64 bodySize)
{
    if (bodySize == 0)
        pendingData.clear();
    else
        pendingData.truncate(bodySize);
}

namespace {

// Turns CR LF into LF in data that arrives in pieces, as Parvex::CRLFtoLF()
// does for all of it: a CR at the end of one piece waits for the next.
class LineEndFilter
{
public:
    void feed(QByteArrayView in, QByteArray &out)
    {
        out.clear();
        out.reserve(in.size() + 1);
        qsizetype i = 0;
        if (m_heldCr) {
            m_heldCr = false;
            if (in.isEmpty() || in.front() != '\n')
                out.append('\r');
        }
        for (; i < in.size(); ++i) {
            const char c = in.at(i);
            if (c == '\r') {
                if (i + 1 == in.size()) {
                    m_heldCr = true;
                    break;
                }
                if (in.at(i + 1) == '\n')
                    continue;
            }
            out.append(c);
        }
    }
    void finish(QByteArray &out)
    {
        out.clear();
        if (m_heldCr)
            out.append('\r');
        m_heldCr = false;
    }

private:
    bool m_heldCr = false;
};

// What streaming appends read at a time.
constexpr qint64 streamChunkSize = 256 * 1024;
// How much of a message is read before its separator line is built: its
// header block, unless that is longer than any real one.
constexpr qsizetype headerLimit = 1024 * 1024;

} // namespace

MBoxEntry MBox::appendMessage(QIODevice *device)
{
    return appendMessage(device, QByteArray(), QDateTime());
}

MBoxEntry MBox::appendMessage(QIODevice *device, const QByteArray &envelopeSender,
                              const QDateTime &envelopeDate, qint64 maxSize)
{
    Q_D(MBox);
    const QString name = d->mboxFile.fileName();
    if (!device || !device->isReadable()) {
        d->error.set(UsageError,
                     QStringLiteral("Cannot append to %1: the message's device is not open for "
                                    "reading")
                         .arg(name));
        return MBoxEntry();
    }
    const auto tooLarge = [&] {
        // The caller's own limit: nothing is lost, so no warning.
        d->error.code = TooLargeError;
        d->error.text = QStringLiteral("Cannot append to %1: the message is larger than %2 bytes")
                            .arg(name)
                            .arg(maxSize);
        qCDebug(mailboxLog) << d->error.text;
        return MBoxEntry();
    };
    if (maxSize > 0 && !device->isSequential() && device->size() - device->pos() > maxSize)
        return tooLarge();

    qint64 taken = 0;
    QByteArray raw(streamChunkSize, Qt::Uninitialized);
    QByteArray converted;
    LineEndFilter lineEnds;
    // Reads the next piece into `converted`: false at the end or on an error
    // (`failed` then set).
    bool failed = false;
    const auto readPiece = [&] {
        const qint64 got = device->read(raw.data(), raw.size());
        if (got < 0 || (got == 0 && !device->atEnd() && !device->isSequential())) {
            failed = true;
            return false;
        }
        if (got == 0) {
            // A sequential device may have nothing yet: wait for more.
            if (device->isSequential() && !device->atEnd() && device->waitForReadyRead(-1))
                return true;
            lineEnds.finish(converted);
            return false;
        }
        taken += got;
        lineEnds.feed(QByteArrayView(raw).first(got), converted);
        return true;
    };

    // The header block first: the separator line that goes in front of the
    // message is made from it.
    QByteArray head;
    bool more = true;
    while (more && head.size() < headerLimit && !head.contains("\n\n")) {
        more = readPiece();
        if (maxSize > 0 && taken > maxSize)
            return tooLarge();
        head.append(converted);
        converted.clear();
    }
    if (failed) {
        d->error.set(IoError, QStringLiteral("Cannot read the message to append to %1: %2")
                                  .arg(name, device->errorString()));
        return MBoxEntry();
    }
    if (head.isEmpty()) {
        d->error.set(UsageError,
                     QStringLiteral("Cannot append to %1: the message is empty").arg(name));
        qCDebug(mailboxLog) << "Message added to folder `" << name
                            << "' contains no data. Ignoring it.";
        return MBoxEntry();
    }

    const quint64 before = d->pendingData.bodySize();
    const quint64 position = d->beginPending();
    const QByteArray separator =
        makeSeparatorLine(quoteFromLines(head), envelopeSender, envelopeDate);
    StreamQuoter quoter;
    QByteArray quoted;
    quint64 quotedSize = 0;
    char last = 0;
    const auto put = [&] {
        if (quoted.isEmpty())
            return true;
        quotedSize += quint64(quoted.size());
        last = quoted.back();
        const bool ok = d->appendPending(quoted);
        quoted.clear();
        return ok;
    };
    bool ok = d->appendPending(separator);
    quoter.feed(head, quoted);
    head = QByteArray();
    ok = ok && put();
    while (ok && more) {
        more = readPiece();
        if (maxSize > 0 && taken > maxSize) {
            d->dropPendingFrom(before);
            return tooLarge();
        }
        quoter.feed(converted, quoted);
        ok = put();
    }
    if (ok && failed) {
        d->error.set(IoError, QStringLiteral("Cannot read the message to append to %1: %2")
                                  .arg(name, device->errorString()));
        ok = false;
    }
    if (ok) {
        quoter.finish(quoted);
        ok = put() && d->appendPending(last == '\n' ? "\n" : "\n\n");
    }
    if (!ok) {
        d->dropPendingFrom(before);
        return MBoxEntry();
    }
    const MBoxEntry entry = MBoxPrivate::makeEntry(d->initialFileSize + position, quotedSize,
                                                   quint64(separator.size()));
    d->entryList.append(entry);
    d->error.clear();
    return entry;
}

} // namespace Morvane
