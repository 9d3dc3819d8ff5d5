// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// Seeded generators of the bytes that mbox code finds hard: lines that look
// like separator lines, runs of '>' in front of "From ", CR LF, empty lines,
// missing final line feeds, and whole mailbox files built from them. The
// caller owns the QRandomGenerator, so a fixed seed gives the same bytes on
// every run and a failing input can be named by its seed and round.

#include <QByteArray>
#include <QRandomGenerator>

namespace Morvane {

// Mostly one line that begins like a separator line ("From ", digits,
// colons, CR, NUL, 0x85, the invalid UTF-8 pair 0xC3 0x28), sometimes an
// ordinary or quoted one; now and then with an LF inside or at the end.
QByteArray generateLine(QRandomGenerator &random);

// Message content: lines of zero or more '>' before "From " (with and
// without a time), lines of '>' alone, empty lines, header-like lines, LF or
// CR LF ends, sometimes no final LF; now and then only a few bytes long.
QByteArray generateContent(QRandomGenerator &random);

struct MailboxShape
{
    int maxMessages = 6;
    // Now and then a line longer than 2 MiB (a body line or a separator
    // line), which crosses every read and block size of the library.
    bool hugeLines = false;
};

// A mailbox file: messages stored behind separator lines with quoted or
// unquoted content, plus the irregular forms found in real files: junk in
// front of the first separator line, two separator lines in a row, "From "
// lines without a time, CR LF separator lines, lines of 64 KiB and more, no
// final LF, an empty file, a file that is one separator line.
QByteArray generateMailbox(QRandomGenerator &random, const MailboxShape &shape = {});

} // namespace Morvane
