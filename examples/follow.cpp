// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: CC0-1.0
//
// follow MBOX: prints the separator line of each message delivered from now on.
#include <morvane/mbox.h>
#include <morvane/mboxwatcher.h>

#include <QCoreApplication>
#include <QTextStream>

using Morvane::MBox;
using Morvane::MBoxWatcher;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QTextStream out(stdout);
    QTextStream err(stderr);
    MBox mbox;
    // Only read, and kept out while a delivery writes.
    mbox.setReadOnly(true);
    mbox.setLockType(MBox::KernelLock);

    // The watcher looks when the file system reports a change and every two
    // seconds, costing one stat while nothing changed. Each message is
    // announced once, also when another program rewrote the file around it.
    MBoxWatcher watcher(&mbox);
    QObject::connect(&watcher, &MBoxWatcher::messagesAdded, [&](qsizetype first, qsizetype count) {
        for (const Morvane::MBoxEntry &entry : mbox.entries().sliced(first, count)) {
            const QByteArray headers = mbox.readMessageHeaders(entry);
            if (headers.isEmpty())
                err << mbox.errorString() << Qt::endl;
            else
                out << headers.left(headers.indexOf('\n')) << Qt::endl;
        }
    });
    QObject::connect(&watcher, &MBoxWatcher::rewritten, [&] {
        out << "rewritten: " << mbox.entries().size() << " messages" << Qt::endl;
    });
    QObject::connect(&watcher, &MBoxWatcher::removed, [&] { out << "removed" << Qt::endl; });
    // Once for a run of failed looks; the watcher keeps looking.
    QObject::connect(&watcher, &MBoxWatcher::errorOccurred,
                     [&](MBox::Error, const QString &text) { err << text << Qt::endl; });
    // Loads the mailbox and reads what it needs to tell old mail from new
    // under one lock.
    if (!watcher.start(QString::fromLocal8Bit(argv[1]))) {
        err << mbox.errorString() << Qt::endl;
        return 1;
    }
    return app.exec();
}
