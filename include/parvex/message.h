// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// An e-mail message. Also the one header to include for the whole Parvex
/// component: it brings every other.

#include <parvex/content.h>
#include <parvex/headers.h>
#include <parvex/lineends.h>
#include <parvex/mailboxlist.h>
#include <parvex/parvex_export.h>

namespace Parvex {

/// An e-mail message.
class PARVEX_EXPORT Message : public Content
{
public:
    /// Creates an empty message.
    Message();
    /// Destroys the message and the header objects it handed out.
    ~Message() override;

    /// Returns the From header, or null when absent and `policy` is
    /// DontCreate. With Create a missing header is made, empty, and kept by
    /// the message; it does not change encodedContent(). The message keeps
    /// ownership; the pointer lives until the next setContent(), setHead(),
    /// setBody() or parse().
    Headers::Generics::MailboxList *from(CreatePolicy policy = Create);
    /// Returns the Date header, or null when absent and `policy` is
    /// DontCreate; ownership and lifetime as for from().
    Headers::Date *date(CreatePolicy policy = Create);
    /// Returns the Subject header, or null when absent and `policy` is
    /// DontCreate; ownership and lifetime as for from().
    Headers::Base *subject(CreatePolicy policy = Create);
};

} // namespace Parvex
