// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: CC0-1.0
//
// purge MBOX: deletes the first message and reports the messages that moved.
#include <morvane/mbox.h>

#include <QTextStream>

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    QTextStream err(stderr);
    Morvane::MBox mbox;
    if (!mbox.load(QString::fromLocal8Bit(argv[1]))) {
        err << mbox.errorString() << '\n';
        return 1;
    }
    const QList<Morvane::MBoxEntry> entries = mbox.entries();
    if (entries.isEmpty())
        return 0;

    QList<std::pair<Morvane::MBoxEntry, Morvane::MBoxEntry>> moved;
    if (!mbox.purge({entries.first()}, &moved)) {
        // Refused when another program changed the file since load().
        err << mbox.errorString() << '\n';
        return 1;
    }
    // Offsets kept elsewhere (a cache, a mail reader's index) follow the pairs.
    QTextStream out(stdout);
    for (const auto &[from, to] : moved)
        out << from.messageOffset() << " -> " << to.messageOffset() << '\n';
    return 0;
}
