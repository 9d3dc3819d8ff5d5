// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace Morvane {

// quoteFromLines() over data that arrives in pieces, with memory bounded by
// the longest line it must hold: the output of feeding the pieces one after
// the other, then finish(), equals quoteFromLines() of all of them at once.
// Whole lines go through quoteFromLines() itself, so that the quoting rules
// live in one place; only the start of a line that is not complete yet is
// held back, until it can no longer decide whether the line is quoted.
class StreamQuoter
{
public:
    // Appends to `out` what can be quoted of `data` so far.
    void feed(QByteArrayView data, QByteArray &out);
    // Appends what is still held back; the quoter then starts afresh.
    void finish(QByteArray &out);

private:
    // Whether the held start of a line already decides its quoting.
    bool decided() const;

    // The start of the current line, not yet written.
    QByteArray m_line;
    // The current line's start was written; what follows up to its LF
    // passes unchanged.
    bool m_midLine = false;
};

} // namespace Morvane
