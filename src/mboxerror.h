// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <morvane/mbox.h>

#include <QString>

namespace Morvane {

// The one place where an errno becomes one of the library's errors, so that
// every call classifies a failing system call the same way.
MBox::Error errorFromErrno(int error);

// Whether a failure of this kind refuses or may lose a caller's data (a lock
// given up, a journal refused, a full disk): these go out at warning level,
// the rest at debug level.
bool isWarningError(MBox::Error error);

// The error and its sentence, as the last failing call of a mailbox left
// them.
struct ErrorState
{
    MBox::Error code = MBox::NoError;
    QString text;

    // Sets both and logs the sentence on the library's category.
    void set(MBox::Error error, const QString &message);
    // Sets the error the current errno stands for, with "`what` `file`:
    // the system's reason" as the sentence.
    void setFromErrno(const QString &what, const QString &fileName);
    void clear()
    {
        code = MBox::NoError;
        text.clear();
    }
};

} // namespace Morvane
