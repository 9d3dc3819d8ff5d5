// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace Morvane {

// Protects message lines from passing for separator lines: every line that
// consists of zero or more '>' followed by "From " gets one more '>' in
// front, the first line and a last line without LF included.
QByteArray quoteFromLines(QByteArrayView content);

// Undoes quoteFromLines() in place: every line that consists of one or more
// '>' followed by "From " loses one '>'. Returns the new length, never more
// than `length`; when it is shorter a zero byte is written behind it. The
// caller cuts its buffer to the returned length.
qsizetype unquoteFromLines(char *data, qsizetype length);

} // namespace Morvane
