// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// Address list headers (From, To, Cc, ...).

#include <parvex/headers.h>

#include <QList>
#include <QStringList>

namespace Parvex {

namespace Headers {

/// Header classes shared by several fields.
namespace Generics {

class MailboxListPrivate;

/// An address list header (From, To, Cc, Reply-To, ...).
class PARVEX_EXPORT MailboxList : public Base
{
public:
    /// Creates the header and parses the addresses of `rawValue`; a value
    /// that holds none gives an empty list.
    MailboxList(const QByteArray &name, const QByteArray &rawValue);
    /// Destroys the header.
    ~MailboxList() override;

    /// Returns the bare addresses ("local@domain") in header order; the
    /// members of a group are listed in its place. Empty when there are none.
    QList<QByteArray> addresses() const;
    /// Returns the display names, decoded, one per address (empty where
    /// there is none).
    QStringList displayNames() const;
    /// Returns what a mail reader shows for the first mailbox: its display
    /// name, or its address when it has none; empty when the list holds no
    /// address.
    QString displayString() const;

private:
    Q_DECLARE_PRIVATE(MailboxList)
};

} // namespace Generics

} // namespace Headers

} // namespace Parvex
