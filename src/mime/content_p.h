// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "parsedmessage_p.h"

#include <parvex/content.h>
#include <parvex/headers.h>

#include <memory>
#include <vector>

namespace Parvex {

class ContentPrivate
{
public:
    virtual ~ContentPrivate() = default;

    // Drops what parse() found and every header object handed out.
    void clearParsed();
    // The bytes parse() reads: the raw message, or the header block, an
    // empty line and the body (line ends kept).
    QByteArray assembled() const;
    // The first header object for `name` (case-insensitive), or null.
    Headers::Base *findHeader(QByteArrayView name) const;
    // Keeps `header` until the next clearParsed() and returns it.
    Headers::Base *keep(std::unique_ptr<Headers::Base> header);

    // The bytes given to setContent(), as given, held once: head() and
    // body() are cut from them when asked. encodedContent() answers from
    // them while hasRaw holds, so that a message read from one mailbox is
    // written to another byte for byte.
    QByteArray raw;
    bool hasRaw = false;
    qsizetype headEnd = 0;   // raw.left(headEnd) is the header block
    qsizetype bodyStart = 0; // raw.mid(bodyStart) is the body

    // Set by setHead() and setBody() (hasRaw false).
    QByteArray head; // without the empty line
    QByteArray body;

    // Set by parse(): the message as GMime found it, and a header object
    // for every field of its header block, in order, made at once so that
    // the const lookups change nothing; the creating getters add theirs
    // behind them.
    std::shared_ptr<const Internal::ParsedMessage> parsed;
    std::vector<std::unique_ptr<Headers::Base>> headers;
};

class MessagePrivate : public ContentPrivate
{
};

} // namespace Parvex
