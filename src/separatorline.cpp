// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "separatorline.h"

#include <parvex/message.h>

#include <QDateTime>
#include <QLocale>

#include <algorithm>

namespace Morvane {

namespace {

// A space, a line break or a control byte in the sender would end the
// sender field early or break the separator line in two; an address that
// holds one is not written.
bool isUsableSender(const QByteArray &address)
{
    return !address.isEmpty() && std::none_of(address.cbegin(), address.cend(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

// The raw values of the first From and Date fields as the message parser
// reads them; null where it finds none.
QList<QByteArray> parsedFields(QByteArrayView content)
{
    QByteArray head;
    QByteArray body;
    Parvex::HeaderParsing::extractHeaderAndBody(Parvex::CRLFtoLF(content.toByteArray()), head,
                                                body);
    Parvex::Message message;
    message.setHead(head);
    message.parse();
    const auto rawValue = [](const Parvex::Headers::Base *header) {
        if (!header)
            return QByteArray();
        const QByteArray value = header->rawValue();
        return value.isNull() ? QByteArray("") : value; // present, if empty
    };
    return {rawValue(message.from(Parvex::DontCreate)), rawValue(message.date(Parvex::DontCreate))};
}

} // namespace

QByteArray makeSeparatorLine(QByteArrayView content)
{
    return makeSeparatorLine(content, QByteArray(), QDateTime());
}

QByteArray makeSeparatorLine(QByteArrayView content, const QByteArray &sender,
                             const QDateTime &date)
{
    // Only the two fields the line needs are taken from the header block
    // and parsed: parsing the whole message cost more than the rest of an
    // append. A block the message parser may read otherwise (a line that is
    // no field can end it there) is parsed whole, as the message will be.
    bool irregular = false;
    QList<QByteArray> fields =
        Parvex::HeaderParsing::firstFieldValues(content, {"From", "Date"}, &irregular);
    if (irregular)
        fields = parsedFields(content);

    QByteArray line = "From ";
    QList<QByteArray> addresses;
    if (!fields.at(0).isNull())
        addresses = Parvex::Headers::Generics::MailboxList("From", fields.at(0)).addresses();
    if (isUsableSender(sender))
        line += sender;
    else if (!addresses.isEmpty() && isUsableSender(addresses.constFirst()))
        line += addresses.constFirst();
    else
        line += placeholderSender;
    line += ' ';

    QDateTime when = date.toUTC();
    if (!when.isValid() && !fields.at(1).isNull()) {
        const Parvex::Headers::Date header("Date", fields.at(1));
        if (!header.isEmpty())
            when = header.dateTime().toUTC();
    }
    if (!when.isValid())
        when = QDateTime::currentDateTimeUtc();
    line += QLocale::c().toString(when, QStringLiteral("ddd MMM dd HH:mm:ss yyyy")).toUtf8();
    line += '\n';
    return line;
}

QByteArrayView separatingLineFeeds(QByteArrayView tail)
{
    if (tail.isEmpty() || tail.endsWith("\n\n"))
        return {};
    if (tail.endsWith('\n'))
        return QByteArrayView("\n", 1);
    return QByteArrayView("\n\n", 2);
}

} // namespace Morvane
