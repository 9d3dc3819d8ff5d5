// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: CC0-1.0
//
// append MBOX: appends one message and saves it to the end of the file.
#include <morvane/mbox.h>

#include <QTextStream>

#include <memory>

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

    auto message = std::make_shared<Parvex::Message>();
    message->setContent("From: Alice <alice@example.org>\n"
                        "To: bob@example.org\n"
                        "Subject: Lunch\n"
                        "Date: Thu, 01 Feb 2024 11:20:30 +0100\n"
                        "\n"
                        "From noon on, at the usual place.\n");
    message->parse();
    // Held in memory, readable at once; save() writes it behind the file.
    const Morvane::MBoxEntry entry = mbox.appendMessage(message);
    if (!entry.isValid())
        return 1;
    if (!mbox.save()) {
        // The message stays pending; a later save() may succeed.
        err << mbox.errorString() << '\n';
        return 1;
    }
    return 0;
}
