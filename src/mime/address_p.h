// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <parvex/address.h>

#include <QByteArray>
#include <QList>
#include <QSharedData>

namespace Parvex {

class AddressPrivate : public QSharedData
{
public:
    // The private part of `address`, detached for writing.
    static AddressPrivate *data(Address &address);

    QString name;
    QString address;
    QString group;
};

// The mailboxes of an address header's raw value, in order, the members of
// a group in its place; GMime does the parsing.
QList<Address> parseAddresses(const QByteArray &rawValue);

} // namespace Parvex
