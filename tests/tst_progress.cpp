// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Progress of long work: what the library reports to its handler, and what
// mboxtool shows of it on standard error.

#include "faultio.h"
#include "purgefixture.h"
#include "testhooks.h"
#include "testutil.h"
#include "toolrun.h"

#include <morvane/mbox.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace TestUtil;
using Morvane::MBox;
using Morvane::MBoxEntry;

namespace {

// Large enough that a load takes a good part of a second under the
// sanitizers, so that reports come while it runs.
QByteArray bigMailbox()
{
    QByteArray message = separator1 + "Subject: filler\n\n";
    message += QByteArray(4000, 'x') + "\n\n";
    return message.repeated(40000);
}

// A pseudo-terminal whose other end collects what a program writes to it.
class PseudoTerminal
{
public:
    PseudoTerminal()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            return;
        const char *name = ptsname(m_master);
        if (name)
            m_slavePath = QString::fromLocal8Bit(name);
        // Held open here too, so that what the program wrote stays readable
        // after it has closed its end.
        m_slave = ::open(name, O_RDWR | O_NOCTTY);
    }
    ~PseudoTerminal()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
    }
    Q_DISABLE_COPY_MOVE(PseudoTerminal)

    bool isOpen() const { return m_slave >= 0; }
    QString slavePath() const { return m_slavePath; }
    QByteArray readAll() const
    {
        QByteArray data;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n > 0)
                data.append(buffer, n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                return data;
        }
    }

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
};

QList<MBoxEntry> everyOther(const MBox &mbox)
{
    QList<MBoxEntry> deleted;
    const QList<MBoxEntry> entries = mbox.entries();
    for (qsizetype i = 0; i < entries.size(); i += 2)
        deleted.append(entries.at(i));
    return deleted;
}

// Leaves `work` as a purge of every other message leaves it when the process
// dies halfway through the purge's file operations: half moved, with its
// journal beside it. Empty when that worked, else what did not.
QString interruptPurge(const QString &work)
{
    const QByteArray original = readFile(work);
    int calls = 0;
    {
        FaultIo io;
        MBox mbox;
        Morvane::setFileIo(mbox, &io);
        if (!mbox.load(work) || !mbox.purge(everyOther(mbox)))
            return u"the purge to count failed"_s;
        calls = io.calls();
    }
    if (!writeFile(work, original))
        return u"cannot put the mailbox back"_s;
    FaultIo io;
    MBox mbox;
    Morvane::setFileIo(mbox, &io);
    if (!mbox.load(work))
        return u"cannot load the mailbox"_s;
    io.setFault(calls / 2, FaultIo::Fault::Crash);
    if (mbox.purge(everyOther(mbox)) || !io.crashed())
        return u"the purge was not interrupted"_s;
    if (!QFile::exists(journalBeside(work)))
        return u"the interrupted purge left no journal"_s;
    return {};
}

struct Report
{
    quint64 done;
    quint64 total;
    qint64 atMs;
    bool inCallerThread;
};

} // namespace

class TestProgress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void handlerReports_data();
    void handlerReports();
    void toolShowsProgressOnlyWhenAsked_data();
    void toolShowsProgressOnlyWhenAsked();
    void toolShowsBarOnTerminal_data();
    void toolShowsBarOnTerminal();

private:
    MailboxDir m_dir;
};

void TestProgress::initTestCase()
{
    QVERIFY(m_dir.write(bigMailbox()));
}

void TestProgress::handlerReports_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("load") << u"load"_s;
    QTest::newRow("copy") << u"copy"_s;
    QTest::newRow("purge") << u"purge"_s;
    QTest::newRow("purge-all") << u"purge-all"_s;
    QTest::newRow("recovery") << u"recovery"_s;
}

// The reports never go backwards, end with done equal to total, come no
// more often than the bound allows, and come in the caller's thread.
void TestProgress::handlerReports()
{
    QFETCH(QString, operation);
    const QString work = m_dir.filePath(u"work"_s);
    QFile::remove(work);
    QVERIFY(QFile::copy(m_dir.path(), work));
    const QString copy = m_dir.filePath(u"copy"_s);
    QFile::remove(copy);

    MBox mbox;
    QList<Report> reports;
    QElapsedTimer timer;
    QThread *const caller = QThread::currentThread();
    const auto record = [&](quint64 done, quint64 total) {
        reports.append({done, total, timer.elapsed(), QThread::currentThread() == caller});
    };
    if (operation == u"recovery"_s) {
        const QString problem = interruptPurge(work);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    } else if (operation != u"load"_s) {
        QVERIFY(mbox.load(work));
    }
    mbox.setProgressHandler(record);
    timer.start();
    bool ok = false;
    if (operation == u"load"_s) {
        ok = mbox.load(work);
    } else if (operation == u"recovery"_s) {
        ok = mbox.load(work) && mbox.purgeRecovery() == MBox::InterruptedPurgeFinished;
    } else if (operation == u"copy"_s) {
        ok = mbox.save(copy);
    } else {
        ok = mbox.purge(operation == u"purge-all"_s ? mbox.entries() : everyOther(mbox));
    }
    const qint64 elapsed = timer.elapsed();
    QVERIFY(ok);
    QVERIFY2(!reports.isEmpty(), "no report at all");
    // A recovery reports the moves it finishes, then the load its own
    // bytes: two runs of reports, each complete.
    const int runs = operation == u"recovery"_s ? 2 : 1;
    int run = 1;
    for (qsizetype i = 0; i < reports.size(); ++i) {
        const Report &r = reports.at(i);
        QVERIFY2(r.inCallerThread, "a report came from another thread");
        const Report *previous = i > 0 ? &reports.at(i - 1) : nullptr;
        if (previous && (r.total != previous->total ||
                         (previous->done == previous->total && r.done < previous->done))) {
            QVERIFY2(previous->done == previous->total, "a run of reports ended before its total");
            ++run;
        } else if (i > 0) {
            QVERIFY2(r.done >= reports.at(i - 1).done,
                     qPrintable(u"progress went backwards at %1: %2 of %3 after %4"_s.arg(i)
                                    .arg(r.done)
                                    .arg(r.total)
                                    .arg(reports.at(i - 1).done)));
        }
        QVERIFY2(r.done <= r.total,
                 qPrintable(u"report %1: %2 of %3"_s.arg(i).arg(r.done).arg(r.total)));
    }
    QCOMPARE(run, runs);
    QCOMPARE(reports.constLast().done, reports.constLast().total);
    QVERIFY(reports.constLast().total > 0);
    // At most one report per 100 ms, and the first and final one of each run.
    QVERIFY2(reports.size() <= elapsed / 100 + 2 * runs,
             qPrintable(u"%1 reports in %2 ms"_s.arg(reports.size()).arg(elapsed)));

    // Without a handler nothing is called, and the work is the same.
    mbox.setProgressHandler({});
    reports.clear();
    QVERIFY(mbox.load(work));
    QVERIFY(reports.isEmpty());
}

void TestProgress::toolShowsProgressOnlyWhenAsked_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("shown");
    QTest::newRow("pipe-by-default") << QStringList() << false;
    QTest::newRow("forced-on-a-pipe") << QStringList{u"--progress"_s} << true;
    QTest::newRow("turned-off") << QStringList{u"--progress"_s, u"--no-progress"_s} << false;
}

// On a pipe only the results come out, unless the bar is forced.
void TestProgress::toolShowsProgressOnlyWhenAsked()
{
    QFETCH(QStringList, options);
    QFETCH(bool, shown);
    const QString tool = QStringLiteral(MORVANE_MBOXTOOL);
    if (tool.isEmpty() || !QFile::exists(tool))
        QSKIP("mboxtool is not built");
    QProcess process;
    // The bar of a scan: a cached index needs none.
    process.start(tool, options + QStringList{u"--no-index-cache"_s, u"count"_s, m_dir.path()});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), QByteArray("40000\n"));
    const QByteArray err = process.readAllStandardError();
    if (shown)
        QVERIFY2(err.contains("100%") && err.contains("MiB/s") && err.endsWith('\n'),
                 err.constData());
    else
        QVERIFY2(err.isEmpty(), err.constData());
}

void TestProgress::toolShowsBarOnTerminal_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("slow");
    QTest::addColumn<bool>("shown");
    QTest::newRow("slow-work") << QStringList() << true << true;
    QTest::newRow("quick-work") << QStringList() << false << false;
    QTest::newRow("slow-work-turned-off") << QStringList{u"--no-progress"_s} << true << false;
}

// With standard error on a terminal the bar comes by itself once the work
// has taken half a second, and is wiped when the work ends; quick work
// shows nothing. The work is made slow by holding the mailbox's kernel lock
// for a while, which the tool waits for with its bar already counting; the
// load and the copy behind the wait each report as they start.
void TestProgress::toolShowsBarOnTerminal()
{
    QFETCH(QStringList, options);
    QFETCH(bool, slow);
    QFETCH(bool, shown);
    const QString tool = QStringLiteral(MORVANE_MBOXTOOL);
    if (tool.isEmpty() || !QFile::exists(tool))
        QSKIP("mboxtool is not built");
    const QString python = python3();
    if (slow && python.isEmpty())
        QSKIP("python3 is not installed");
    PseudoTerminal terminal;
    if (!terminal.isOpen())
        QSKIP("no pseudo-terminal can be opened here");
    const QString small = m_dir.filePath(u"small"_s);
    QVERIFY(writeFile(small, separator1 + "Subject: small\n\nbody\n"));
    const QString copy = m_dir.filePath(u"terminal-copy"_s);
    QFile::remove(copy);

    QProcess holder;
    if (slow) {
        holder.start(python, {u"-c"_s,
                              u"import fcntl, sys\nf = open(sys.argv[1], 'r+b')\n"
                              "fcntl.lockf(f, fcntl.LOCK_EX)\nprint('locked', flush=True)\n"
                              "sys.stdin.read()\n"_s,
                              m_dir.path()});
        QVERIFY(holder.waitForStarted());
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));
    }
    QProcess process;
    process.setStandardErrorFile(terminal.slavePath());
    process.start(tool, options + (slow ? QStringList{u"--no-sync"_s, u"copy"_s, m_dir.path(), copy}
                                        : QStringList{u"count"_s, small}));
    QVERIFY(process.waitForStarted());
    if (slow) {
        // Well inside the tool's tries for the lock, a second apart.
        QTest::qWait(1300);
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
    }
    QVERIFY(process.waitForFinished(60000));
    const QByteArray err = terminal.readAll();
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             err.constData());
    if (slow)
        QCOMPARE(QFileInfo(copy).size(), QFileInfo(m_dir.path()).size());
    else
        QCOMPARE(process.readAllStandardOutput(), QByteArray("1\n"));
    if (shown) {
        QVERIFY2(err.contains("%") && err.contains("MiB/s") && err.contains(" left"),
                 err.constData());
        QVERIFY2(err.endsWith("\r\033[K"), err.constData());
    } else {
        QVERIFY2(err.isEmpty(), err.constData());
    }
}

QTEST_GUILESS_MAIN(TestProgress)
#include "tst_progress.moc"
