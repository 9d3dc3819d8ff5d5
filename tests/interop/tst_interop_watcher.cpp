// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// MBoxWatcher and mboxtool watch following an INBOX that a real Dovecot
// delivers to. Dovecot's deliveries do not only append: the first writes
// X-IMAPbase into message 1, and later ones rewrite that header in place
// while the file is still small enough for the change to show as a rewrite.
// The messages that came with such a rewrite must be announced like any
// other, each once.

#include "dovecotpeer.h"
#include "interopsupport.h"
#include "testutil.h"
#include "toolrun.h"

#include <morvane/mbox.h>
#include <morvane/mboxwatcher.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;
using Interop::DovecotPeer;
using Morvane::MBox;
using Morvane::MBoxEntry;
using Morvane::MBoxWatcher;

namespace {

const QString tool = QStringLiteral(MORVANE_MBOXTOOL);

// Far more than any run here takes, also under the sanitizers.
constexpr int runTimeoutMs = 120000;
// After the last delivery, for the last announcement.
constexpr int settleTimeoutMs = 15000;

int deliveries()
{
    return Interop::soak() ? 1000 : 200;
}

// dovecot-lda delivering the files one after the other, on a thread of its
// own, each delivery a process of its own.
class Deliverer
{
public:
    Deliverer(const DovecotPeer &peer, const QStringList &files)
    {
        m_thread.reset(QThread::create([this, &peer, files] {
            for (const QString &file : files) {
                const TestUtil::RunResult run = peer.deliver(file, runTimeoutMs);
                if (!run.finished || run.exitCode != 0) {
                    const QMutexLocker locker(&m_mutex);
                    m_problems.append(u"dovecot-lda: "_s + TestUtil::describe(run));
                    return;
                }
            }
        }));
        m_thread->start();
    }
    ~Deliverer() { m_thread->wait(); }
    Q_DISABLE_COPY_MOVE(Deliverer)

    bool isFinished() const { return m_thread->isFinished(); }
    QStringList problems() const
    {
        const QMutexLocker locker(&m_mutex);
        return m_problems;
    }

private:
    std::unique_ptr<QThread> m_thread;
    mutable QMutex m_mutex;
    QStringList m_problems;
};

QString describeIds(const QList<QByteArray> &ids)
{
    return QString::fromLatin1(ids.size() > 12 ? ids.first(12).join(' ') + " ..." : ids.join(' ')) +
           u" (%1)"_s.arg(ids.size());
}

} // namespace

class TestInteropWatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void followsDovecotDeliveries_data();
    void followsDovecotDeliveries();

private:
    Interop::Figures m_figures;
    std::vector<std::unique_ptr<DovecotPeer>> m_peers;
};

void TestInteropWatcher::initTestCase()
{
    TestUtil::enableDebugLog();
}

void TestInteropWatcher::cleanupTestCase()
{
    m_peers.clear();
    QVERIFY2(
        m_figures.write(QStringLiteral(INTEROP_FIGURES_DIR), QStringLiteral("interop_watcher")),
        "cannot write the figures file");
}

void TestInteropWatcher::followsDovecotDeliveries_data()
{
    QTest::addColumn<bool>("throughTool");
    QTest::addColumn<int>("before");
    QTest::newRow("mboxwatcher-fresh-inbox") << false << 0;
    QTest::newRow("mboxtool-watch-fresh-inbox") << true << 0;
    // Mail the library saved first carries no X-IMAPbase: Dovecot's first
    // delivery writes it into message 1, a rewrite that brings a message.
    QTest::newRow("mboxwatcher-after-library-mail") << false << 3;
    QTest::newRow("mboxtool-watch-after-library-mail") << true << 3;
}

// 200 deliveries by dovecot-lda into a fresh INBOX while the watcher (in
// this process's event loop) or mboxtool watch (a child process) follows
// it: every message announced exactly once, in the order of the file.
void TestInteropWatcher::followsDovecotDeliveries()
{
    QFETCH(bool, throughTool);
    QFETCH(int, before);
    if (throughTool && tool.isEmpty())
        QSKIP("mboxtool is not built");
    if (const QString reason = DovecotPeer::unavailable(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    DovecotPeer &peer = *m_peers.emplace_back(std::make_unique<DovecotPeer>());
    const Interop::PeerStopper stopper(peer);
    if (!peer.isRunning())
        QSKIP(qPrintable(peer.error()));
    QVERIFY2(peer.createInbox(), "cannot create the INBOX");
    const QString inbox = peer.inbox();
    if (before > 0) {
        MBox writer;
        QVERIFY(writer.setLockType(MBox::KernelLock));
        QVERIFY(writer.load(inbox));
        for (int n = 0; n < before; ++n) {
            QVERIFY(writer.appendMessage(TestUtil::makeMessage(Interop::makeMessage(2, n, 300)))
                        .isValid());
        }
        QVERIFY(writer.save());
        QVERIFY2(peer.handOverInbox(), "cannot give the INBOX to Dovecot's user");
    }

    const int count = deliveries();
    QStringList files;
    QList<QByteArray> expected;
    for (int n = 0; n < count; ++n) {
        const QString path = peer.filePath(u"%1.eml"_s.arg(n));
        QVERIFY(TestUtil::writeFile(path, Interop::makeMessage(1, n, 300)));
        files.append(path);
        expected.append(Interop::messageId(1, n));
    }

    // What was announced, by Message-ID (the watcher) or subject (the tool,
    // which prints no Message-ID), in the order announced.
    QList<QByteArray> announced;
    int rewrites = 0;
    int failedLooks = 0;
    if (!throughTool) {
        MBox mbox;
        QVERIFY(mbox.setLockType(MBox::KernelLock));
        mbox.setReadOnly(true);
        QVERIFY(mbox.load(inbox));
        MBoxWatcher watcher(&mbox);
        watcher.setPollInterval(200);
        connect(&watcher, &MBoxWatcher::messagesAdded, this, [&](qsizetype first, qsizetype added) {
            const QList<MBoxEntry> entries = mbox.entries();
            for (qsizetype i = first; i < first + added && i < entries.size(); ++i)
                announced.append(
                    Interop::headerValue(mbox.readMessageHeaders(entries.at(i)), "Message-ID"));
        });
        connect(&watcher, &MBoxWatcher::rewritten, this, [&] { ++rewrites; });
        connect(&watcher, &MBoxWatcher::errorOccurred, this, [&] { ++failedLooks; });
        QVERIFY(watcher.start());
        Deliverer deliverer(peer, files);
        QTRY_VERIFY_WITH_TIMEOUT(deliverer.isFinished(), runTimeoutMs * 2);
        QVERIFY2(deliverer.problems().isEmpty(), qPrintable(deliverer.problems().join(u"; "_s)));
        QTRY_VERIFY2_WITH_TIMEOUT(announced.size() >= count, qPrintable(describeIds(announced)),
                                  settleTimeoutMs);
        // A look after the last delivery says all there is before it
        // returns.
        watcher.check();
    } else {
        QProcess watch;
        watch.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // With --all, so that a delivery that lands before watch has
        // loaded the mailbox is listed too, as "existing".
        watch.start(tool, {u"--lock"_s, u"kernel"_s, u"watch"_s, u"--json"_s, u"--all"_s,
                           u"--interval"_s, u"0.2"_s, inbox});
        QVERIFY2(watch.waitForStarted(30000), qPrintable(watch.errorString()));
        {
            const auto readEvents = [&] {
                while (watch.canReadLine()) {
                    const QJsonObject event = QJsonDocument::fromJson(watch.readLine()).object();
                    const QString kind = event.value(u"event"_s).toString();
                    if (kind == u"new" || kind == u"existing")
                        announced.append(event.value(u"subject"_s).toString().toUtf8());
                    else if (kind == u"rewritten")
                        ++rewrites;
                }
            };
            // Behind our mail, Dovecot's first delivery is the rewrite this
            // is about: it must find watch running, its listing done.
            QDeadlineTimer listed(runTimeoutMs);
            while (announced.size() < before && !listed.hasExpired()) {
                watch.waitForReadyRead(100);
                readEvents();
            }
            QVERIFY2(announced.size() >= before, "watch did not list the mailbox");
            Deliverer deliverer(peer, files);
            QDeadlineTimer deadline(runTimeoutMs * 2);
            while (!deliverer.isFinished() && !deadline.hasExpired()) {
                watch.waitForReadyRead(100);
                readEvents();
            }
            QVERIFY2(deliverer.isFinished(), "the deliveries did not end");
            QVERIFY2(deliverer.problems().isEmpty(),
                     qPrintable(deliverer.problems().join(u"; "_s)));
            QDeadlineTimer settle(settleTimeoutMs);
            while (announced.size() < count && !settle.hasExpired()) {
                watch.waitForReadyRead(100);
                readEvents();
            }
        }
        watch.terminate();
        QVERIFY(watch.waitForFinished(30000));
        while (watch.canReadLine())
            announced.append("<after the end> " + watch.readLine().trimmed());
        QCOMPARE(watch.exitCode(), 0);
        // --all lists the library's messages first, as there before.
        expected.clear();
        for (int n = 0; n < before; ++n)
            expected.append("message " + QByteArray::number(n) + " of writer 2");
        for (int n = 0; n < count; ++n)
            expected.append("message " + QByteArray::number(n) + " of writer 1");
    }

    qInfo("%s: %d deliveries, %lld announced, %d rewrites seen, %d runs of failed looks",
          QTest::currentDataTag(), count, qint64(announced.size()), rewrites, failedLooks);
    QByteArray prefix = throughTool ? "tool-" : "watcher-";
    prefix += before > 0 ? "after-library-mail-" : "fresh-";
    m_figures.add(prefix + "deliveries", count);
    m_figures.add(prefix + "announced", announced.size());
    m_figures.add(prefix + "rewrites", rewrites);
    QVERIFY2(announced == expected, qPrintable(u"announced "_s + describeIds(announced)));
    // The case this is about: Dovecot's first delivery behind our mail
    // rewrites the file. Into a fresh INBOX a rewrite shows only when a
    // look falls between two early deliveries.
    if (before > 0)
        QVERIFY2(rewrites > 0, "Dovecot's first delivery showed no rewrite");
}

int main(int argc, char *argv[])
{
    if (Interop::soak() && !qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "3600000");
    QCoreApplication app(argc, argv);
    TestInteropWatcher test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_interop_watcher.moc"
