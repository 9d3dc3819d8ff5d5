// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "commands.h"
#include "exitcode.h"
#include "listing.h"
#include "output.h"

#include <morvane/mboxwatcher.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>

// watch is MBoxWatcher with a printer: the watcher looks at the mailbox
// whenever the file system says it changed, and also at a fixed interval
// (notifications do not come on network file systems, and a watch on a file
// ends when the file is replaced by a rename). A look at a file that has not
// changed reads nothing and takes no lock; otherwise the lock is held only
// while the new bytes and header blocks are read, so deliveries are kept out
// for moments only. After a rewrite the watcher tells the messages that came
// with it from those that were there, so each message is listed once.

using Morvane::MBox;
using Morvane::MBoxEntry;
using Morvane::MBoxWatcher;

namespace MboxTool {

namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    // Only async-signal-safe work here: the event loop reads the byte. The
    // interrupted code may be about to read errno.
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
    errno = saved;
}

bool catchStopSignals()
{
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGTERM, &action, nullptr) == 0;
}

class Watcher
{
public:
    Watcher(const Options &options, const QString &fileName)
        : m_options(options), m_fileName(fileName), m_watcher(&m_mbox)
    {}

    int start();

private:
    void reportFailure(const QString &why);
    // Prints `count` entries from `first` on; false when the output is gone.
    bool printEntries(qsizetype first, qsizetype count, const char *event);
    bool printEvent(const QJsonObject &object, const QString &text);
    // Ends the event loop when the output is gone.
    void written(bool ok);

    const Options &m_options;
    const QString m_fileName;
    MBox m_mbox;
    MBoxWatcher m_watcher;
};

int Watcher::start()
{
    if (const int rc = openMailbox(m_mbox, m_options, m_fileName, Access::ReadOnly))
        return rc;
    if (!catchStopSignals())
        return failWith(EX_OSERR, QStringLiteral("cannot catch SIGINT and SIGTERM"));

    QSocketNotifier stop(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, [] { QCoreApplication::exit(Success); });
    QObject::connect(
        &m_watcher, &MBoxWatcher::messagesAdded,
        [this](qsizetype first, qsizetype count) { written(printEntries(first, count, "new")); });
    QObject::connect(&m_watcher, &MBoxWatcher::rewritten, [this] {
        const qsizetype count = m_mbox.entries().size();
        written(printEvent({{QStringLiteral("event"), QStringLiteral("rewritten")},
                            {QStringLiteral("count"), qint64(count)}},
                           count == 1 ? QStringLiteral("rewritten: 1 message")
                                      : QStringLiteral("rewritten: %1 messages").arg(count)));
    });
    QObject::connect(&m_watcher, &MBoxWatcher::removed, [this] {
        written(printEvent({{QStringLiteral("event"), QStringLiteral("removed")}},
                           QStringLiteral("removed: waiting for the mailbox to come back")));
    });
    // The watcher reports a run of failed looks once: a lock held for long
    // by another program must not flood the terminal.
    QObject::connect(&m_watcher, &MBoxWatcher::errorOccurred, [this](MBox::Error, const QString &why) { reportFailure(why); });
    m_watcher.setPollInterval(m_options.intervalMs);
    // openMailbox() has checked the file and said what is wrong with it;
    // the watcher loads it again, so that what it knows of the messages
    // comes from the very file it indexed. The listing is of that index,
    // and mail that came since is announced at the first look.
    if (!m_watcher.start(m_fileName)) {
        const QString why = m_mbox.errorString();
        if (why.isEmpty())
            return fail(m_fileName, QStringLiteral("cannot read the mailbox"));
        (void)fail(why);
        return libraryFailure(m_mbox);
    }
    if (m_options.all && !printEntries(0, m_mbox.entries().size(), "existing"))
        return failWith(EX_IOERR, QStringLiteral("cannot write to standard output"));
    const int rc = QCoreApplication::exec();
    m_watcher.stop();
    return flushOut() ? rc : failWith(EX_IOERR, QStringLiteral("cannot write to standard output"));
}

void Watcher::reportFailure(const QString &why)
{
    if (pendingPurge(m_mbox, m_fileName) != Success)
        return;
    (void)fail(why + QStringLiteral("; trying again"));
}

void Watcher::written(bool ok)
{
    if (!ok)
        QCoreApplication::exit(EX_IOERR);
}

bool Watcher::printEntries(qsizetype first, qsizetype count, const char *event)
{
    const QList<MBoxEntry> entries = m_mbox.entries();
    const qsizetype end = qMin(first + count, entries.size());
    if (first >= end)
        return true;
    // One lock for the header blocks of a batch.
    const bool locked = m_mbox.lock();
    for (qsizetype i = first; i < end; ++i) {
        const MessageSummary summary =
            summarize(i + 1, entries.at(i), m_mbox.readMessageHeaders(entries.at(i)));
        if (m_options.json) {
            QJsonObject object = summaryObject(summary);
            object.insert(QStringLiteral("event"), QLatin1String(event));
            writeOut(jsonLine(object));
        } else {
            writeOut(summaryLine(summary));
        }
    }
    if (locked)
        (void)m_mbox.unlock();
    return flushOut();
}

bool Watcher::printEvent(const QJsonObject &object, const QString &text)
{
    writeOut(m_options.json ? jsonLine(object) : (text + QLatin1Char('\n')).toUtf8());
    return flushOut();
}

} // namespace

int runWatch(const Options &options, const QStringList &arguments)
{
    Watcher watcher(options, arguments.at(0));
    return watcher.start();
}

} // namespace MboxTool
