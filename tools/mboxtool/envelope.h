// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>

namespace MboxTool {

// What the envelope line in front of a saved message ("From SENDER DATE")
// recorded: the sender, empty when there was none, and the date, invalid
// when it did not parse.
struct Envelope
{
    QByteArray sender;
    QDateTime date;
};

// Parses an envelope line, with or without its LF, as the readers that
// check the date do: "From ", the sender, then [weekday] month day
// h[h]:mm[:ss], optional zone names or offsets, and a four-digit year, with
// any run of blanks between the fields. A numeric offset is applied; zone
// names are taken as UTC. Returns false when `line` does not begin with
// "From ".
bool parseEnvelopeLine(QByteArrayView line, Envelope *envelope);

// Whether readers that check the date take `line` for a separator line.
bool isStrictSeparatorLine(QByteArrayView line);

// When `content` begins with an envelope line, removes that line and
// returns true with what it recorded in `envelope`.
bool takeEnvelope(QByteArray *content, Envelope *envelope);

} // namespace MboxTool
