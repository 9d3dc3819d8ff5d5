// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace Morvane {

// What stays the same of a message when a mail program rewrites the mailbox
// around it, so that the watcher can tell the messages a rewrite brought
// from those that were there before. `headerLines` are the message's header
// lines as readMessageHeaders() returns them behind the separator line (up
// to the empty line, not included); `messageSize` is the entry's message
// size.
//
// The identity is the Message-ID when the message has one. Otherwise it is
// a digest of the header lines, leaving out those that mail programs write
// into messages they keep (statusHeaders()), and of the size of the body,
// which such a program does not touch. Returned as 16 bytes, never empty.
QByteArray messageIdentity(QByteArrayView headerLines, quint64 messageSize);

// Whether `name` (without the colon, any case) is a header that mail
// programs add or change in messages they keep: Status, X-Status (mutt,
// mailutils, Dovecot), X-UID, X-IMAP, X-IMAPbase, X-Keywords (Dovecot,
// UW IMAP), X-Mozilla-Status, X-Mozilla-Status2, X-Mozilla-Keys
// (Thunderbird), Content-Length and Lines (Dovecot, Solaris mail).
bool isStatusHeader(QByteArrayView name);

} // namespace Morvane
