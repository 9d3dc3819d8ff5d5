// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "address_p.h"
#include "headers_p.h"

#include <parvex/mailboxlist.h>

namespace Parvex::Headers::Generics {

// Parses the address list once, in the constructor, and answers later calls from the stored
// mailboxes. The private object made here passes to Base, which owns it. addresses() and
// displayNames() walk the same list in order, so one index means the same mailbox in both.
MailboxList::MailboxList(const QByteArray &name, const QByteArray &rawValue)
    : Base(*new MailboxListPrivate(name, rawValue))
{
    Q_D(MailboxList);
    d->mailboxes = parseAddresses(rawValue);
}

MailboxList::~MailboxList() = default;

QList<QByteArray> MailboxList::addresses() const
{
    Q_D(const MailboxList);
    QList<QByteArray> result;
    result.reserve(d->mailboxes.size());
    for (const Address &mailbox : d->mailboxes)
        result.append(mailbox.address().toUtf8());
    return result;
}

QStringList MailboxList::displayNames() const
{
    Q_D(const MailboxList);
    QStringList result;
    result.reserve(d->mailboxes.size());
    for (const Address &mailbox : d->mailboxes)
        result.append(mailbox.name());
    return result;
}

QString MailboxList::displayString() const
{
    Q_D(const MailboxList);
    // Speaks for the first mailbox only; first() needs a list that is not empty.
    return d->mailboxes.isEmpty() ? QString() : d->mailboxes.first().displayString();
}

} // namespace Parvex::Headers::Generics
