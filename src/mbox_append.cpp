// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "fromquoting.h"
#include "mbox_p.h"
#include "mboxlog.h"
#include "separatorline.h"

namespace Morvane {

QByteArray MBoxPrivate::readFileTail()
{
    // appendMessage() takes no lock: a short look at the end of the file
    // through a descriptor of its own is enough to place the new message.
    int fd = mboxFile.handle();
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
    qsizetype lead = 0;
    while (lead < pendingData.size() && pendingData.at(lead) == '\n')
        ++lead;
    return lead;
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

    // The entry points where the message will land: behind what keeps one
    // empty line between the file's last message and the first new one, as
    // the file ends now. save() writes what the file needs by then and
    // moves the entries if that differs.
    if (d->pendingData.isEmpty())
        d->pendingData = separatingLineFeeds(d->readFileTail()).toByteArray();
    const qsizetype position = d->pendingData.size();
    const QByteArray separator = makeSeparatorLine(quoted, envelopeSender, envelopeDate);
    d->pendingData.append(separator);
    d->pendingData.append(quoted);
    // Every stored message is followed by an empty line.
    d->pendingData.append(quoted.endsWith('\n') ? "\n" : "\n\n");

    const MBoxEntry entry = MBoxPrivate::makeEntry(
        d->initialFileSize + quint64(position), quint64(quoted.size()), quint64(separator.size()));
    d->entryList.append(entry);
    return entry;
}

} // namespace Morvane
