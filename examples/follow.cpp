// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: CC0-1.0
//
// follow MBOX: prints the separator line of each message delivered from now on.
#include <morvane/mbox.h>

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

using Morvane::MBox;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    MBox mbox;
    mbox.setReadOnly(true);
    if (!mbox.load(QString::fromLocal8Bit(argv[1])))
        return 1;

    // Each refresh() indexes only what was appended since the last one; a
    // file that has not changed costs one stat and no lock.
    QTextStream out(stdout);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        qsizetype first = 0;
        switch (mbox.refresh(&first)) {
        case MBox::RefreshResult::Appended:
            for (const Morvane::MBoxEntry &entry : mbox.entries().sliced(first)) {
                const QByteArray headers = mbox.readMessageHeaders(entry);
                out << headers.left(headers.indexOf('\n')) << Qt::endl;
            }
            break;
        case MBox::RefreshResult::Rewritten:
            out << "rewritten: " << mbox.entries().size() << " messages" << Qt::endl;
            break;
        default:
            break;
        }
    });
    poll.start(1000);
    return app.exec();
}
