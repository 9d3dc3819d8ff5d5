// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "exitcode.h"

#include "output.h"

#include <sysexits.h>

using Morvane::MBox;

namespace MboxTool {

int exitCodeFor(MBox::Error error, bool creating)
{
    // The manual page's table of exit statuses follows this switch; keep
    // them together.
    switch (error) {
    case MBox::NoError:
        return Success;
    // Waiting helps: another program holds or took the lock, a purge runs
    // or waits to be finished, the file changed under the index, the disk
    // is full. A delivery is tried again later instead of bounced; so is
    // one that meets a journal nobody trusts, which takes a person.
    case MBox::LockBusyError:
    case MBox::LockLostError:
    case MBox::RecoveryPendingError:
    case MBox::JournalRefusedError:
    case MBox::ChangedError:
    case MBox::NoSpaceError:
    case MBox::InvalidEntryError:
        return EX_TEMPFAIL;
    case MBox::IoError:
        return EX_IOERR;
    case MBox::NotMailboxError:
        return EX_DATAERR;
    case MBox::NotFoundError:
    case MBox::NotRegularFileError:
        return creating ? EX_CANTCREAT : EX_NOINPUT;
    case MBox::PermissionError:
    case MBox::ReadOnlyError:
        return creating ? EX_CANTCREAT : EX_NOPERM;
    // A size limit does not go away by waiting.
    case MBox::TooLargeError:
        return EX_CANTCREAT;
    case MBox::MissingProgramError:
        return EX_UNAVAILABLE;
    case MBox::UsageError:
        return creating ? EX_CANTCREAT : EX_SOFTWARE;
    }
    return EX_SOFTWARE;
}

int libraryFailure(const MBox &mbox, bool creating)
{
    const int code = exitCodeFor(mbox.error(), creating);
    // A failure without a reason is a fault of the tool or the library.
    (void)fail(mbox.errorString().isEmpty() ? QStringLiteral("the call failed without a reason")
                                            : mbox.errorString());
    return code == Success ? EX_SOFTWARE : code;
}

} // namespace MboxTool
