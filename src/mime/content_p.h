// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "headerparsing_p.h"

#include <parvex/content.h>

#include <memory>
#include <vector>

namespace Parvex {

class ContentPrivate
{
public:
    // Drops the parsed fields and every header object handed out.
    void clearHeaders();
    // The header object already made for `name` (case-insensitive), or null.
    Headers::Base *cachedHeader(const QByteArray &name) const;
    // Keeps `header` until the next clearHeaders() and returns it. Const:
    // header objects are made on first access, also through const calls.
    Headers::Base *keep(std::unique_ptr<Headers::Base> header) const;

    // The bytes given to setContent(), as given. encodedContent() answers
    // from them while hasRaw holds, so that a message read from one mailbox
    // is written to another byte for byte.
    QByteArray raw;
    bool hasRaw = false;

    QByteArray head; // without the empty line
    QByteArray body;

    // Set by parse(); the header objects are made from them on first access.
    QList<HeaderParsing::Field> fields;
    mutable std::vector<std::unique_ptr<Headers::Base>> headers;
};

} // namespace Parvex
