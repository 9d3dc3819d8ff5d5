// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "headers_p.h"

#include "gmimeinit_p.h"
#include "gobjectptr_p.h"

#include <parvex/mailboxlist.h>

#include <array>
#include <string_view>

namespace Parvex::Headers {

// Turns a field's name and raw value into a header object and into readable text. makeHeader()
// lowers the name and looks it up in two tables to choose the class. Each object keeps both values
// in a BasePrivate, which derived classes extend. asUnicodeString() stores nothing and decodes the
// raw value again on each call.
Base::Base(const QByteArray &name, const QByteArray &rawValue)
    : d_ptr(std::make_unique<BasePrivate>(name, rawValue))
{}

// Takes ownership: dd must come from new and have no other owner. The virtual destructor of
// BasePrivate lets a derived private be deleted from here.
Base::Base(BasePrivate &dd) : d_ptr(&dd) {}

Base::~Base() = default;

QByteArray Base::name() const
{
    Q_D(const Base);
    return d->name;
}

QByteArray Base::rawValue() const
{
    Q_D(const Base);
    return d->rawValue;
}

QString Base::asUnicodeString() const
{
    Q_D(const Base);
    return decodeText(d->rawValue);
}

bool Base::isEmpty() const
{
    Q_D(const Base);
    return d->rawValue.isEmpty();
}

QString decodeText(const QByteArray &rawValue)
{
    if (rawValue.isEmpty())
        return {};
    const Internal::GObjectPtr<char> decoded(
        g_mime_utils_header_decode_text(Internal::parserOptions(), rawValue.constData()));
    // Latin-1 gives every byte a character, so text that GMime returns nothing for still shows.
    return decoded ? QString::fromUtf8(decoded.get()) : QString::fromLatin1(rawValue);
}

namespace {

// RFC 5322 sections 3.6.2, 3.6.3 and 3.6.6; Mail-Followup-To is common usage.
constexpr std::array<std::string_view, 13> addressFields{
    "from",       "sender",           "reply-to",      "to",        "cc",
    "bcc",        "resent-from",      "resent-sender", "resent-to", "resent-cc",
    "resent-bcc", "mail-followup-to", "mail-reply-to"};

// RFC 5322 sections 3.6.1 and 3.6.6.
constexpr std::array<std::string_view, 2> dateFields{"date", "resent-date"};

// Compares exactly, so the caller must lower the name first.
template<std::size_t N>
bool isOneOf(const QByteArray &lowerName, const std::array<std::string_view, N> &names)
{
    const std::string_view name(lowerName.constData(), std::size_t(lowerName.size()));
    for (const std::string_view candidate : names) {
        if (candidate == name)
            return true;
    }
    return false;
}

} // namespace

std::unique_ptr<Base> makeHeader(const QByteArray &name, const QByteArray &rawValue)
{
    // "CC" becomes "cc" and gives a MailboxList; "X-Date" is in neither table and gives a Base.
    const QByteArray lowerName = name.toLower();
    if (isOneOf(lowerName, addressFields))
        return std::make_unique<Generics::MailboxList>(name, rawValue);
    if (isOneOf(lowerName, dateFields))
        return std::make_unique<Date>(name, rawValue);
    return std::make_unique<Base>(name, rawValue);
}

} // namespace Parvex::Headers
