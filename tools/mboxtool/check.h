// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "commands.h"

namespace MboxTool {

// The "check" command: reports what may make another program misread the
// mailbox or lose mail; exit status 1 when it finds anything.
int runCheck(const Options &options, const QStringList &arguments);

} // namespace MboxTool
