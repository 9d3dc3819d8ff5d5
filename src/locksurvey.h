// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "fileio.h"

#include <QString>

namespace Morvane {

// What can be seen from outside of a lock that someone else may hold: the
// lock file and its age, and whether a process holds a kernel lock on the
// mailbox. A live holder of one of the program locks holds the kernel lock
// too (this library, procmail, mutt, Dovecot and Python's mailbox all take
// it), so a lock file without one is most likely left behind by a process
// that died; only the age of the lock file can make that certain enough.
struct LockSurvey
{
    QString lockFile;
    bool lockFileExists = false;
    // The kind of a lock file path that names no regular file, else empty.
    QString lockFileKind;
    // Seconds since the lock file was last modified.
    qint64 lockFileAge = 0;
    // FileIo::lockHolder() for the mailbox; LockQueryFailed also when the
    // mailbox cannot be opened.
    qint64 holder = FileIo::LockQueryFailed;

    bool kernelLockHeld() const { return holder > 0 || holder == FileIo::UnknownLockHolder; }
    // "lock file F, 42 s old; held by a running process (pid 9)", or "...;
    // no process holds the mailbox; the lock file looks stale".
    QString describe() const;
    // The same for the kernel lock alone.
    QString describeHolder() const;
};

// Looks at `lockFile` (none when empty) and at the kernel lock on `mailbox`.
LockSurvey surveyLock(FileIo *io, const QString &mailbox, const QString &lockFile);

// Removes `lockFile` when it is a regular file at least `minimumAge`
// seconds old and no process holds a kernel lock on `mailbox`. True when
// it was removed or there was none; `report` says what was done and why.
bool removeStaleLock(FileIo *io, const QString &mailbox, const QString &lockFile, qint64 minimumAge,
                     QString *report);

} // namespace Morvane
