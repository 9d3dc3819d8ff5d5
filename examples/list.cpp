// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: CC0-1.0
//
// list MBOX: prints offset, sender and subject of every message.
#include <morvane/mbox.h>

#include <QTextStream>

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    Morvane::MBox mbox;
    if (!mbox.load(QString::fromLocal8Bit(argv[1]))) {
        // One sentence that names the file and what went wrong.
        QTextStream(stderr) << mbox.errorString() << '\n';
        return 1;
    }

    QTextStream out(stdout);
    for (const Morvane::MBoxEntry &entry : mbox.entries()) {
        // The header block is enough for sender and subject; readMessage()
        // would read and parse the whole message.
        Parvex::Message message;
        message.setHead(mbox.readMessageHeaders(entry));
        message.parse();
        const auto *from = message.from(Parvex::DontCreate);
        const auto *subject = message.subject(Parvex::DontCreate);
        out << entry.messageOffset() << '\t' << (from ? from->displayString() : QString()) << '\t'
            << (subject ? subject->asUnicodeString() : QString()) << '\n';
    }
    return 0;
}
