// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QLoggingCategory>

namespace Morvane {

// "org.morvane.mbox": the library's messages are at debug level, hidden until
// enabled with QT_LOGGING_RULES="org.morvane.mbox.debug=true", except those
// of failures that refuse or may lose data, which are warnings.
Q_DECLARE_LOGGING_CATEGORY(mailboxLog)

// Logs a failed file operation: `before`, the file's name, `after` and the
// text of the current errno, so that every file failure reads the same way;
// at warning level when the errno is one that refuses or may lose data
// (isWarningError()), else at debug level.
void reportFileError(const char *before, const QString &fileName, const char *after = "FileError:");

} // namespace Morvane
