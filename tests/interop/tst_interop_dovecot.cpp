// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The library and mboxtool next to a real Dovecot on one mbox INBOX: a
// private master in the test's temporary directory, dovecot-lda delivering
// and doveadm reading. Dovecot writes "From " lines in bodies unquoted and
// counts the body in a Content-Length header instead; it takes the kernel
// lock to read and its dot-lock plus the kernel lock to write; and it
// rewrites the file on its own to add its X-UID, X-IMAPbase and Status
// headers. Every message names its body's digest, so that a torn or merged
// message shows, whoever read it.

#include "dovecotpeer.h"
#include "interopsupport.h"
#include "testutil.h"
#include "toolrun.h"

#include <morvane/mbox.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;
using Interop::DovecotPeer;
using Morvane::MBox;
using Morvane::MBoxEntry;

namespace {

const QString tool = QStringLiteral(MORVANE_MBOXTOOL);

// Far more than any run here takes, also under the sanitizers: a run that
// does not end by then is taken for a deadlock.
constexpr int runTimeoutMs = 120000;

TestUtil::RunResult runTool(const QStringList &arguments)
{
    TestUtil::RunOptions options;
    options.timeoutMs = runTimeoutMs;
    // The library says on its debug category why a delete was refused.
    options.environment.insert(u"QT_LOGGING_RULES"_s, u"org.morvane.mbox.debug=true"_s);
    return TestUtil::runProgram(tool, arguments, options);
}

QByteArray bodyOf(const QByteArray &raw)
{
    const qsizetype split = raw.indexOf("\n\n");
    return split < 0 ? QByteArray() : raw.mid(split + 2);
}

// The Message-IDs of what `mbox` indexes, in file order; `damaged` counts
// the messages that do not match their digest.
QList<QByteArray> idsOf(MBox &mbox, int *damaged)
{
    QList<QByteArray> ids;
    for (const MBoxEntry &entry : mbox.entries()) {
        const Interop::Verdict verdict = Interop::verify(mbox.readRawMessage(entry));
        if (!verdict.intact)
            ++*damaged;
        ids.append(verdict.id);
    }
    return ids;
}

// The Message-IDs of what a doveadm fetch of "text" printed, counting the
// messages that do not match their digests in `damaged`; nullopt when it
// printed no JSON.
std::optional<QList<QByteArray>> fetchedIds(const QByteArray &out, int *damaged)
{
    const auto messages = DovecotPeer::parseFetch(out, {u"text"_s});
    if (!messages)
        return std::nullopt;
    QList<QByteArray> ids;
    for (const QList<QByteArray> &fields : *messages) {
        const Interop::Verdict verdict = Interop::verify(fields.first());
        if (!verdict.intact)
            ++*damaged;
        ids.append(verdict.id);
    }
    return ids;
}

// What idsOf() gives for the library, of a whole doveadm run; nullopt
// when doveadm failed.
std::optional<QList<QByteArray>> dovecotIds(const TestUtil::RunResult &run, int *damaged)
{
    if (!run.finished || run.exitCode != 0)
        return std::nullopt;
    return fetchedIds(run.out, damaged);
}

// doveadm lists the messages of its view first and fetches them after: one
// that another program expunged in between is reported as "Message was
// expunged" with exit status 75, just as when another Dovecot session
// expunged it. Such a run has not failed; what it did return must still be
// intact, which `damaged` counts.
bool sawExpungeMeanwhile(const TestUtil::RunResult &run, int *damaged)
{
    if (!run.finished || run.exitCode != 75)
        return false;
    const QList<QByteArray> lines = run.err.trimmed().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.contains("Message was expunged"))
            return false;
    }
    return fetchedIds(run.out, damaged).has_value();
}

QString describeIds(const QList<QByteArray> &ids)
{
    return QString::fromLatin1(ids.size() > 12 ? ids.first(12).join(' ') + " ..." : ids.join(' ')) +
           u" (%1)"_s.arg(ids.size());
}

bool writeMessages(const DovecotPeer &peer, int writer, int count, qsizetype bodySize,
                   QStringList *files)
{
    for (int n = 0; n < count; ++n) {
        const QString path = peer.filePath(u"%1-%2.eml"_s.arg(writer).arg(n));
        if (!TestUtil::writeFile(path, Interop::makeMessage(writer, n, bodySize)))
            return false;
        files->append(path);
    }
    return true;
}

// doveadm reading the whole INBOX over and over on a thread of its own,
// each run a process of its own, until stopped.
class ReaderLoop
{
public:
    struct Run
    {
        qint64 start = 0;
        qint64 end = 0;
        TestUtil::RunResult result;
    };

    ReaderLoop(const DovecotPeer &peer, const QElapsedTimer &clock)
    {
        m_thread.reset(QThread::create([this, &peer, &clock] {
            while (!m_stop.load()) {
                Run run;
                run.start = clock.nsecsElapsed();
                run.result = peer.fetch(u"text"_s, runTimeoutMs);
                run.end = clock.nsecsElapsed();
                m_runs.append(run);
                m_completed.fetch_add(1);
            }
        }));
        m_thread->start();
    }
    ~ReaderLoop() { stop(); }
    Q_DISABLE_COPY_MOVE(ReaderLoop)

    // Waits until at least one whole run began after the call; false when
    // none ended in time.
    bool waitForFreshRun() const
    {
        const int target = m_completed.load() + 2;
        for (int i = 0; i < runTimeoutMs / 5 && m_completed.load() < target; ++i)
            QThread::msleep(5);
        return m_completed.load() >= target;
    }
    // The runs, once stopped.
    const QList<Run> &stop()
    {
        m_stop.store(true);
        m_thread->wait();
        return m_runs;
    }

private:
    std::unique_ptr<QThread> m_thread;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_completed = 0;
    QList<Run> m_runs;
};

struct PurgeSettings
{
    int messages;
    int bodySize;
    int deletedPerRound;
    // Times the CI-sized rounds of each case.
    int roundFactor;
};

// How many messages the library delivers in front of every other delete of
// its own.
constexpr int newMailPerRound = 3;

PurgeSettings purgeSettings()
{
    if (Interop::soak())
        return {1500, 3000, 40, 8};
    return {150, 1500, 15, 1};
}

} // namespace

class TestInteropDovecot : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void contentLengthFromDovecot();
    void purgeWhileDovecotReads_data();
    void purgeWhileDovecotReads();
    void deliverBesideDovecot_data();
    void deliverBesideDovecot();

private:
    Interop::Figures m_figures;
    std::vector<std::unique_ptr<DovecotPeer>> m_peers;
};

void TestInteropDovecot::initTestCase()
{
    TestUtil::enableDebugLog();
}

void TestInteropDovecot::cleanupTestCase()
{
    m_peers.clear();
    QVERIFY2(
        m_figures.write(QStringLiteral(INTEROP_FIGURES_DIR), QStringLiteral("interop_dovecot")),
        "cannot write the figures file");
}

// A fresh private Dovecot named `peer`, told to stop when the test function
// ends and kept until the end of the run, so that the masters shut down side
// by side.
#define START_DOVECOT(peer, settings)                                                              \
    if (const QString reason = DovecotPeer::unavailable(); !reason.isEmpty())                      \
        QSKIP(qPrintable(reason));                                                                 \
    DovecotPeer &peer = *m_peers.emplace_back(std::make_unique<DovecotPeer>(settings));            \
    const Interop::PeerStopper peer##Stopper(peer);                                                \
    if (!peer.isRunning())                                                                         \
        QSKIP(qPrintable(peer.error()));

// dovecot-lda leaves a separator-like body line unquoted and counts the body
// in Content-Length: with the option the index is Dovecot's, without it
// one entry more, and the tool's check names the spot.
void TestInteropDovecot::contentLengthFromDovecot()
{
    if (tool.isEmpty())
        QSKIP("mboxtool is not built");
    START_DOVECOT(peer, QByteArray());
    const QByteArray fromLine = TestUtil::separator1;
    const QByteArray firstBody = "The minutes say:\n\n" + fromLine + "was where it started.\n";
    const QByteArray first = Interop::makeMessage(1, 1, firstBody);
    const QByteArray second = Interop::makeMessage(1, 2, 400);
    for (const QByteArray &message : {first, second}) {
        const QString file = peer.filePath(u"message.eml"_s);
        QVERIFY(TestUtil::writeFile(file, message));
        const TestUtil::RunResult delivered = peer.deliver(file);
        QVERIFY2(delivered.finished && delivered.exitCode == 0,
                 qPrintable(u"dovecot-lda: "_s + TestUtil::describe(delivered)));
    }
    const QString inbox = peer.inbox();
    const QByteArray file = TestUtil::readFile(inbox);
    QVERIFY2(file.contains("\n\n" + fromLine) && file.contains("\nContent-Length: "),
             qPrintable(u"Dovecot quoted the body line or wrote no Content-Length: "_s +
                        TestUtil::show(file.left(600))));
    const qsizetype bodyLine = file.indexOf("\n\n" + fromLine) + 2;

    const TestUtil::RunResult fetched = peer.fetch(u"body"_s);
    const auto dovecot = DovecotPeer::parseFetch(fetched.out, {u"body"_s});
    QVERIFY2(fetched.exitCode == 0 && dovecot, qPrintable(TestUtil::describe(fetched)));
    QCOMPARE(dovecot->size(), 2);

    // Content-Length is believed by default.
    MBox honoring;
    QVERIFY(honoring.load(inbox));
    QCOMPARE(honoring.entries().size(), dovecot->size());
    for (qsizetype i = 0; i < dovecot->size(); ++i) {
        const QByteArray raw = honoring.readRawMessage(honoring.entries().at(i));
        QVERIFY2(Interop::verify(raw).intact,
                 qPrintable(u"message %1 read as "_s.arg(i + 1) + TestUtil::show(raw.left(600))));
        QCOMPARE(bodyOf(raw), dovecot->at(i).first());
    }
    MBox plain;
    plain.setHonorContentLength(false);
    QVERIFY(plain.load(inbox));
    QCOMPARE(plain.entries().size(), dovecot->size() + 1);
    QCOMPARE(plain.entries().at(1).messageOffset(), quint64(bodyLine));

    const QList<std::pair<QStringList, QByteArray>> counts = {
        {{u"--content-length"_s, u"count"_s, inbox}, "2\n"},
        {{u"count"_s, inbox}, "2\n"},
        {{u"--no-content-length"_s, u"count"_s, inbox}, "3\n"},
    };
    for (const auto &[arguments, expected] : counts) {
        const TestUtil::RunResult counted = runTool(arguments);
        QVERIFY2(counted.exitCode == 0 && counted.out == expected,
                 qPrintable(arguments.join(u' ') + u": "_s + TestUtil::describe(counted)));
    }
    for (const bool honor : {true, false}) {
        const TestUtil::RunResult listed =
            runTool(honor ? QStringList{u"list"_s, inbox}
                          : QStringList{u"--no-content-length"_s, u"list"_s, inbox});
        QVERIFY2(listed.exitCode == 0, qPrintable(TestUtil::describe(listed)));
        QCOMPARE(listed.out.count('\n'), honor ? 2 : 3);
    }

    // The finding points at the unquoted line and names the separator line
    // the length runs to.
    const TestUtil::RunResult checked = runTool({u"--json"_s, u"check"_s, inbox});
    QVERIFY2(checked.finished && checked.exitCode == 1, qPrintable(TestUtil::describe(checked)));
    int spans = 0;
    for (const QByteArray &line : checked.out.split('\n')) {
        const QJsonObject finding = QJsonDocument::fromJson(line).object();
        if (finding.value(u"kind"_s).toString() != u"content-length-spans")
            continue;
        ++spans;
        QCOMPARE(finding.value(u"message"_s).toInteger(), 1);
        QCOMPARE(finding.value(u"offset"_s).toInteger(), bodyLine);
        const QString reason = finding.value(u"reason"_s).toString();
        QVERIFY2(reason.contains(u"offset %1"_s.arg(honoring.entries().at(1).messageOffset())),
                 qPrintable(reason));
    }
    QVERIFY2(spans == 1, checked.out.constData());

    // Deleting the first message with the option deletes all of it, and
    // Dovecot reads the second as it delivered it.
    const TestUtil::RunResult deleted =
        runTool({u"--content-length"_s, u"delete"_s, inbox, u"1"_s});
    QVERIFY2(deleted.exitCode == 0 && deleted.out == "deleted 1, moved 1\n",
             qPrintable(TestUtil::describe(deleted)));
    int damaged = 0;
    const auto after = dovecotIds(peer.fetch(u"text"_s), &damaged);
    QVERIFY2(after, "doveadm cannot read the mailbox after the delete");
    QCOMPARE(*after, QList<QByteArray>{Interop::messageId(1, 2)});
    QCOMPARE(damaged, 0);
    MBox reloaded;
    QVERIFY(reloaded.load(inbox));
    QCOMPARE(idsOf(reloaded, &damaged), QList<QByteArray>{Interop::messageId(1, 2)});
    QCOMPARE(damaged, 0);
}

void TestInteropDovecot::purgeWhileDovecotReads_data()
{
    QTest::addColumn<QString>("lockName");
    QTest::addColumn<bool>("throughTool");
    QTest::addColumn<int>("rounds");
    QTest::addColumn<QByteArray>("dovecotSettings");
    QTest::addColumn<bool>("mustDelete");
    // mboxtool delete holds its lock from the index to the cut.
    QTest::addRow("mboxtool-kernel") << u"kernel"_s << true << 4 << QByteArray() << true;
    // Dovecot takes its kernel lock first and its dot-lock second by
    // default, the other way round from the lock file programs. A delete
    // gives its lock file up while it waits for the kernel lock, but
    // lockfile, run again, sleeps 8 s when it finds Dovecot's dot-lock, so
    // its tries (about 4 s) may run out. Nothing may break; deletes need not
    // go through.
    QTest::addRow("mboxtool-lockfile") << u"lockfile"_s << true << 2 << QByteArray() << false;
    // The native lock file is given up while its kernel lock is waited
    // for, so deletes go through in Dovecot's default order as well.
    QTest::addRow("mboxtool-native") << u"native"_s << true << 4 << QByteArray() << true;
    // With Dovecot's locks in the lock file programs' order they do.
    QTest::addRow("mboxtool-lockfile-dotlock-first")
        << u"lockfile"_s << true << 2 << QByteArray("mbox_write_locks = dotlock fcntl") << true;
    // The library releases the lock between load() and purge(), and doveadm
    // reads (and may rewrite) the file in between.
    QTest::addRow("library-load-then-purge") << u"kernel"_s << false << 4 << QByteArray() << true;
}

// Deletes messages while doveadm reads the mailbox in a loop. Every read
// must see a whole state of the mailbox (intact messages, the survivors of
// some number of deletes), and the file must end with exactly the
// survivors of the deletes that were reported done.
void TestInteropDovecot::purgeWhileDovecotReads()
{
    QFETCH(QString, lockName);
    QFETCH(bool, throughTool);
    QFETCH(int, rounds);
    QFETCH(QByteArray, dovecotSettings);
    QFETCH(bool, mustDelete);
    if (throughTool && tool.isEmpty())
        QSKIP("mboxtool is not built");
    if (lockName == u"lockfile" && QStandardPaths::findExecutable(u"lockfile"_s).isEmpty())
        QSKIP("lockfile is not installed (package procmail)");
    START_DOVECOT(peer, dovecotSettings);
    const PurgeSettings s = purgeSettings();
    const QString inbox = peer.inbox();

    QList<QByteArray> ids;
    {
        MBox writer;
        QVERIFY(writer.load(inbox));
        for (int n = 0; n < s.messages; ++n) {
            QVERIFY(
                writer.appendMessage(TestUtil::makeMessage(Interop::makeMessage(1, n, s.bodySize)))
                    .isValid());
            ids.append(Interop::messageId(1, n));
        }
        QVERIFY(writer.save());
    }
    QVERIFY2(peer.handOverInbox(), "cannot give the INBOX to Dovecot's user");
    // Every state the mailbox passed through, for the reads to match.
    QList<QList<QByteArray>> states = {ids};

    QElapsedTimer clock;
    clock.start();
    ReaderLoop reader(peer, clock);
    QList<std::pair<qint64, qint64>> purges;
    int attempts = 0, deletedDone = 0, refused = 0, lockMisses = 0, dovecotWrites = 0;
    QByteArray knownDigest = Interop::sha256(TestUtil::readFile(inbox));
    QRandomGenerator random(20240201);
    for (int round = 0; round < rounds * s.roundFactor && ids.size() > s.deletedPerRound + 1;
         ++round) {
        // The first message holds Dovecot's X-IMAPbase: deleting it makes
        // Dovecot write the header into the next one.
        QList<int> positions = {1};
        while (positions.size() < s.deletedPerRound) {
            const int position = 2 + int(random.bounded(quint32(ids.size() - 1)));
            if (!positions.contains(position))
                positions.append(position);
        }
        QVERIFY2(reader.waitForFreshRun(), "doveadm stopped reading");
        // Dovecot wrote the file when it is no longer as we left it.
        const auto noteDovecotWrite = [&] {
            const QByteArray digest = Interop::sha256(TestUtil::readFile(inbox));
            if (digest != knownDigest)
                ++dovecotWrites;
            knownDigest = digest;
        };
        noteDovecotWrite();
        bool done = false, lockTaken = false;
        QString why;
        ++attempts;
        if (throughTool) {
            QStringList arguments = {u"--lock"_s, lockName, u"delete"_s, inbox};
            for (const int position : positions)
                arguments.append(QString::number(position));
            const qint64 start = clock.nsecsElapsed();
            const TestUtil::RunResult deleted = runTool(arguments);
            purges.append({start, clock.nsecsElapsed()});
            QVERIFY2(deleted.finished, "mboxtool delete did not finish: a deadlock");
            done = deleted.exitCode == 0;
            if (done) {
                QCOMPARE(deleted.out.left(deleted.out.indexOf(',')),
                         "deleted " + QByteArray::number(positions.size()));
            }
            why = QString::fromUtf8(deleted.err);
            // EX_TEMPFAIL: the lock was not had in time.
            lockTaken = deleted.exitCode == 75 && why.contains(u"Cannot lock mbox file"_s);
        } else {
            // Every other round new mail arrives first, without Dovecot's
            // headers, which Dovecot then writes in while we hold the index.
            if (round % 2 == 0) {
                MBox writer;
                QVERIFY(writer.setLockType(MBox::KernelLock));
                bool saved = writer.load(inbox, MBox::AppendOnly);
                QList<QByteArray> arrived;
                for (int n = 0; saved && n < newMailPerRound; ++n) {
                    const int number = round * newMailPerRound + n;
                    saved = writer
                                .appendMessage(TestUtil::makeMessage(
                                    Interop::makeMessage(2, number, s.bodySize)))
                                .isValid();
                    arrived.append(Interop::messageId(2, number));
                }
                if (saved && writer.save()) {
                    ids.append(arrived);
                    states.append(ids);
                } else {
                    QVERIFY2(!writer.lockError().isEmpty(),
                             "new mail was not saved, and not for the lock");
                    ++lockMisses;
                }
                knownDigest = Interop::sha256(TestUtil::readFile(inbox));
            }
            MBox mbox;
            QVERIFY(mbox.setLockType(MBox::KernelLock));
            TestUtil::LogCapture log;
            if (mbox.load(inbox)) {
                QCOMPARE(mbox.entries().size(), ids.size());
                QVERIFY2(reader.waitForFreshRun(), "doveadm stopped reading");
                noteDovecotWrite();
                QList<MBoxEntry> doomed;
                for (const int position : positions)
                    doomed.append(mbox.entries().at(position - 1));
                log.take();
                const qint64 start = clock.nsecsElapsed();
                done = mbox.purge(doomed);
                purges.append({start, clock.nsecsElapsed()});
            }
            why = log.joined();
            lockTaken = !mbox.lockError().isEmpty();
        }
        knownDigest = Interop::sha256(TestUtil::readFile(inbox));
        if (done) {
            std::sort(positions.begin(), positions.end(), std::greater<>());
            for (const int position : positions)
                ids.removeAt(position - 1);
            deletedDone += int(positions.size());
            states.append(ids);
        } else if (why.contains(u"changed since it was loaded"_s)) {
            ++refused;
        } else if (lockTaken) {
            ++lockMisses;

        } else {
            QFAIL(qPrintable(u"a delete failed: "_s + why));
        }
    }
    QVERIFY2(reader.waitForFreshRun(), "doveadm stopped reading");
    const QList<ReaderLoop::Run> &runs = reader.stop();

    int failedRuns = 0, torn = 0, inconsistent = 0, readsDuringPurges = 0, sawExpunges = 0;
    QString firstProblem;
    for (const ReaderLoop::Run &run : runs) {
        for (const auto &[start, end] : std::as_const(purges)) {
            if (run.start < end && start < run.end) {
                ++readsDuringPurges;
                break;
            }
        }
        int damaged = 0;
        const auto seen = dovecotIds(run.result, &damaged);
        if (!seen && sawExpungeMeanwhile(run.result, &damaged)) {
            ++sawExpunges;
            torn += damaged;
            continue;
        }
        if (!seen) {
            ++failedRuns;
            if (firstProblem.isEmpty())
                firstProblem = u"doveadm: "_s + TestUtil::describe(run.result);
            continue;
        }
        torn += damaged;
        if (!states.contains(*seen)) {
            ++inconsistent;
            if (firstProblem.isEmpty())
                firstProblem =
                    u"doveadm read a state the mailbox never had: "_s + describeIds(*seen);
        }
    }
    qInfo("%s: %lld doveadm reads, %d of them during the %d deletes (%d saw messages expunged "
          "meanwhile); %d messages deleted, %d deletes refused, %d found the lock taken; Dovecot "
          "wrote the file %d times",
          QTest::currentDataTag(), qint64(runs.size()), readsDuringPurges, attempts, sawExpunges,
          deletedDone, refused, lockMisses, dovecotWrites);
    m_figures.add("purge-dovecot-writes", dovecotWrites);
    m_figures.add("purge-rounds", attempts);
    m_figures.add("purge-deleted", deletedDone);
    m_figures.add("purge-refused", refused);
    m_figures.add("purge-lock-taken", lockMisses);
    m_figures.add("purge-doveadm-reads", runs.size());
    m_figures.add("purge-doveadm-reads-during-purges", readsDuringPurges);
    m_figures.add("purge-doveadm-failed", failedRuns);
    m_figures.add("purge-doveadm-saw-expunge", sawExpunges);
    m_figures.add("purge-doveadm-torn", torn);
    m_figures.add("purge-doveadm-inconsistent", inconsistent);
    QVERIFY2(failedRuns == 0 && torn == 0 && inconsistent == 0,
             qPrintable(u"%1 doveadm runs failed, %2 torn messages, %3 impossible states; %4"_s
                            .arg(failedRuns)
                            .arg(torn)
                            .arg(inconsistent)
                            .arg(firstProblem)));
    if (mustDelete)
        QVERIFY2(deletedDone > 0, "no delete went through");

    MBox after;
    QVERIFY(after.load(inbox));
    int damaged = 0;
    const QList<QByteArray> survivors = idsOf(after, &damaged);
    QVERIFY2(survivors == ids, qPrintable(u"the file holds "_s + describeIds(survivors) +
                                          u", expected "_s + describeIds(ids)));
    QCOMPARE(damaged, 0);
    const auto dovecot = dovecotIds(peer.fetch(u"text"_s), &damaged);
    QVERIFY2(dovecot && *dovecot == ids, "doveadm does not read the survivors");
    QCOMPARE(damaged, 0);
}

void TestInteropDovecot::deliverBesideDovecot_data()
{
    QTest::addColumn<QString>("lockName");
    QTest::addColumn<int>("count");
    QTest::addRow("kernel") << u"kernel"_s << (Interop::soak() ? 400 : 10);
    QTest::addRow("native") << u"native"_s << (Interop::soak() ? 400 : 10);
    // lockfile waits 8 s before it tries a taken lock again.
    QTest::addRow("lockfile") << u"lockfile"_s << (Interop::soak() ? 100 : 4);
}

// dovecot-lda and mboxtool append deliver into one INBOX at the same time:
// every run ends (no deadlock between the dot-lock and the kernel lock), and
// every message whose delivery was reported done arrives once and whole,
// and no other.
void TestInteropDovecot::deliverBesideDovecot()
{
    QFETCH(QString, lockName);
    QFETCH(int, count);
    if (tool.isEmpty())
        QSKIP("mboxtool is not built");
    if (lockName == u"lockfile" && QStandardPaths::findExecutable(u"lockfile"_s).isEmpty())
        QSKIP("lockfile is not installed (package procmail)");
    START_DOVECOT(peer, QByteArray());
    QVERIFY2(peer.createInbox(), "cannot create the INBOX");
    const QString inbox = peer.inbox();
    QStringList dovecotFiles, toolFiles;
    QVERIFY(writeMessages(peer, 1, count, 2000, &dovecotFiles));
    QVERIFY(writeMessages(peer, 2, count, 2000, &toolFiles));

    // mboxtool with the lock file can meet dovecot-lda holding the kernel
    // lock while it waits for the dot-lock (see the README on the lock
    // order): it then gives up, says so and appends nothing, and the message
    // is tried again, as a mail transfer agent retries a deferred delivery.
    constexpr int attempts = 3;
    QMutex mutex;
    QStringList problems;
    QList<QByteArray> expected;
    int lockGiveUps = 0;
    const auto loop = [&](int writer, const QStringList &files, const auto &deliver) {
        for (int n = 0; n < files.size(); ++n) {
            for (int attempt = 0; attempt < attempts; ++attempt) {
                const TestUtil::RunResult run = deliver(files.at(n));
                const QMutexLocker locker(&mutex);
                if (run.finished && run.exitCode == 0) {
                    expected.append(Interop::messageId(writer, n));
                    break;
                }
                if (!run.finished || run.exitCode != 75 || !run.err.contains("Cannot lock")) {
                    problems.append(TestUtil::describe(run));
                    break;
                }
                ++lockGiveUps;
            }
        }
    };
    std::unique_ptr<QThread> dovecotLoop(QThread::create([&] {
        loop(1, dovecotFiles,
             [&](const QString &file) { return peer.deliver(file, runTimeoutMs); });
    }));
    std::unique_ptr<QThread> toolLoop(QThread::create([&] {
        loop(2, toolFiles, [&](const QString &file) {
            return runTool({u"--lock"_s, lockName, u"append"_s, inbox, file});
        });
    }));
    dovecotLoop->start();
    toolLoop->start();
    dovecotLoop->wait();
    toolLoop->wait();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u"; "_s)));
    qInfo("%s: %lld of %d messages accepted, %d appends gave up on the lock and were tried "
          "again",
          QTest::currentDataTag(), qint64(expected.size()), 2 * count, lockGiveUps);

    // Exactly the messages whose delivery was reported done.
    std::sort(expected.begin(), expected.end());
    MBox mbox;
    QVERIFY(mbox.load(inbox));
    int damaged = 0;
    QList<QByteArray> ours = idsOf(mbox, &damaged);
    std::sort(ours.begin(), ours.end());
    const auto theirs = dovecotIds(peer.fetch(u"text"_s), &damaged);
    QVERIFY2(theirs, "doveadm cannot read the INBOX");
    QList<QByteArray> dovecot = *theirs;
    std::sort(dovecot.begin(), dovecot.end());
    m_figures.add("deliveries", 2 * count);
    m_figures.add("deliveries-accepted", expected.size());
    m_figures.add("deliveries-lock-give-ups", lockGiveUps);
    m_figures.add("deliveries-found-by-us", ours.size());
    m_figures.add("deliveries-found-by-dovecot", dovecot.size());
    m_figures.add("deliveries-damaged", damaged);
    QCOMPARE(damaged, 0);
    QVERIFY2(ours == expected, qPrintable(u"we read "_s + describeIds(ours)));
    QVERIFY2(dovecot == expected, qPrintable(u"Dovecot reads "_s + describeIds(dovecot)));
}

int main(int argc, char *argv[])
{
    // The soak run takes longer than the watchdog's 5 minutes, which this
    // Qt counts over the data rows of a function together.
    if (Interop::soak() && !qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "3600000");
    QCoreApplication app(argc, argv);
    TestInteropDovecot test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_interop_dovecot.moc"
