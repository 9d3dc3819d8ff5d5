// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "address_p.h"

#include "gmimeinit_p.h"
#include "gobjectptr_p.h"

using namespace Qt::StringLiterals;

namespace Parvex {

namespace {

QString fromUtf8(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// GMime hands out the members of a group as a nested list; they are listed
// in the group's place. The list keeps ownership of what it returns.
void collect(InternetAddressList *list, const QString &group, QList<Address> &out)
{
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress *address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            InternetAddressList *members =
                internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
            if (members)
                collect(members, fromUtf8(internet_address_get_name(address)), out);
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(address))
            continue;
        const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        Address mailbox;
        auto *d = AddressPrivate::data(mailbox);
        d->name = fromUtf8(internet_address_get_name(address));
        d->address = fromUtf8(addr);
        d->group = group;
        // "<>" gives a mailbox without address or name: nothing to list.
        if (d->address.isEmpty() && d->name.isEmpty())
            continue;
        out.append(mailbox);
    }
}

} // namespace

AddressPrivate *AddressPrivate::data(Address &address)
{
    return address.d.data();
}

QList<Address> parseAddresses(const QByteArray &rawValue)
{
    QList<Address> result;
    if (rawValue.trimmed().isEmpty())
        return result;
    // GMime owns the address grammar: display names, quoted strings,
    // comments, groups, encoded words and the obsolete forms real mail has.
    const Internal::GObjectPtr<InternetAddressList> list(
        internet_address_list_parse(Internal::parserOptions(), rawValue.constData()));
    if (list)
        collect(list.get(), QString(), result);
    return result;
}

Address::Address() : d(new AddressPrivate) {}

Address::Address(const Address &other) = default;

Address::Address(Address &&other) noexcept = default;

Address &Address::operator=(const Address &other) = default;

Address &Address::operator=(Address &&other) noexcept = default;

Address::~Address() = default;

bool Address::isNull() const
{
    return d->name.isEmpty() && d->address.isEmpty();
}

QString Address::name() const
{
    return d->name;
}

QString Address::address() const
{
    return d->address;
}

QString Address::group() const
{
    return d->group;
}

QString Address::displayString() const
{
    return d->name.isEmpty() ? d->address : d->name;
}

QString Address::toString() const
{
    if (d->name.isEmpty())
        return d->address;
    // GMime quotes the name only when it holds what a bare phrase may not.
    const QByteArray name = d->name.toUtf8();
    const Internal::GObjectPtr<char> quoted(g_mime_utils_quote_string(name.constData()));
    return (quoted ? QString::fromUtf8(quoted.get()) : d->name) + u" <"_s + d->address + u'>';
}

} // namespace Parvex
