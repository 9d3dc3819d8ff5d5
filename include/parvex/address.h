// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// One mailbox of an address header, as a value.

#include <parvex/parvex_export.h>

#include <QSharedDataPointer>
#include <QString>

namespace Parvex {

class AddressPrivate;

/// One mailbox of an address header (From, To, Cc, ...): its display name
/// and its address. A small shared value, cheap to copy.
class PARVEX_EXPORT Address
{
public:
    /// Creates a null address.
    Address();
    /// Copies `other`; the copies share their data.
    Address(const Address &other);
    /// Moves `other` into a new object; `other` may only be assigned to or
    /// destroyed afterwards.
    Address(Address &&other) noexcept;
    /// Makes this a copy of `other`.
    Address &operator=(const Address &other);
    /// Moves `other` into this object.
    Address &operator=(Address &&other) noexcept;
    /// Destroys the value.
    ~Address();

    /// Returns true for an address with neither name nor address.
    bool isNull() const;
    /// Returns the display name, RFC 2047 decoded; empty when there is none.
    /// A comment after a bare address ("a@x (Jo)") counts as the name.
    QString name() const;
    /// Returns the bare address ("local@domain"); empty for a mailbox that
    /// names none ("<>").
    QString address() const;
    /// Returns the name of the group the mailbox is listed in
    /// ("undisclosed: a@x;"), decoded; empty outside a group.
    QString group() const;
    /// Returns what a mail reader shows: the display name, or the address
    /// when there is none.
    QString displayString() const;
    /// Returns the mailbox as a header would write it, decoded:
    /// `"Doe, J" <j@x.org>`, or the bare address when there is no name.
    QString toString() const;

private:
    friend class AddressPrivate;
    QSharedDataPointer<AddressPrivate> d;
};

} // namespace Parvex
