#include "commands.h"
#include "listing.h"
#include "output.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>

// watch looks at the mailbox whenever the file system says it changed, and
// also at a fixed interval: notifications do not come on network file
// systems, and a watch on a file ends when the file is replaced by a rename.
// Each look is one MBox::refresh(), which reads nothing and takes no lock
// while the file is as it was; the lock is taken only while new bytes are
// read, so deliveries are kept out for moments only.

using Morvane::MBox;
using Morvane::MBoxEntry;

namespace MboxTool {

namespace {

// A burst of writes (one delivery) gives a burst of notifications; one look
// shortly after the first sees the delivery whole more often.
constexpr int settleMs = 50;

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
        : m_options(options), m_fileName(fileName)
    {}

    int start();

private:
    void look();
    void watchPaths();
    // Prints the entries from `first` on; false when the output is gone.
    bool printFrom(qsizetype first, const char *event);
    bool printEvent(const QJsonObject &object, const QString &text);

    const Options &m_options;
    const QString m_fileName;
    MBox m_mbox;
    QFileSystemWatcher m_watcher;
    QTimer m_poll;
    QTimer m_settle;
    bool m_removed = false;
    bool m_failed = false;
};

int Watcher::start()
{
    if (const int rc = openMailbox(m_mbox, m_options, m_fileName, Access::ReadOnly))
        return rc;
    if (!catchStopSignals())
        return failWith(EX_OSERR, QStringLiteral("cannot catch SIGINT and SIGTERM"));
    if (m_options.all && !printFrom(0, "existing"))
        return failWith(EX_IOERR, QStringLiteral("cannot write to standard output"));

    QSocketNotifier stop(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, [] { QCoreApplication::exit(Success); });
    m_settle.setSingleShot(true);
    m_settle.setInterval(settleMs);
    QObject::connect(&m_settle, &QTimer::timeout, [this] { look(); });
    const auto soon = [this] {
        if (!m_settle.isActive())
            m_settle.start();
    };
    QObject::connect(&m_watcher, &QFileSystemWatcher::fileChanged, soon);
    QObject::connect(&m_watcher, &QFileSystemWatcher::directoryChanged, soon);
    m_poll.setInterval(m_options.intervalMs);
    QObject::connect(&m_poll, &QTimer::timeout, [this] { look(); });
    m_poll.start();
    watchPaths();
    // Mail that came while the mailbox was being listed.
    look();
    const int rc = QCoreApplication::exec();
    return flushOut() ? rc : failWith(EX_IOERR, QStringLiteral("cannot write to standard output"));
}

void Watcher::watchPaths()
{
    const QFileInfo info(m_fileName);
    // The directory shows the file replaced, removed and back again.
    if (!m_watcher.directories().contains(info.absolutePath()))
        m_watcher.addPath(info.absolutePath());
    if (!m_watcher.files().contains(m_fileName) && info.exists())
        m_watcher.addPath(m_fileName);
}

void Watcher::look()
{
    watchPaths();
    if (!QFileInfo::exists(m_fileName)) {
        if (!m_removed) {
            m_removed = true;
            if (!printEvent({{QStringLiteral("event"), QStringLiteral("removed")}},
                            QStringLiteral("removed: waiting for the mailbox to come back")))
                QCoreApplication::exit(EX_IOERR);
        }
        return;
    }
    qsizetype first = 0;
    const MBox::RefreshResult result = m_mbox.refresh(&first);
    bool written = true;
    switch (result) {
    case MBox::RefreshResult::Unchanged:
        break;
    case MBox::RefreshResult::Appended:
        written = printFrom(first, "new");
        break;
    case MBox::RefreshResult::Rewritten: {
        const qsizetype count = m_mbox.entries().size();
        written = printEvent({{QStringLiteral("event"), QStringLiteral("rewritten")},
                              {QStringLiteral("count"), qint64(count)}},
                             count == 1 ? QStringLiteral("rewritten: 1 message")
                                        : QStringLiteral("rewritten: %1 messages").arg(count));
        break;
    }
    case MBox::RefreshResult::Failed:
        // Gone between the two looks: the next one reports it.
        if (!QFileInfo::exists(m_fileName))
            return;
        // Reported once: a lock held for long by another program must not
        // flood the terminal.
        if (!m_failed) {
            m_failed = true;
            if (pendingPurge(m_mbox, m_fileName) == Success)
                (void)fail(m_mbox.errorString() + QStringLiteral("; trying again"));
        }
        return;
    }
    m_removed = false;
    m_failed = false;
    if (!written)
        QCoreApplication::exit(EX_IOERR);
}

bool Watcher::printFrom(qsizetype first, const char *event)
{
    const QList<MBoxEntry> entries = m_mbox.entries();
    if (first >= entries.size())
        return true;
    // One lock for the header blocks of a batch.
    const bool locked = m_mbox.lock();
    for (qsizetype i = first; i < entries.size(); ++i) {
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
