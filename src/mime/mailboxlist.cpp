// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "gmimeinit_p.h"
#include "gobjectptr_p.h"

#include <parvex/mailboxlist.h>

namespace Parvex::Headers::Generics {

namespace {

struct ParsedMailbox
{
    QByteArray address;
    QString name;
};

// GMime hands out the members of a group as a nested list; they are listed
// in the group's place. The list keeps ownership of what it returns.
void collectMailboxes(InternetAddressList *list, QList<ParsedMailbox> &out)
{
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress *address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            InternetAddressList *members =
                internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
            if (members)
                collectMailboxes(members, out);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
            const char *name = internet_address_get_name(address);
            out.append({QByteArray(addr ? addr : ""), QString::fromUtf8(name ? name : "")});
        }
    }
}

} // namespace

MailboxList::MailboxList(const QByteArray &name, const QByteArray &rawValue) : Base(name, rawValue)
{
    if (rawValue.trimmed().isEmpty())
        return;
    // GMime owns the address grammar: display names, quoted strings,
    // comments, groups, encoded words and the obsolete forms real mail has.
    const Internal::GObjectPtr<InternetAddressList> list(
        internet_address_list_parse(Internal::parserOptions(), rawValue.constData()));
    if (!list)
        return;
    QList<ParsedMailbox> parsed;
    collectMailboxes(list.get(), parsed);
    m_mailboxes.reserve(parsed.size());
    for (ParsedMailbox &mailbox : parsed)
        m_mailboxes.append({std::move(mailbox.address), std::move(mailbox.name)});
}

MailboxList::~MailboxList() = default;

QList<QByteArray> MailboxList::addresses() const
{
    QList<QByteArray> result;
    result.reserve(m_mailboxes.size());
    for (const Mailbox &mailbox : m_mailboxes)
        result.append(mailbox.address);
    return result;
}

QStringList MailboxList::displayNames() const
{
    QStringList result;
    result.reserve(m_mailboxes.size());
    for (const Mailbox &mailbox : m_mailboxes)
        result.append(mailbox.name);
    return result;
}

QString MailboxList::displayString() const
{
    if (m_mailboxes.isEmpty())
        return {};
    const Mailbox &first = m_mailboxes.first();
    return first.name.isEmpty() ? QString::fromUtf8(first.address) : first.name;
}

} // namespace Parvex::Headers::Generics
