// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "mboxerror.h"

#include "mboxlog.h"

#include <cerrno>

namespace Morvane {

// Turns errno values into the library's errors and keeps the one a caller gets to see.
// setFromErrno() classifies errno, builds the sentence and hands both to set(). That stores them
// unless an earlier failure of the running call stands, then picks the log level through
// isWarningError().
MBox::Error errorFromErrno(int error)
{
    switch (error) {
    case 0:
        return MBox::NoError;
    case ENOENT:
    case ENOTDIR:
        return MBox::NotFoundError;
    case EACCES:
    case EPERM:
        return MBox::PermissionError;
    case EROFS:
    case ETXTBSY:
        return MBox::ReadOnlyError;
    case EISDIR:
    case ELOOP:
    case ENXIO:
        return MBox::NotRegularFileError;
    case ENOSPC:
    case EDQUOT:
        return MBox::NoSpaceError;
    case EFBIG:
    case EOVERFLOW:
        return MBox::TooLargeError;
    case EAGAIN:
    case ENOLCK:
        return MBox::LockBusyError;
    // An errno not listed above, such as EIO, ends here and so counts as a warning.
    default:
        return MBox::IoError;
    }
}

bool isWriteRefusal(int error)
{
    // EACCES, EPERM, EROFS and ETXTBSY give true; ENOSPC gives false.
    const MBox::Error kind = errorFromErrno(error);
    return kind == MBox::PermissionError || kind == MBox::ReadOnlyError;
}

bool isWarningError(MBox::Error error)
{
    switch (error) {
    case MBox::LockBusyError:
    case MBox::LockLostError:
    case MBox::RecoveryPendingError:
    case MBox::JournalRefusedError:
    case MBox::ChangedError:
    case MBox::NoSpaceError:
    case MBox::TooLargeError:
    case MBox::IoError:
        return true;
    default:
        return false;
    }
}

void ErrorState::set(MBox::Error error, const QString &message, bool logged)
{
    // At depth 0 no Call has cleared the state, so a new error must replace a leftover one.
    if (depth == 0 || code == MBox::NoError) {
        code = error;
        text = message;
    }
    if (logged)
        return;
    if (isWarningError(error))
        qCWarning(mailboxLog).noquote() << message;
    else
        qCDebug(mailboxLog).noquote() << message;
}

void ErrorState::setFromErrno(const QString &what, const QString &fileName, bool logged)
{
    // Read first and put back at the end, since building the text and logging may change errno.
    const int saved = errno;
    const MBox::Error error = errorFromErrno(saved);
    QString message = QStringLiteral("%1 %2: %3").arg(what, fileName, qt_error_string(saved));
    if (error == MBox::NoSpaceError)
        message += QStringLiteral("; free some space and try again");
    set(error, message, logged);
    errno = saved;
}

} // namespace Morvane
