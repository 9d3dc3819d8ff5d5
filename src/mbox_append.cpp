#include "fromquoting.h"
#include "mbox_p.h"
#include "mboxlog.h"
#include "separatorline.h"

namespace Morvane {

MBoxEntry MBox::appendMessage(const std::shared_ptr<Parvex::Message> &message)
{
    return appendMessage(message, QByteArray(), QDateTime());
}

MBoxEntry MBox::appendMessage(const std::shared_ptr<Parvex::Message> &message,
                              const QByteArray &envelopeSender, const QDateTime &envelopeDate)
{
    Q_D(MBox);
    Q_ASSERT(message);
    const QByteArray quoted = quoteFromLines(message->encodedContent(Parvex::LF));
    if (quoted.isEmpty()) {
        qCDebug(mailboxLog) << "Message added to folder `" << d->mboxFile.fileName()
                            << "' contains no data. Ignoring it.";
        return MBoxEntry();
    }

    // Every stored message is followed by an empty line; the first one
    // appended to a non-empty file gets an LF in front so that the file's
    // last message is too.
    qsizetype position = d->pendingData.size();
    if (d->pendingData.isEmpty() && d->mboxFile.size() > 0) {
        d->pendingData.append('\n');
        position = 1;
    }
    const QByteArray separator = makeSeparatorLine(quoted, envelopeSender, envelopeDate);
    d->pendingData.append(separator);
    d->pendingData.append(quoted);
    d->pendingData.append(quoted.endsWith('\n') ? "\n" : "\n\n");

    const MBoxEntry entry = MBoxPrivate::makeEntry(
        d->initialFileSize + quint64(position), quint64(quoted.size()), quint64(separator.size()));
    d->entryList.append(entry);
    return entry;
}

} // namespace Morvane
