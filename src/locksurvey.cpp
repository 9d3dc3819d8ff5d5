// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "locksurvey.h"

#include <QDateTime>

#include <cerrno>

namespace Morvane {

// Gathers what a mailbox's lock file and kernel lock show, puts it into words, and removes a lock
// file that nothing speaks for any more. surveyLock() only looks and fills a LockSurvey, which
// describe() and removeStaleLock() then read. The removal refuses at the first doubt, and
// identifies the lock file before the survey and again just before removing it, so that a
// replacement in between is noticed. It sets `report` on every path and also returns true when
// there was no lock file.
LockSurvey surveyLock(FileIo *io, const QString &mailbox, const QString &lockFile)
{
    LockSurvey survey;
    survey.lockFile = lockFile;
    FileIdentity identity;
    if (!lockFile.isEmpty() && io->identifyPath(lockFile, &identity, false)) {
        survey.lockFileExists = true;
        survey.lockFileKind = identity.kindDescription();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Modification time is in nanoseconds: 940500000000 is 940500 ms, and at 1000000 ms the
        // age is 59500 ms, cut to 59 s. A time in the future gives 0, so such a file counts as
        // new.
        survey.lockFileAge = qMax<qint64>(0, (now - identity.modified / 1000000) / 1000);
    }
    const int fd = io->open(mailbox, FileIo::ReadOnly);
    if (fd >= 0) {
        // A write lock conflicts with every other lock, shared or not.
        survey.holder = io->lockHolder(fd, FileIo::ExclusiveLock);
        (void)io->close(fd);
    }
    return survey;
}

QString LockSurvey::describeHolder() const
{
    // A positive holder is a process id; the other outcomes are named values. What matches none of
    // them, a failed query included, ends in "cannot tell" rather than being taken for a free
    // mailbox.
    if (holder > 0)
        return QStringLiteral("held by a running process (pid %1)").arg(holder);
    if (holder == FileIo::UnknownLockHolder)
        return QStringLiteral("held by a running process");
    if (holder == FileIo::NoLockHolder) {
        return lockFileExists
                   ? QStringLiteral("no process holds the mailbox; the lock file looks stale")
                   : QStringLiteral("no process holds the mailbox");
    }
    return QStringLiteral("cannot tell whether a process holds the mailbox");
}

QString LockSurvey::describe() const
{
    // The lock file comes first, then the holder, as in "lock file /m/in.lock, 90 s old; held by a
    // running process (pid 42)". The age is left out when the path holds something other than a
    // plain file.
    QString text;
    if (lockFile.isEmpty())
        text = QStringLiteral("no lock file");
    else if (!lockFileExists)
        text = QStringLiteral("no lock file %1").arg(lockFile);
    else if (!lockFileKind.isEmpty())
        text = QStringLiteral("lock file %1 is %2").arg(lockFile, lockFileKind);
    else
        text = QStringLiteral("lock file %1, %2 s old").arg(lockFile).arg(lockFileAge);
    return text + QStringLiteral("; ") + describeHolder();
}

bool removeStaleLock(FileIo *io, const QString &mailbox, const QString &lockFile, qint64 minimumAge,
                     QString *report)
{
    // Taken before the survey, so that the comparison at the end covers the whole time the checks
    // took.
    FileIdentity before;
    if (!io->identifyPath(lockFile, &before, false)) {
        if (errno == ENOENT) {
            *report = QStringLiteral("no lock file %1: nothing to remove").arg(lockFile);
            return true;
        }
        *report = QStringLiteral("cannot examine lock file %1 (%2): not removed")
                      .arg(lockFile, qt_error_string(errno));
        return false;
    }
    const LockSurvey survey = surveyLock(io, mailbox, lockFile);
    if (!survey.lockFileKind.isEmpty()) {
        *report = QStringLiteral("%1 is %2, not a lock file: not removed")
                      .arg(lockFile, survey.lockFileKind);
        return false;
    }
    // A failed query is no proof that nobody holds the mailbox, so it refuses just as a held lock
    // does.
    if (survey.holder == FileIo::LockQueryFailed) {
        *report = QStringLiteral("cannot tell whether a process holds the mailbox %1: lock file %2 "
                                 "not removed")
                      .arg(mailbox, lockFile);
        return false;
    }
    if (survey.kernelLockHeld()) {
        *report = QStringLiteral("%1: not removed").arg(survey.describe());
        return false;
    }
    // The limit itself is old enough: with a minimum of 60, an age of 59 s refuses and 60 s goes
    // on.
    if (survey.lockFileAge < minimumAge) {
        *report = QStringLiteral("lock file %1 is %2 s old, younger than %3 s; no process holds "
                                 "the mailbox: not removed")
                      .arg(lockFile)
                      .arg(survey.lockFileAge)
                      .arg(minimumAge);
        return false;
    }
    // Another program could still break the same lock and make its own in the
    // moment between this last look and the removal; the look is as late as
    // it can be.
    FileIdentity now;
    // Both tests are needed: a new file under the same name fails isSameFile(), while the same
    // file written again shows only in its modification time. A lock file that has vanished is
    // also reported as changed.
    if (!io->identifyPath(lockFile, &now, false) || !now.isSameFile(before) ||
        now.modified != before.modified) {
        *report =
            QStringLiteral("lock file %1 changed while it was checked: not removed").arg(lockFile);
        return false;
    }
    if (!io->remove(lockFile)) {
        *report =
            QStringLiteral("cannot remove lock file %1 (%2)").arg(lockFile, qt_error_string(errno));
        return false;
    }
    *report = QStringLiteral("removed stale lock file %1 (%2 s old; no process holds the mailbox)")
                  .arg(lockFile)
                  .arg(survey.lockFileAge);
    return true;
}

} // namespace Morvane
