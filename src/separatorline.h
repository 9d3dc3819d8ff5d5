// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>

namespace Morvane {

// The sender written for a message without a usable From address. The
// .invalid top-level domain is reserved (RFC 2606), so it is never a real
// mailbox.
inline constexpr char placeholderSender[] = "unknown-sender@morvane.invalid";

// Builds the separator line stored in front of `content` (the message as it
// will be stored, quoted): "From ", the first From address, one space, the
// Date header in UTC as "ddd MMM dd HH:mm:ss yyyy" (C locale), LF. A missing
// or unusable address gives placeholderSender, a missing or broken date the
// current time. The line always passes isSeparatorLine().
QByteArray makeSeparatorLine(QByteArrayView content);
// The same with an envelope: a usable `sender` (not empty, no space or
// control byte) replaces the From address and a valid `date` the Date header.
QByteArray makeSeparatorLine(QByteArrayView content, const QByteArray &sender,
                             const QDateTime &date);

// What to write in front of a new separator line behind a file whose last
// bytes are `tail` (at most the last two; empty for an empty file), so that
// exactly one empty line separates the file's last message from the new
// one: nothing after LF LF or in an empty file, one LF after a single LF,
// two after a last line without LF.
QByteArrayView separatingLineFeeds(QByteArrayView tail);

} // namespace Morvane
