// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <parvex/address.h>
#include <parvex/headers.h>

#include <QList>

#include <memory>

namespace Parvex::Headers {

class BasePrivate
{
public:
    BasePrivate(const QByteArray &name, const QByteArray &rawValue) : name(name), rawValue(rawValue)
    {}
    virtual ~BasePrivate() = default;

    QByteArray name;
    QByteArray rawValue;
};

class DatePrivate : public BasePrivate
{
public:
    using BasePrivate::BasePrivate;

    QDateTime dateTime;
};

namespace Generics {

class MailboxListPrivate : public BasePrivate
{
public:
    using BasePrivate::BasePrivate;

    QList<Address> mailboxes;
};

} // namespace Generics

// Makes the header object that suits the field's name: a MailboxList for the
// address fields, a Date for the date fields, a plain Base otherwise.
std::unique_ptr<Base> makeHeader(const QByteArray &name, const QByteArray &rawValue);

// Decodes RFC 2047 encoded words (and raw 8-bit text, through the fallback
// charsets) of an unstructured header value.
QString decodeText(const QByteArray &rawValue);

// The date of a Date header's raw value, with its zone; invalid when GMime
// finds none.
QDateTime parseDate(const QByteArray &rawValue);

} // namespace Parvex::Headers
