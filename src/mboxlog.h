// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QLoggingCategory>

namespace Morvane {

// "org.morvane.mbox": every message of the library is at debug level, hidden
// until enabled with QT_LOGGING_RULES="org.morvane.mbox.debug=true".
Q_DECLARE_LOGGING_CATEGORY(mailboxLog)

// Logs a failed file operation: `before`, the file's name, `after` and the
// text of the current errno, so that every file failure reads the same way.
void reportFileError(const char *before, const QString &fileName, const char *after = "FileError:");

} // namespace Morvane
