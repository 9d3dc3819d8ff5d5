// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: CC0-1.0
//
// read MBOX: reads every message under one lock, which a timer releases.
#include <morvane/mbox.h>

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QTextStream out(stdout);
    QTextStream err(stderr);
    Morvane::MBox mbox;
    if (!mbox.load(QString::fromLocal8Bit(argv[1]))) {
        err << mbox.errorString() << Qt::endl;
        return 1;
    }

    // The first read takes the lock and keeps it for 200 ms; the reads that
    // follow share it.
    mbox.setUnlockTimeout(200);
    for (const Morvane::MBoxEntry &entry : mbox.entries()) {
        const QByteArray message = mbox.readRawMessage(entry);
        if (message.isEmpty()) {
            err << mbox.errorString() << Qt::endl;
            return 1;
        }
        out << message.size() << " bytes\n";
    }
    out << "locked: " << mbox.locked() << Qt::endl;

    // The unlock timer fires through the event loop.
    QTimer::singleShot(300, &app, &QCoreApplication::quit);
    app.exec();
    out << "locked: " << mbox.locked() << Qt::endl;
    return 0;
}
