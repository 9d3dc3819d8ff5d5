// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "mboxlog.h"

#include "mboxerror.h"

#include <cerrno>

namespace Morvane {

// Info as the default threshold hides the library's debug messages unless a
// logging rule asks for them.
Q_LOGGING_CATEGORY(mailboxLog, "org.morvane.mbox", QtInfoMsg)

void reportFileError(const char *before, const QString &fileName, const char *after)
{
    const int error = errno;
    // A full disk or a failing device refuses the caller's data.
    if (isWarningError(errorFromErrno(error)))
        qCWarning(mailboxLog) << before << fileName << after << qt_error_string(error);
    else
        qCDebug(mailboxLog) << before << fileName << after << qt_error_string(error);
    errno = error;
}

} // namespace Morvane
