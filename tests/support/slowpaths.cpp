// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "slowpaths.h"

#include "separatorline.h"

#include <morvane/mbox.h>
#include <parvex/message.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QStringList>

#include <algorithm>

namespace TestUtil {

namespace {

// Builds the same mailbox listing by two routes, and a separator line by a third function that
// parses the message head. Both listing routes fill one Summary per entry and hand it to line() or
// json(), so they can differ in how fields are read but not in how they are printed. slowListing()
// cuts single fields out of the raw header block with firstField(); messageReaderListing() takes
// them from a parsed message. In firstField() and the two listings a null byte array means a
// missing field or a mailbox that did not load or lock, while an empty one means present but
// without content.
constexpr qsizetype listHeaderLimit = 16 * 1024 * 1024;

// One listed message, independent of the route that read it. The numbers come from the index entry
// and are set even if the headers give nothing; a string left empty prints as "-" in text and as
// null in JSON.
struct Summary
{
    qsizetype number = 0;
    quint64 offset = 0;
    quint64 separatorSize = 0;
    quint64 size = 0;
    QString date;
    QString from;
    QString address;
    QString subject;
    QStringList flags;
    QStringList keywords;
    QStringList labels;
};

// The first field called `wanted` of `head`, unfolded and trimmed, as the
// listing cut it; null when there is none.
QByteArray firstField(QByteArrayView head, QByteArrayView wanted, bool skipSeparator)
{
    QByteArray value;
    bool keeping = false;
    bool first = true;
    qsizetype pos = 0;
    // One line per pass, its line end included, so `line` holds at least one byte and front()
    // below is valid. A last line without LF runs to the end of `head`.
    while (pos < head.size()) {
        qsizetype end = head.indexOf('\n', pos);
        end = end < 0 ? head.size() : end + 1;
        const QByteArrayView line = head.sliced(pos, end - pos);
        pos = end;
        const bool atStart = std::exchange(first, false);
        // The empty line ends the header block; a body line that looks like a field must not be
        // found.
        if (line == "\n" || line == "\r\n")
            break;
        // The separator line is passed over only as the very first line and only on request,
        // because summarize() has already cut it off for some of its calls.
        if (skipSeparator && atStart && line.startsWith("From "))
            continue;
        // A folded line belongs to the field above it: it is added to the wanted value and dropped
        // for other fields. "Subject: a\n b\n" collects " a\n b\n" and ends as "a b", the blank
        // before b being the one from the fold.
        if (line.front() == ' ' || line.front() == '\t') {
            if (keeping)
                value += line;
            continue;
        }
        // Any unfolded line after the wanted field ends the search, so a second field of the same
        // name is ignored.
        if (keeping)
            break;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        // The name is trimmed and compared without case, so "subject : x" is found as "Subject".
        if (line.first(colon).trimmed().compare(wanted, Qt::CaseInsensitive) == 0) {
            value = line.sliced(colon + 1).toByteArray();
            keeping = true;
        }
    }
    if (value.isNull())
        return value;
    // CRLF goes first: with the LFs removed before it, the pair would no longer match and a CR
    // would stay behind at each fold.
    value.replace("\r\n", "").replace('\n', "");
    value = value.trimmed();
    // Callers read null as "no such field", so a field with a blank value has to come back empty
    // but not null.
    return value.isNull() ? QByteArray("") : value;
}

// The flag fields as the flag reader found them, written again one line
// each, so that the flags come from the same decoding of the same values.
Parvex::Flags slowFlags(QByteArrayView headers)
{
    QByteArray block;
    for (const char *name : {"Status", "X-Status", "X-Mozilla-Status", "X-Mozilla-Status2",
                             "X-Mozilla-Keys", "X-Keywords", "X-Gmail-Labels"}) {
        // The lookup runs on the block with its separator line, hence the true. Fields are written
        // in the order of this list, not of the message, and a blank one is kept as a name without
        // a value.
        const QByteArray value = firstField(headers, name, true);
        if (!value.isNull())
            block += QByteArray(name) + ": " + value + '\n';
    }
    return Parvex::Flags::fromHeaders(block);
}

// Fills the numbers from the entry first, so that the early return below still gives a complete
// line. `headers` starts with the separator line, as the cut at the first LF relies on.
Summary summarize(qsizetype number, const Morvane::MBoxEntry &entry, const QByteArray &headers)
{
    Summary summary;
    summary.number = number;
    summary.offset = entry.messageOffset();
    summary.separatorSize = entry.separatorSize();
    summary.size = entry.messageSize();
    // A block of CR-only line ends is read in LF lines, as the listing does.
    const QByteArray lines = headers.contains('\n') || !headers.contains('\r')
                                 ? headers
                                 : QByteArray(headers).replace('\r', '\n');
    const qsizetype firstLineEnd = lines.indexOf('\n');
    // Without an LF nothing follows the separator line. Such a block, or one larger than 16 MiB,
    // is listed by its numbers alone, with no decoded fields and no flags.
    if (firstLineEnd < 0 || lines.size() > listHeaderLimit)
        return summary;
    // A view into `lines`, which must stay alive and unchanged as long as `head` is used.
    const QByteArrayView head = QByteArrayView(lines).sliced(firstLineEnd + 1);
    const QByteArray from = firstField(head, "From", false);
    const QByteArray date = firstField(head, "Date", false);
    const QByteArray subject = firstField(head, "Subject", false);
    if (!date.isNull()) {
        const Parvex::Headers::Date header("Date", date);
        // Dates are listed in UTC: "Thu, 01 Feb 2024 11:20:30 +0100" becomes
        // "2024-02-01T10:20:30Z". A header without a date leaves the field empty.
        if (!header.isEmpty())
            summary.date = header.dateTime().toUTC().toString(Qt::ISODate);
    }
    if (!from.isNull()) {
        const Parvex::Headers::Generics::MailboxList header("From", from);
        summary.from = header.displayString();
        const QList<QByteArray> addresses = header.addresses();
        if (!addresses.isEmpty())
            summary.address = QString::fromUtf8(addresses.first());
    }
    if (!subject.isNull())
        summary.subject = Parvex::Headers::Base("Subject", subject).asUnicodeString();
    const Parvex::Flags flags = slowFlags(headers);
    summary.flags = flags.flagNames();
    summary.keywords = flags.keywords();
    summary.labels = flags.labels();
    return summary;
}

// Keeps a value inside its column: tabs and line ends, like other ASCII control characters, become
// spaces, so "a\tb\nc" prints as "a b c" and cannot start a new column or record.
QString oneField(const QString &value)
{
    if (value.isEmpty())
        return QStringLiteral("-");
    QString field = value;
    for (QChar &c : field) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return field;
}

QJsonValue stringOrNull(const QString &value)
{
    return value.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(value);
}

// The text form leaves out the address, flags, keywords and labels, so differences in those show
// up only in the JSON form.
QByteArray line(const Summary &summary)
{
    const QStringList fields = {
        QString::number(summary.number),
        QString::number(summary.offset),
        QString::number(summary.separatorSize),
        QString::number(summary.size),
        oneField(summary.date),
        oneField(summary.from),
        oneField(summary.subject),
    };
    return fields.join(QLatin1Char('\t')).toUtf8() + '\n';
}

// One compact object per line; line ends within strings are escaped, so they do not break a
// record. QJsonObject sorts its keys, so the output order is alphabetical and not the order
// written here. The casts are needed because QJsonValue has no unsigned 64-bit constructor.
QByteArray json(const Summary &summary)
{
    const QJsonObject object{
        {QStringLiteral("number"), qint64(summary.number)},
        {QStringLiteral("offset"), qint64(summary.offset)},
        {QStringLiteral("separatorSize"), qint64(summary.separatorSize)},
        {QStringLiteral("size"), qint64(summary.size)},
        {QStringLiteral("date"), stringOrNull(summary.date)},
        {QStringLiteral("from"), stringOrNull(summary.from)},
        {QStringLiteral("address"), stringOrNull(summary.address)},
        {QStringLiteral("subject"), stringOrNull(summary.subject)},
        {QStringLiteral("flags"), QJsonArray::fromStringList(summary.flags)},
        {QStringLiteral("keywords"), QJsonArray::fromStringList(summary.keywords)},
        {QStringLiteral("labels"), QJsonArray::fromStringList(summary.labels)},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Blanks and control bytes would break up the separator line, so one of them rules the address
// out. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
// and count as a control byte.
bool isUsableSender(const QByteArray &address)
{
    return !address.isEmpty() && std::none_of(address.cbegin(), address.cend(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

} // namespace

QByteArray slowListing(const QString &fileName, bool asJson, bool looseSeparators,
                       bool contentLength)
{
    Morvane::MBox mbox;
    mbox.setReadOnly(true);
    // Set ahead of load(), since load() is what indexes the file.
    mbox.setSeparatorRule(looseSeparators ? Morvane::MBox::Loose : Morvane::MBox::Strict);
    mbox.setHonorContentLength(contentLength);
    if (!mbox.load(fileName) || !mbox.lock())
        return {};
    const QList<Morvane::MBoxEntry> entries = mbox.entries();
    // Empty but not null, so that a mailbox without messages differs from the null returned when
    // load() or lock() fails.
    QByteArray out("");
    for (qsizetype i = 0; i < entries.size(); ++i) {
        // Messages are numbered from 1 in index order.
        const Summary summary =
            summarize(i + 1, entries.at(i), mbox.readMessageHeaders(entries.at(i)));
        out += asJson ? json(summary) : line(summary);
    }
    (void)mbox.unlock();
    return out;
}

QByteArray messageReaderListing(const QString &fileName, bool asJson)
{
    Morvane::MBox mbox;
    mbox.setReadOnly(true);
    if (!mbox.load(fileName) || !mbox.lock())
        return {};
    const QList<Morvane::MBoxEntry> entries = mbox.entries();
    QByteArray out("");
    for (qsizetype i = 0; i < entries.size(); ++i) {
        // Declared inside the loop, so that a message lacking a field does not show the one of the
        // message before.
        Summary summary;
        summary.number = i + 1;
        summary.offset = entries.at(i).messageOffset();
        summary.separatorSize = entries.at(i).separatorSize();
        summary.size = entries.at(i).messageSize();
        // A message that cannot be read still gets its line, with the numbers of its entry and the
        // other fields empty.
        if (const std::unique_ptr<Parvex::Message> message = mbox.readMessage(entries.at(i))) {
            const QList<Parvex::Address> from = message->fromAddresses();
            if (!from.isEmpty()) {
                summary.from = from.first().displayString();
                summary.address = from.first().address();
            }
            const QDateTime date = message->dateTime();
            if (date.isValid())
                summary.date = date.toUTC().toString(Qt::ISODate);
            summary.subject = message->subjectText();
            const Parvex::Flags flags = message->flags();
            summary.flags = flags.flagNames();
            summary.keywords = flags.keywords();
            summary.labels = flags.labels();
        }
        out += asJson ? json(summary) : line(summary);
    }
    (void)mbox.unlock();
    return out;
}

QByteArray slowSeparatorLine(QByteArrayView content, const QByteArray &sender,
                             const QDateTime &date)
{
    QByteArray head;
    QByteArray body;
    // Line ends are converted before the split, so that CRLF and LF content give the same head.
    // Only the head goes into the message; the body is not needed.
    Parvex::HeaderParsing::extractHeaderAndBody(Parvex::CRLFtoLF(content.toByteArray()), head,
                                                body);
    Parvex::Message message;
    message.setHead(head);
    message.parse();

    QByteArray line = "From ";
    const auto *from = message.from(Parvex::DontCreate);
    const QList<QByteArray> addresses = from ? from->addresses() : QList<QByteArray>();
    // The given sender comes first, then the first From address, then the placeholder. Each
    // address must pass isUsableSender(), so "a b" as sender falls through to the header.
    if (isUsableSender(sender))
        line += sender;
    else if (!addresses.isEmpty() && isUsableSender(addresses.constFirst()))
        line += addresses.constFirst();
    else
        line += Morvane::placeholderSender;
    line += ' ';

    const auto *header = message.date(Parvex::DontCreate);
    // A valid given date wins over the Date header, and the current time is the last resort. Every
    // branch yields UTC, as the line carries no zone.
    const QDateTime when = date.isValid()                   ? date.toUTC()
                           : (header && !header->isEmpty()) ? header->dateTime().toUTC()
                                                            : QDateTime::currentDateTimeUtc();
    // The C locale keeps day and month names English whatever the user's locale, as in "Thu Feb 01
    // 10:20:30 2024".
    line += QLocale::c().toString(when, QStringLiteral("ddd MMM dd HH:mm:ss yyyy")).toUtf8();
    line += '\n';
    return line;
}

} // namespace TestUtil
