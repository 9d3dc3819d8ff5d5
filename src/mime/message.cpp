// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include <parvex/message.h>

namespace Parvex {

Message::Message() = default;

Message::~Message() = default;

// header() makes a header of the class its name calls for, so the casts hold.

Headers::Generics::MailboxList *Message::from(CreatePolicy policy)
{
    return dynamic_cast<Headers::Generics::MailboxList *>(header("From", policy));
}

Headers::Date *Message::date(CreatePolicy policy)
{
    return dynamic_cast<Headers::Date *>(header("Date", policy));
}

Headers::Base *Message::subject(CreatePolicy policy)
{
    return header("Subject", policy);
}

} // namespace Parvex
