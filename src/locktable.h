// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <morvane/mbox.h>

#include <QLatin1StringView>
#include <QList>
#include <QStringList>

// Every lock type the mailbox knows, described once: the program that takes
// and releases it, its arguments, where its lock file lies, whether a kernel
// lock goes with it and how messages and mboxtool's --lock name it. The
// library and the tool decide everything about a lock type from this table;
// nothing else looks at the type's value.

namespace Morvane {

// Where the lock file of a lock type lies, and who removes it.
enum class LockFileRule {
    // No lock file.
    None,
    // The file set with setLockFile(), else the mailbox's name with ".lock";
    // the mailbox removes it to release the lock.
    Named,
    // The mailbox's real path (symbolic links followed, as the program
    // does) with ".lock"; the program removes it.
    BesideMailbox,
    // Where Named puts it, made by the library itself: a unique file beside
    // it linked to the lock file's name, which the library removes again.
    Made,
};

// When a lock file that is not ours may be broken: it has not been touched
// for this many seconds and no process holds a kernel lock on the mailbox.
// Every live holder we know of (procmail, mutt, Dovecot, Python's mailbox,
// this library) holds that kernel lock, and we touch our own lock file
// every few seconds (LockTimings::refreshInterval), so only a lock file
// left behind by a holder that died meets both. lock() breaks such a file
// for the lock kinds the library makes itself; mboxtool unlock --stale
// defaults to the same age.
constexpr int staleLockFileAge = 300;

struct LockKind
{
    MBox::LockType type;
    // The name of messages and of mboxtool's --lock.
    QLatin1StringView name;
    // Empty when no program runs.
    QLatin1StringView program;
    // "{lock}" stands for the lock file, "{mailbox}" for the mailbox file.
    QList<QLatin1StringView> lockArguments;
    // Empty: the mailbox removes the lock file itself.
    QList<QLatin1StringView> unlockArguments;
    LockFileRule lockFile;
    bool kernelLock;
    // The failure message of the program: prefix, file name, suffix (none
    // when empty), then ": Failed (" and the exit code.
    QLatin1StringView failurePrefix;
    QLatin1StringView failureSuffix;
    // How long the program may run, in milliseconds: longer than its own
    // retries, after which the lock counts as failed.
    int programTimeout;
};

// The entry for `type`; null for a value outside the table.
const LockKind *lockKind(MBox::LockType type);
// The whole table, in the order of the enum.
const QList<LockKind> &lockKinds();

// The command line of a lock kind's program, with the placeholders filled.
QStringList lockProgramArguments(const QList<QLatin1StringView> &arguments, const QString &lockFile,
                                 const QString &mailbox);

// Timings of the lock, for tests that cannot wait for the real ones.
struct LockTimings
{
    // How often a held lock file's modification time is set anew: well
    // below the 20 s after which lockfile -l20 (this library's own lock
    // and procmail's) takes a lock file for stale.
    int refreshInterval = 5000;
    // 0: each program's own bound from the table.
    int programTimeout = 0;
    // lock() waits for the lock file the library makes itself and for the
    // kernel lock, together, as long as this many tries with this pause
    // between them would, about the patience of the locking programs
    // before they give up; it tries more often at first, from 25 ms apart,
    // the pauses doubling up to this one (200 ms at most).
    int kernelLockTries = 5;
    int kernelLockPause = 1000;
};

} // namespace Morvane
