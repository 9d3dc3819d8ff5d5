// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <morvane/mbox.h>

#include <QString>

namespace MboxTool {

// The tool's exit status for a library failure, from sysexits.h, so that a
// mail server that runs the tool as its delivery command retries what may
// pass (75) and bounces only what will not. `creating`: the mailbox is the
// command's output (append, the destination of copy), where a file that
// cannot be made or written is "cannot create" (73) rather than "no input".
int exitCodeFor(Morvane::MBox::Error error, bool creating = false);

// Writes "mboxtool: " and the library's errorString() to standard error and
// returns exitCodeFor() its error().
int libraryFailure(const Morvane::MBox &mbox, bool creating = false);

} // namespace MboxTool
