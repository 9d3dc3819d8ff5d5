// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <parvex/headers.h>

#include <memory>

namespace Parvex::Headers {

// Makes the header object that suits the field's name: a MailboxList for the
// address fields, a Date for the date fields, a plain Base otherwise.
std::unique_ptr<Base> makeHeader(const QByteArray &name, const QByteArray &rawValue);

// Decodes RFC 2047 encoded words (and raw 8-bit text, through GMime's
// fallback charsets) of an unstructured header value.
QString decodeText(const QByteArray &rawValue);

} // namespace Parvex::Headers
