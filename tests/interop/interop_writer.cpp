// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A separate process that works on a mailbox through the library, for the
// tests that need several real processes on one file or a process that can
// be killed in the middle of an operation.
//
//   interop_writer append FILE LOCK WRITER COUNT BATCH BODYSIZE [no-sync]
//       Appends COUNT messages of writer WRITER, saving after every BATCH of
//       them, with LOCK the name of a lock type ("native", "kernel",
//       "lockfile", "dotlock", "none", ...; syncs off with "no-sync"). Prints "saving N" before and
//       "saved N" after each save that succeeded (N messages so far), and
//       "busy" for each load or save the lock kept out (then tried again).
//   interop_writer copy FILE DEST
//       Loads FILE without a lock, prints "loaded", and saves a copy as DEST.
//       Prints "copied" on success.
//   interop_writer purge FILE [--no-sync] INDEX...
//       Loads FILE without a lock, prints "loaded", and purges the messages
//       at the given positions of the index, with syncs off for --no-sync.
//       Prints "purged" on success.
//
// Exit code 0 on success, 1 when an operation failed, 2 on bad usage.

#include "interopsupport.h"

#include <morvane/mbox.h>

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <memory>

using Morvane::MBox;

namespace {

// A lock taken by a delivery agent makes the locking program give up after
// its retries; a writer that meets that tries again rather than lose mail.
constexpr int saveAttempts = 20;

bool setLock(MBox &mbox, const QString &name)
{
    bool known = false;
    const MBox::LockType type = MBox::lockTypeFromName(name, &known);
    return known && mbox.setLockType(type);
}

void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Says "busy" when `done` is false because the lock was not had.
bool noteBusy(const MBox &mbox, bool done)
{
    if (!done && mbox.error() == MBox::LockBusyError)
        say("busy");
    return done;
}

int append(const QStringList &args)
{
    if (args.size() != 6 && !(args.size() == 7 && args.at(6) == QLatin1String("no-sync")))
        return 2;
    const QString file = args.at(0);
    const int writer = args.at(2).toInt();
    const int count = args.at(3).toInt();
    const int batch = qMax(1, args.at(4).toInt());
    const qsizetype bodySize = args.at(5).toLongLong();

    MBox mbox;
    if (!setLock(mbox, args.at(1))) {
        std::fprintf(stderr, "interop_writer: lock type %s unavailable\n", qPrintable(args.at(1)));
        return 2;
    }
    mbox.setSyncEnabled(args.size() == 6);
    bool loaded = false;
    for (int attempt = 0; attempt < saveAttempts && !loaded; ++attempt) {
        mbox.setReadOnly(false);
        loaded = noteBusy(mbox, mbox.load(file));
    }
    if (!loaded) {
        std::fprintf(stderr, "interop_writer: cannot load %s\n", qPrintable(file));
        return 1;
    }
    for (int number = 0; number < count;) {
        const int end = qMin(count, number + batch);
        for (; number < end; ++number) {
            auto message = std::make_shared<Parvex::Message>();
            message->setContent(Interop::makeMessage(writer, number, bodySize));
            message->parse();
            if (!mbox.appendMessage(message).isValid())
                return 1;
        }
        say("saving " + QByteArray::number(number));
        bool saved = false;
        for (int attempt = 0; attempt < saveAttempts && !saved; ++attempt) {
            mbox.setReadOnly(false);
            saved = noteBusy(mbox, mbox.save());
        }
        if (!saved) {
            std::fprintf(stderr, "interop_writer: save failed after %d attempts\n", saveAttempts);
            return 1;
        }
        say("saved " + QByteArray::number(number));
    }
    return 0;
}

int purge(const QStringList &args)
{
    if (args.size() < 2)
        return 2;
    MBox mbox;
    (void)mbox.setLockType(MBox::NoLock);
    qsizetype first = 1;
    if (args.at(1) == QLatin1String("--no-sync")) {
        mbox.setSyncEnabled(false);
        ++first;
    }
    if (!mbox.load(args.at(0)))
        return 1;
    const QList<Morvane::MBoxEntry> entries = mbox.entries();
    QList<Morvane::MBoxEntry> deleted;
    for (qsizetype i = first; i < args.size(); ++i) {
        const int index = args.at(i).toInt();
        if (index < 0 || index >= entries.size())
            return 2;
        deleted.append(entries.at(index));
    }
    say("loaded");
    if (!mbox.purge(deleted))
        return 1;
    say("purged");
    return 0;
}

int copy(const QStringList &args)
{
    if (args.size() != 2)
        return 2;
    MBox mbox;
    (void)mbox.setLockType(MBox::NoLock);
    if (!mbox.load(args.at(0)))
        return 1;
    say("loaded");
    if (!mbox.save(args.at(1)))
        return 1;
    say("copied");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return 2;
    const QString command = args.takeFirst();
    if (command == QLatin1String("append"))
        return append(args);
    if (command == QLatin1String("purge"))
        return purge(args);
    if (command == QLatin1String("copy"))
        return copy(args);
    return 2;
}
