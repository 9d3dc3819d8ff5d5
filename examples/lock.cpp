// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: CC0-1.0
//
// lock MBOX [LOCKFILE]: holds a lock over several calls.
#include <morvane/mbox.h>

#include <QTextStream>

int main(int argc, char *argv[])
{
    if (argc != 2 && argc != 3)
        return 2;
    Morvane::MBox mbox;
    QTextStream out(stdout);
    QTextStream err(stderr);
    // MBOX.lock, made by the library itself, plus the kernel lock: what
    // procmail, mutt, Dovecot and Python's mailbox take. The default,
    // KernelLock, would keep out only the programs that take the latter.
    mbox.setLockType(Morvane::MBox::NativeLockFile);
    // Another name where the mailbox's directory is not writable.
    if (argc == 3)
        mbox.setLockFile(QString::fromLocal8Bit(argv[2]));
    if (!mbox.load(QString::fromLocal8Bit(argv[1])) || !mbox.lock()) {
        err << mbox.errorString() << '\n';
        return 1;
    }
    // Reads made now share the lock that lock() took.
    for (const Morvane::MBoxEntry &entry : mbox.entries())
        out << mbox.readMessageHeaders(entry).size() << " header bytes\n";
    if (!mbox.unlock()) {
        err << mbox.errorString() << '\n';
        return 1;
    }
    return 0;
}
