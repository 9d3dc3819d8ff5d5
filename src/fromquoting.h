// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace Morvane {

// The two ways of quoting "From " lines that writers use.
enum class FromQuoting {
    // Reversible: ">From " lines are quoted too, and reading unquotes.
    Mboxrd,
    // Only lines that begin with "From " are quoted, and nothing is unquoted.
    Mboxo,
};

// Protects message lines from passing for separator lines, the first line
// and a last line without LF included: with Mboxrd every line that consists
// of zero or more '>' followed by "From " gets one more '>' in front, with
// Mboxo every line that begins with "From ".
QByteArray quoteFromLines(QByteArrayView content, FromQuoting quoting = FromQuoting::Mboxrd);

// Undoes quoteFromLines() with Mboxrd in place: every line that consists of one or more
// '>' followed by "From " loses one '>'. Returns the new length, never more
// than `length`; when it is shorter a zero byte is written behind it. The
// caller cuts its buffer to the returned length.
qsizetype unquoteFromLines(char *data, qsizetype length);

} // namespace Morvane
