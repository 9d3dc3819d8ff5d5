// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "output.h"

#include <morvane/mboxentry.h>

#include <QByteArray>

namespace MboxTool {

// The largest header block "list" looks into. A block beyond it (a header
// line of a gigabyte, say) is listed without date, sender, subject and flags:
// finding them would mean copying and decoding a field of that size.
constexpr qsizetype listHeaderLimit = 16 * 1024 * 1024;

// What "list" prints about the message numbered `number`, whose separator
// line and header block are `headers`. Only the From, Date and Subject
// fields are copied out of `headers` and parsed, and the fields that hold
// flags read.
MessageSummary summarize(qsizetype number, const Morvane::MBoxEntry &entry,
                         const QByteArray &headers);

} // namespace MboxTool
