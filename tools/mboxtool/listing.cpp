#include "listing.h"

#include <parvex/message.h>

#include <QByteArrayView>

namespace MboxTool {

namespace {

bool isListedField(QByteArrayView name)
{
    return name.compare("From", Qt::CaseInsensitive) == 0 ||
           name.compare("Date", Qt::CaseInsensitive) == 0 ||
           name.compare("Subject", Qt::CaseInsensitive) == 0;
}

// The lines of the From, Date and Subject fields of `head` (folded lines
// included), cut the way the message parser cuts fields, so that parsing
// them gives what parsing all of `head` gives for these three.
QByteArray listedFields(QByteArrayView head)
{
    QByteArray picked;
    bool keeping = false;
    qsizetype pos = 0;
    while (pos < head.size()) {
        qsizetype end = head.indexOf('\n', pos);
        end = end < 0 ? head.size() : end + 1;
        const QByteArrayView line = head.sliced(pos, end - pos);
        pos = end;
        if (!line.isEmpty() && (line.front() == ' ' || line.front() == '\t')) {
            if (keeping)
                picked += line;
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        keeping = colon > 0 && isListedField(line.first(colon).trimmed());
        if (keeping) {
            picked += line;
            // A last line without LF must not run into the next one.
            if (!picked.endsWith('\n'))
                picked += '\n';
        }
    }
    return picked;
}

} // namespace

MessageSummary summarize(qsizetype number, const Morvane::MBoxEntry &entry,
                         const QByteArray &headers)
{
    MessageSummary summary;
    summary.number = number;
    summary.offset = entry.messageOffset();
    summary.separatorSize = entry.separatorSize();
    summary.size = entry.messageSize();

    // The block starts with the separator line, which is no header. A block
    // of CR-only line ends (a file that is one line) is read in LF lines.
    const QByteArray lines = headers.contains('\n') || !headers.contains('\r')
                                 ? headers
                                 : QByteArray(headers).replace('\r', '\n');
    const qsizetype firstLineEnd = lines.indexOf('\n');
    if (firstLineEnd < 0 || lines.size() > listHeaderLimit)
        return summary;
    Parvex::Message message;
    message.setContent(
        Parvex::CRLFtoLF(listedFields(QByteArrayView(lines).sliced(firstLineEnd + 1))));
    message.parse();

    if (const auto *date = message.date(Parvex::DontCreate); date && !date->isEmpty())
        summary.date = date->dateTime().toUTC().toString(Qt::ISODate);
    if (const auto *from = message.from(Parvex::DontCreate)) {
        summary.from = from->displayString();
        const QList<QByteArray> addresses = from->addresses();
        if (!addresses.isEmpty())
            summary.address = QString::fromUtf8(addresses.first());
    }
    if (const auto *subject = message.subject(Parvex::DontCreate))
        summary.subject = subject->asUnicodeString();
    return summary;
}

} // namespace MboxTool
