// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Several processes write one mailbox at the same time under real locks:
// writer processes built on the library, procmail delivering through its own
// dot-lock (the same FILE.lock that lockfile and mutt_dotlock make), and this
// process reading the mailbox meanwhile. Every message names its body's
// digest, so a torn, merged or truncated message is seen as such.

#include "interopsupport.h"

#include <morvane/mbox.h>

#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;
using Morvane::MBox;
using Morvane::MBoxEntry;

namespace {

// procmail's messages carry writer numbers from here on.
constexpr int procmailWriterBase = 100;

// Load of one concurrentWriters() run. settings() fills it by position, so the order of the fields
// must match its brace lists.
struct Settings
{
    // Library writers are numbered from 1 up to this count, which must stay below
    // procmailWriterBase (100), or their Message-IDs would collide with procmail's.
    int writers;
    int messagesPerWriter;
    int batch;
    // Number of shell processes that run procmail side by side; each delivers the files of its own
    // folder one after another.
    int procmailLoops;
    int deliveriesPerLoop;
    // Lower bound in bytes: makeBody() adds whole lines of 11 to 70 bytes until it is reached, so
    // 2000 gives bodies of 2000 to 2069 bytes.
    int bodySize;
};

// Small enough for CI; MORVANE_SOAK=1 for a longer run by hand. lockfile
// sleeps 8 s before each new attempt on a taken lock, so its CI setting
// takes the lock fewer times.
Settings settings(MBox::LockType lockType)
{
    // Tested before the lock type, so a soak run puts the same load on lockfile as on the
    // dot-lock: 6 * 120 + 2 * 120 = 960 messages.
    if (Interop::soak())
        return {6, 120, 4, 2, 120, 4000};
    // 2 * 6 + 1 * 4 = 16 messages.
    if (lockType == MBox::LockfileTool)
        return {2, 6, 6, 1, 4, 2000};
    // 3 * 6 + 2 * 4 = 26 messages.
    return {3, 6, 3, 2, 4, 2000};
}

} // namespace

// Each test function works on a mailbox in its own temporary directory, so the functions do not
// depend on each other's order. They share only the figures, which are written out once after the
// last of them.
class TestInteropConcurrent : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanupTestCase();
    void concurrentWriters_data();
    void concurrentWriters();
    void unlockedAppendersKeepEveryMessage();
    void lockOrderAgainstPythonAndProcmail();

private:
    // Figures::add() sums values under one key, so both data rows of concurrentWriters() end up in
    // the same entries: with the CI sizes "delivered" is 16 + 26 = 42 when neither row is skipped.
    Interop::Figures m_figures;
};

void TestInteropConcurrent::cleanupTestCase()
{
    // Qt Test runs this after failed test functions too, so the figures that a failing run had
    // already added still reach the report.
    QVERIFY2(
        m_figures.write(QStringLiteral(INTEROP_FIGURES_DIR), QStringLiteral("interop_concurrent")),
        "cannot write the figures file");
}

void TestInteropConcurrent::concurrentWriters_data()
{
    // The lock is given twice: lockName goes on the writer program's command line, lockType
    // configures the MBox reader in this process. Both must name the same lock, or reader and
    // writers would not exclude each other as the test means them to. The program column only
    // decides whether the row is skipped.
    QTest::addColumn<QString>("lockName");
    QTest::addColumn<int>("lockType");
    QTest::addColumn<QString>("program");
    QTest::addRow("lockfile") << u"lockfile"_s << int(MBox::LockfileTool) << u"lockfile"_s;
    QTest::addRow("dotlock") << u"dotlock"_s << int(MBox::DotlockTool) << u"mutt_dotlock"_s;
}

// Starts all children first, reads the mailbox under the lock until they have ended, then loads it
// once more and compares the Message-IDs found with those handed out. Results are collected in
// counters and judged at the very end, so one bad message does not hide the others.
void TestInteropConcurrent::concurrentWriters()
{
    QFETCH(QString, lockName);
    QFETCH(int, lockType);
    QFETCH(QString, program);
    if (QStandardPaths::findExecutable(program).isEmpty())
        QSKIP(qPrintable(program + u" is not installed (package procmail or mutt)"_s));
    if (QStandardPaths::findExecutable(u"procmail"_s).isEmpty())
        QSKIP("procmail is not installed");
    const Settings s = settings(MBox::LockType(lockType));
    // Declared before the child processes and so destroyed after them: when a check returns early,
    // the QProcess destructors end any child still running before the directory is removed under
    // it.
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const QString mboxPath = dir.filePath(u"inbox"_s);

    // procmail locks with FILE.lock because of the second colon of ":0:".
    // LOCKSLEEP shortens its wait between attempts from 8 s.
    QFile rc(dir.filePath(u"procmailrc"_s));
    QVERIFY2(rc.open(QIODevice::WriteOnly), "cannot write the procmailrc");
    // DEFAULT names the same file as the recipe, so a message that the recipe does not deliver
    // still goes to this mailbox and not to the user's system one.
    rc.write("LOGFILE=" + QFile::encodeName(dir.filePath(u"procmail.log"_s)) +
             "\nLOCKSLEEP=1\nDEFAULT=" + QFile::encodeName(mboxPath) + "\n:0:\n" +
             QFile::encodeName(mboxPath) + '\n');
    // Closing flushes the buffered text; procmail has to find the whole file once the loops below
    // start.
    rc.close();

    // The Message-IDs that must be in the mailbox at the end. It holds what was ordered, not what
    // was reported as delivered, so a message dropped silently shows up as lost.
    QSet<QByteArray> expected;
    std::vector<std::unique_ptr<QProcess>> children;
    for (int loop = 0; loop < s.procmailLoops; ++loop) {
        const int writer = procmailWriterBase + loop;
        const QString folder = dir.filePath(u"deliveries-%1"_s.arg(loop));
        QVERIFY2(QDir().mkpath(folder), "cannot create the deliveries folder");
        for (int n = 0; n < s.deliveriesPerLoop; ++n) {
            // Zero-padded to six digits (3 becomes 000003.eml), so that the shell's sorted glob
            // delivers in numeric order. The QFile closes at the end of each iteration, which puts
            // every delivery on disk before the loop's process starts.
            QFile file(folder + u"/%1.eml"_s.arg(n, 6, 10, QLatin1Char('0')));
            QVERIFY2(file.open(QIODevice::WriteOnly), "cannot write a delivery");
            file.write("From w" + QByteArray::number(writer) +
                       "@interop.test Thu Feb 01 10:20:30 2024\n" +
                       Interop::makeMessage(writer, n, s.bodySize));
            expected.insert(Interop::messageId(writer, n));
        }
        auto process = std::make_unique<QProcess>();
        // Errors of the child go straight to the test's own stderr and show up in its log; only
        // stdout is kept in the QProcess.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The second "sh" becomes $0, the folder $1 and the procmailrc $2. Passing the paths as
        // arguments keeps the shell from interpreting characters in them. A failed delivery ends
        // the loop with exit code 1, which is checked after the reading.
        process->start(u"/bin/sh"_s,
                       {u"-c"_s,
                        u"for f in \"$1\"/*.eml; do procmail -m \"$2\" < \"$f\" || exit 1; done"_s,
                        u"sh"_s, folder, rc.fileName()});
        children.push_back(std::move(process));
    }
    for (int writer = 1; writer <= s.writers; ++writer) {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(INTEROP_WRITER),
                       {u"append"_s, mboxPath, lockName, QString::number(writer),
                        QString::number(s.messagesPerWriter), QString::number(s.batch),
                        QString::number(s.bodySize)});
        children.push_back(std::move(process));
        // Relies on the writer program numbering its messages from 0 and building the IDs with the
        // same messageId() scheme.
        for (int n = 0; n < s.messagesPerWriter; ++n)
            expected.insert(Interop::messageId(writer, n));
    }

    // Read while they write: every message seen under the lock must be whole.
    qint64 passes = 0, checked = 0, torn = 0, lockMisses = 0;
    // One read of the mailbox under the lock. False means that the lock type could not be set or
    // the lock not released, which fails the test; a failed load or a lock that was not had is
    // only counted, since the writers may rightly hold it at that moment.
    const auto readPass = [&] {
        MBox reader;
        if (!reader.setLockType(MBox::LockType(lockType)))
            return false;
        if (!reader.load(mboxPath) || !reader.lock()) {
            ++lockMisses;
            return true;
        }
        for (const MBoxEntry &entry : reader.entries()) {
            // verify() also calls a message intact when it is longer by just one LF, so such a
            // message does not count as torn.
            const Interop::Verdict verdict = Interop::verify(reader.readRawMessage(entry));
            ++checked;
            if (!verdict.intact)
                ++torn;
        }
        ++passes;
        return reader.unlock();
    };
    // A pass only when the file has grown: a reader that took the lock
    // over and over would mostly measure lockfile's back-off.
    qint64 lastSize = -1;
    bool running = true;
    // The children are polled before the size is taken, and an unchanged size skips the pass only
    // while something still runs. The last round, with every child ended, therefore always makes a
    // pass over the finished file. The start value -1 matches no real size, so the first round
    // makes a pass as well.
    while (running) {
        running = false;
        // No event loop runs here, so waitForFinished(0) is what lets QProcess notice an exit. It
        // also returns false for a process that has already ended, hence the extra look at the
        // state. The |= does not short-circuit, so each child is polled in each round.
        for (const auto &child : children)
            running |= !child->waitForFinished(0) && child->state() != QProcess::NotRunning;
        const qint64 size = QFileInfo(mboxPath).size();
        if (size == lastSize && running) {
            QThread::msleep(2);
            continue;
        }
        // Set to the size from before the pass: mail that arrives during the pass makes the sizes
        // differ again and brings another one.
        lastSize = size;
        QVERIFY2(readPass(), "the reader could not set or release its lock");
    }
    for (const auto &child : children) {
        QVERIFY2(
            child->exitStatus() == QProcess::NormalExit && child->exitCode() == 0,
            qPrintable(
                u"%1 failed with exit code %2"_s.arg(child->program()).arg(child->exitCode())));
    }

    // A new object without a lock is enough here, because all writers have ended.
    MBox mbox;
    QVERIFY2(mbox.load(mboxPath), "cannot load the mailbox afterwards");
    QSet<QByteArray> seen;
    qint64 duplicates = 0, damaged = 0, unexpected = 0, grown = 0;
    for (const MBoxEntry &entry : mbox.entries()) {
        const Interop::Verdict verdict = Interop::verify(mbox.readRawMessage(entry));
        // A grown message has intact set too, so it is counted below without being counted as
        // damaged.
        if (!verdict.intact)
            ++damaged;
        if (verdict.grown)
            ++grown;
        // Each further copy counts once: an ID found three times gives two duplicates. A message
        // without a Message-ID has an empty ID, which is unexpected the first time and a duplicate
        // after that.
        if (seen.contains(verdict.id))
            ++duplicates;
        else if (!expected.contains(verdict.id))
            ++unexpected;
        seen.insert(verdict.id);
    }
    // Set difference: the IDs handed out that no message in the file carries, however often the
    // others occur.
    const qint64 lost = (expected - seen).size();
    // Added before the checks, because a failing QVERIFY2 leaves the function and the report would
    // miss the figures of just the runs that matter.
    m_figures.add("delivered", expected.size());
    m_figures.add("lost", lost);
    m_figures.add("duplicated", duplicates);
    // The two are summed, so a message whose headers were destroyed counts twice, once for its
    // digest and once for its unknown ID.
    m_figures.add("damaged", damaged + unexpected);
    m_figures.add("grown-by-one-lf", grown);
    m_figures.add("reader-passes", passes);
    m_figures.add("reader-messages-checked", checked);
    m_figures.add("reader-torn", torn);
    qInfo("%s: %lld messages delivered by %d writers and %d procmail loops; reader made %lld "
          "passes over %lld messages (%lld found the lock taken); %lld messages one LF longer",
          qPrintable(lockName), qint64(expected.size()), s.writers, s.procmailLoops, passes,
          checked, lockMisses, grown);

    QVERIFY2(torn == 0, qPrintable(u"the reader saw %1 torn messages"_s.arg(torn)));
    QVERIFY2(lost == 0 && duplicates == 0 && damaged == 0 && unexpected == 0,
             qPrintable(u"%1 lost, %2 duplicated, %3 damaged, %4 unexpected"_s.arg(lost)
                            .arg(duplicates)
                            .arg(damaged)
                            .arg(unexpected)));
    QVERIFY2(mbox.entries().size() == expected.size(),
             qPrintable(u"%1 messages in the mailbox, %2 delivered"_s.arg(mbox.entries().size())
                            .arg(expected.size())));
}

// Writers that take no lock at all still never overwrite each other: each
// save lands at the end of the file in one write in append mode.
void TestInteropConcurrent::unlockedAppendersKeepEveryMessage()
{
    // 4 * 25 = 100 messages in all, the number that Python has to find below.
    constexpr int writers = 4;
    constexpr int perWriter = 25;
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const QString mboxPath = dir.filePath(u"inbox"_s);
    std::vector<std::unique_ptr<QProcess>> children;
    for (int writer = 1; writer <= writers; ++writer) {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The writers get "none" as their lock, and nothing here reads the mailbox before all of
        // them have ended.
        process->start(QStringLiteral(INTEROP_WRITER),
                       {u"append"_s, mboxPath, u"none"_s, QString::number(writer),
                        QString::number(perWriter), u"1"_s, u"3000"_s});
        children.push_back(std::move(process));
    }
    // The limit of two minutes applies to each wait in turn; the other writers carry on while one
    // is waited for.
    for (const auto &child : children) {
        QVERIFY2(child->waitForFinished(120000) && child->exitStatus() == QProcess::NormalExit &&
                     child->exitCode() == 0,
                 "a writer failed");
    }

    // Checked only after the writers have run and exited well, so without Python that part is
    // still tested, but no figures are added.
    if (!QFile::exists(QStringLiteral(INTEROP_PYTHON)))
        QSKIP("python3 is not installed");
    QProcess python;
    // Python's count, not the library's, is the judge here, so a mistake shared by the library's
    // writing and reading cannot hide a lost message.
    python.start(QStringLiteral(INTEROP_PYTHON),
                 {QStringLiteral(INTEROP_PYMBOX), u"read"_s, mboxPath});
    QVERIFY2(python.waitForFinished(120000) && python.exitCode() == 0,
             "Python cannot read the mailbox");
    // The first line is "count N"; each line after it starts with a Message-ID that ends at a tab.
    // The final LF leaves an empty last element, which the loop skips.
    const QList<QByteArray> lines = python.readAllStandardOutput().split('\n');
    QSet<QByteArray> ids;
    for (const QByteArray &line : lines.mid(1)) {
        if (!line.isEmpty())
            ids.insert(line.left(line.indexOf('\t')));
    }
    m_figures.add("unlocked-appends", writers * perWriter);
    m_figures.add("unlocked-appends-found", ids.size());
    // Both numbers are needed: a count of 100 with only 99 distinct IDs would mean that one
    // message is there twice and another is gone.
    QVERIFY2(lines.value(0) == "count " + QByteArray::number(writers * perWriter) &&
                 ids.size() == writers * perWriter,
             qPrintable(u"Python finds %1 (%2 distinct) of %3 messages"_s
                            .arg(QString::fromLatin1(lines.value(0)))
                            .arg(ids.size())
                            .arg(writers * perWriter)));
}

// Python's mailbox takes the fcntl lock first and then the lock file,
// procmail the lock file first and then the fcntl lock; the library's
// writers (the tool's default and the library's) deliver beside both at
// once. Every writer gets through without a lock time-out and every message
// arrives once.
void TestInteropConcurrent::lockOrderAgainstPythonAndProcmail()
{
    if (!QFile::exists(QStringLiteral(INTEROP_PYTHON)))
        QSKIP("python3 is not installed");
    if (QStandardPaths::findExecutable(u"procmail"_s).isEmpty())
        QSKIP("procmail is not installed");
    // Procmail and Python deliver perPeer messages each, the two library writers perWriter each: 2
    // * 15 + 2 * 10 = 50 in CI, 500 in a soak run.
    const int perPeer = Interop::soak() ? 150 : 15;
    const int perWriter = Interop::soak() ? 100 : 10;
    // Keeps Python's IDs apart from those of the library's writers (1 and 2) and of procmail
    // (100).
    constexpr int pythonWriter = 200;
    constexpr int bodySize = 2000;
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const QString mboxPath = dir.filePath(u"inbox"_s);

    QSet<QByteArray> expected;
    // Writes perPeer message files for one writer, notes their IDs in `expected` and returns their
    // paths. An empty list means failure, as perPeer is never 0.
    const auto writeDeliveries = [&](int writer, const QString &folder) {
        QStringList files;
        if (!QDir().mkpath(folder))
            return files;
        for (int n = 0; n < perPeer; ++n) {
            QFile file(folder + u"/%1.eml"_s.arg(n, 6, 10, QLatin1Char('0')));
            // Drops the paths gathered so far, so that the callers' isEmpty() test catches a
            // failure halfway through as well.
            if (!file.open(QIODevice::WriteOnly))
                return QStringList();
            file.write("From w" + QByteArray::number(writer) +
                       "@interop.test Thu Feb 01 10:20:30 2024\n" +
                       Interop::makeMessage(writer, n, bodySize));
            files.append(file.fileName());
            expected.insert(Interop::messageId(writer, n));
        }
        return files;
    };

    QFile rc(dir.filePath(u"procmailrc"_s));
    QVERIFY2(rc.open(QIODevice::WriteOnly), "cannot write the procmailrc");
    rc.write("LOGFILE=" + QFile::encodeName(dir.filePath(u"procmail.log"_s)) +
             "\nLOCKSLEEP=1\nDEFAULT=" + QFile::encodeName(mboxPath) + "\n:0:\n" +
             QFile::encodeName(mboxPath) + '\n');
    rc.close();
    const QString procmailFolder = dir.filePath(u"procmail"_s);
    // Only the success matters here, since the shell loop finds the files by its glob; the Python
    // script is given its paths one by one.
    QVERIFY2(!writeDeliveries(procmailWriterBase, procmailFolder).isEmpty(),
             "cannot write the deliveries");
    const QStringList pythonFiles = writeDeliveries(pythonWriter, dir.filePath(u"python"_s));
    QVERIFY2(!pythonFiles.isEmpty(), "cannot write the deliveries");

    std::vector<std::unique_ptr<QProcess>> children;
    auto procmail = std::make_unique<QProcess>();
    procmail->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    procmail->start(u"/bin/sh"_s,
                    {u"-c"_s,
                     u"for f in \"$1\"/*.eml; do procmail -m \"$2\" < \"$f\" || exit 1; done"_s,
                     u"sh"_s, procmailFolder, rc.fileName()});
    children.push_back(std::move(procmail));
    // One delivery per lock, as a delivery agent makes them, with a short
    // gap between them; a clash is tried again, for at most a minute.
    auto python = std::make_unique<QProcess>();
    python->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // With -c, sys.argv[1] is the mailbox and the deliveries follow from sys.argv[2]. Each try
    // opens a new mailbox object and closes it after a clash. flush() has to come before unlock(),
    // so that the message is written while the locks are held. The limit of 60 s starts anew for
    // each message; past it the script exits with 3, which fails the test below.
    python->start(QStringLiteral(INTEROP_PYTHON),
                  QStringList{u"-c"_s,
                              u"import mailbox, sys, time\n"
                              "clashes = 0\n"
                              "for name in sys.argv[2:]:\n"
                              "    data = open(name, 'rb').read()\n"
                              "    deadline = time.monotonic() + 60\n"
                              "    while True:\n"
                              "        box = mailbox.mbox(sys.argv[1], create=True)\n"
                              "        try:\n"
                              "            box.lock()\n"
                              "        except mailbox.ExternalClashError:\n"
                              "            box.close()\n"
                              "            clashes += 1\n"
                              "            if time.monotonic() > deadline:\n"
                              "                sys.exit(3)\n"
                              "            time.sleep(0.01)\n"
                              "            continue\n"
                              "        try:\n"
                              "            box.add(data)\n"
                              "            box.flush()\n"
                              "        finally:\n"
                              "            box.unlock()\n"
                              "            box.close()\n"
                              "        break\n"
                              "    time.sleep(0.02)\n"
                              "print('clashes', clashes)\n"_s,
                              mboxPath} +
                      pythonFiles);
    children.push_back(std::move(python));
    const QStringList writerLocks = {u"native"_s, u"kernel"_s};
    // Writer numbers start at 1 and the list at 0: writer 1 uses "native", writer 2 "kernel".
    for (int writer = 1; writer <= writerLocks.size(); ++writer) {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(INTEROP_WRITER),
                       {u"append"_s, mboxPath, writerLocks.at(writer - 1), QString::number(writer),
                        QString::number(perWriter), u"1"_s, QString::number(bodySize)});
        children.push_back(std::move(process));
        for (int n = 0; n < perWriter; ++n)
            expected.insert(Interop::messageId(writer, n));
    }

    qint64 busy = 0;
    QByteArray pythonSaid;
    for (const auto &child : children) {
        // Turns a deadlock between the lock orders into a failure after five minutes instead of a
        // test that hangs.
        QVERIFY2(child->waitForFinished(300000), "a writer did not finish");
        const QByteArray out = child->readAllStandardOutput();
        // The program path tells the children apart. Each "busy" line from a library writer counts
        // as one lock time-out; Python's output is its number of clashes, kept for the log line
        // only. The shell running procmail matches neither and its output is dropped.
        if (child->program() == QStringLiteral(INTEROP_WRITER))
            busy += out.count("busy\n");
        else if (child->program() == QStringLiteral(INTEROP_PYTHON))
            pythonSaid = out.trimmed();
        QVERIFY2(
            child->exitStatus() == QProcess::NormalExit && child->exitCode() == 0,
            qPrintable(
                u"%1 failed with exit code %2"_s.arg(child->program()).arg(child->exitCode())));
    }

    MBox mbox;
    QVERIFY2(mbox.load(mboxPath), "cannot load the mailbox afterwards");
    QSet<QByteArray> seen;
    qint64 duplicates = 0, damaged = 0;
    for (const MBoxEntry &entry : mbox.entries()) {
        const Interop::Verdict verdict = Interop::verify(mbox.readRawMessage(entry));
        if (!verdict.intact)
            ++damaged;
        if (seen.contains(verdict.id))
            ++duplicates;
        seen.insert(verdict.id);
    }
    const qint64 lost = (expected - seen).size();
    m_figures.add("order-delivered", expected.size());
    m_figures.add("order-lost", lost);
    m_figures.add("order-duplicated", duplicates);
    m_figures.add("order-damaged", damaged);
    m_figures.add("order-lock-timeouts", busy);
    qInfo("lock order: %lld messages by procmail, Python (%s) and 2 library writers; %lld lock "
          "time-outs",
          qint64(expected.size()), pythonSaid.constData(), busy);
    // Checked ahead of the totals, because a writer that timed out may also leave messages
    // missing, and the time-out is then the more useful thing to report.
    QVERIFY2(busy == 0, qPrintable(u"the library's writers timed out %1 times"_s.arg(busy)));
    // Unknown IDs need no counter of their own: with nothing lost, `seen` contains all of
    // `expected`, so equal sizes mean that the two sets are the same.
    QVERIFY2(lost == 0 && duplicates == 0 && damaged == 0 && seen.size() == expected.size(),
             qPrintable(u"%1 lost, %2 duplicated, %3 damaged, %4 found of %5"_s.arg(lost)
                            .arg(duplicates)
                            .arg(damaged)
                            .arg(seen.size())
                            .arg(expected.size())));
}

// Supplies a main() with a QCoreApplication, so the test needs no display. The moc file is
// included because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestInteropConcurrent)
#include "tst_interop_concurrent.moc"
