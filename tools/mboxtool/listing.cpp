// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "listing.h"

#include <parvex/message.h>

#include <QByteArrayView>

namespace MboxTool {

namespace {

// The first From, Date and Subject fields of a header block, unfolded and
// trimmed; null where the block has none.
struct ListedFields
{
    QByteArray from;
    QByteArray date;
    QByteArray subject;

    QByteArray *slot(QByteArrayView name)
    {
        if (name.compare("From", Qt::CaseInsensitive) == 0)
            return &from;
        if (name.compare("Date", Qt::CaseInsensitive) == 0)
            return &date;
        if (name.compare("Subject", Qt::CaseInsensitive) == 0)
            return &subject;
        return nullptr;
    }
};

// The lines of the From, Date and Subject fields of `head` (folded lines
// included), cut as the message parser cuts fields. Only these three are
// copied and parsed: a listing parses no message, which costs several times
// more per message than the listing's reading does.
ListedFields listedFields(QByteArrayView head)
{
    ListedFields fields;
    QByteArray *keeping = nullptr;
    qsizetype pos = 0;
    while (pos < head.size()) {
        qsizetype end = head.indexOf('\n', pos);
        end = end < 0 ? head.size() : end + 1;
        const QByteArrayView line = head.sliced(pos, end - pos);
        pos = end;
        if (line == "\n" || line == "\r\n")
            break; // the end of the header block
        if (line.front() == ' ' || line.front() == '\t') {
            if (keeping)
                *keeping += line;
            continue;
        }
        keeping = nullptr;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        QByteArray *slot = fields.slot(line.first(colon).trimmed());
        if (slot && slot->isNull()) {
            *slot = line.sliced(colon + 1).toByteArray();
            keeping = slot;
        }
    }
    for (QByteArray *value : {&fields.from, &fields.date, &fields.subject}) {
        if (value->isNull())
            continue;
        // Unfolded: the line breaks go, the white space of folded lines stays.
        value->replace("\r\n", "").replace('\n', "");
        *value = value->trimmed();
        if (value->isNull())
            *value = QByteArray(""); // present, if empty
    }
    return fields;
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
    const ListedFields fields = listedFields(QByteArrayView(lines).sliced(firstLineEnd + 1));
    if (!fields.date.isNull()) {
        const Parvex::Headers::Date date("Date", fields.date);
        if (!date.isEmpty())
            summary.date = date.dateTime().toUTC().toString(Qt::ISODate);
    }
    if (!fields.from.isNull()) {
        const Parvex::Headers::Generics::MailboxList from("From", fields.from);
        summary.from = from.displayString();
        const QList<QByteArray> addresses = from.addresses();
        if (!addresses.isEmpty())
            summary.address = QString::fromUtf8(addresses.first());
    }
    if (!fields.subject.isNull())
        summary.subject = Parvex::Headers::Base("Subject", fields.subject).asUnicodeString();

    // Read from the whole block, but only the few fields flags live in.
    const Parvex::Flags flags = Parvex::Flags::fromHeaders(headers);
    summary.flags = flags.flagNames();
    summary.keywords = flags.keywords();
    summary.labels = flags.labels();
    return summary;
}

} // namespace MboxTool
