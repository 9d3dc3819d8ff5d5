// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: CC0-1.0
//
// lock MBOX [LOCKFILE]: holds a lockfile lock over several calls.
#include <morvane/mbox.h>

#include <QTextStream>

int main(int argc, char *argv[])
{
    if (argc != 2 && argc != 3)
        return 2;
    Morvane::MBox mbox;
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (mbox.setLockType(Morvane::MBox::LockfileTool)) {
        // MBOX.lock by default; another name where the mailbox's directory
        // is not writable.
        if (argc == 3)
            mbox.setLockFile(QString::fromLocal8Bit(argv[2]));
    } else {
        out << "lockfile not found, working without a lock\n";
        mbox.setLockType(Morvane::MBox::NoLock);
    }
    if (!mbox.load(QString::fromLocal8Bit(argv[1])) || !mbox.lock()) {
        // Names the file and what failed: the load, or the lock.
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
