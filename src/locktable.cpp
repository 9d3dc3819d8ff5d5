// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "locktable.h"

using namespace Qt::StringLiterals;

namespace Morvane {

// Describes each lock type as a row of one table and offers two helpers to use it: a lookup by
// type, and a function that turns a row's argument templates into a command line. The table is
// built on the first call and is constant afterwards, so pointers to its rows stay valid while the
// mailbox holds a lock.
const QList<LockKind> &lockKinds()
{
    // lockfile gives up after 5 retries 8 s apart, mutt_dotlock after 5 of
    // about a second; the bounds leave room for a slow system.
    static const QList<LockKind> table = {
        {MBox::LockfileTool,
         "lockfile"_L1,
         "lockfile"_L1,
         {"-l20"_L1, "-r5"_L1, "{lock}"_L1},
         {},
         LockFileRule::Named,
         true,
         "lockfile -l20 -r5 "_L1,
         {},
         60000},
        {MBox::DotlockTool,
         "dotlock"_L1,
         "mutt_dotlock"_L1,
         {"{mailbox}"_L1},
         {"-u"_L1, "{mailbox}"_L1},
         LockFileRule::BesideMailbox,
         true,
         "mutt_dotlock "_L1,
         {},
         30000},
        {MBox::DotlockToolPrivileged,
         "dotlock-privileged"_L1,
         "mutt_dotlock"_L1,
         {"-p"_L1, "{mailbox}"_L1},
         {"-u"_L1, "-p"_L1, "{mailbox}"_L1},
         LockFileRule::BesideMailbox,
         true,
         "mutt_dotlock -p "_L1,
         ":"_L1,
         30000},
        {MBox::NoLock, "none"_L1, {}, {}, {}, LockFileRule::None, false, {}, {}, 0},
        {MBox::KernelLock, "kernel"_L1, {}, {}, {}, LockFileRule::None, true, {}, {}, 0},
        {MBox::NativeLockFile, "native"_L1, {}, {}, {}, LockFileRule::Made, true, {}, {}, 0},
    };
    return table;
}

const LockKind *lockKind(MBox::LockType type)
{
    // Bound by reference, since the address returned must be that of the table's row; a copy would
    // be gone after the return.
    for (const LockKind &kind : lockKinds()) {
        if (kind.type == type)
            return &kind;
    }
    // MailboxLock::take() turns this null into NoSuchType before it opens the mailbox.
    return nullptr;
}

// Each template gives exactly one argument, so a path with spaces stays whole: "-p", "{mailbox}"
// with "/m/a b" gives "-p", "/m/a b".
QStringList lockProgramArguments(const QList<QLatin1StringView> &arguments, const QString &lockFile,
                                 const QString &mailbox)
{
    QStringList result;
    result.reserve(arguments.size());
    for (const QLatin1StringView argument : arguments) {
        // Only a whole argument counts as a placeholder; one inside longer text is passed on
        // unchanged.
        if (argument == "{lock}"_L1)
            result.append(lockFile);
        else if (argument == "{mailbox}"_L1)
            result.append(mailbox);
        else
            result.append(argument);
    }
    return result;
}

} // namespace Morvane
