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

} // namespace

QByteArray makeSeparatorLine(QByteArrayView content)
{
    return makeSeparatorLine(content, QByteArray(), QDateTime());
}

QByteArray makeSeparatorLine(QByteArrayView content, const QByteArray &sender,
                             const QDateTime &date)
{
    QByteArray head;
    QByteArray body;
    Parvex::HeaderParsing::extractHeaderAndBody(Parvex::CRLFtoLF(content.toByteArray()), head,
                                                body);
    Parvex::Message message;
    message.setHead(head);
    message.parse();

    QByteArray line = "From ";
    const auto *from = message.from(Parvex::DontCreate);
    const QList<QByteArray> addresses = from ? from->addresses() : QList<QByteArray>();
    if (isUsableSender(sender))
        line += sender;
    else if (!addresses.isEmpty() && isUsableSender(addresses.constFirst()))
        line += addresses.constFirst();
    else
        line += placeholderSender;
    line += ' ';

    const auto *header = message.date(Parvex::DontCreate);
    const QDateTime when = date.isValid()                   ? date.toUTC()
                           : (header && !header->isEmpty()) ? header->dateTime().toUTC()
                                                            : QDateTime::currentDateTimeUtc();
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
