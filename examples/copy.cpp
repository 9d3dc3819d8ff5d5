// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: CC0-1.0
//
// copy MBOX NEW: writes the mailbox to NEW, which must not exist yet.
#include <morvane/mbox.h>

#include <QTextStream>

int main(int argc, char *argv[])
{
    if (argc != 3)
        return 2;
    Morvane::MBox mbox;
    // Copying works on a read-only mailbox too; the source is never written.
    mbox.setReadOnly(true);
    if (!mbox.load(QString::fromLocal8Bit(argv[1])) ||
        !mbox.save(QString::fromLocal8Bit(argv[2]))) {
        QTextStream(stderr) << mbox.errorString() << '\n';
        return 1;
    }
    return 0;
}
