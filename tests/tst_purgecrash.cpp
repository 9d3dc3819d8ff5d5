// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A purge crashed at every counted file operation in turn, with what was
// not yet synced kept (a kill), dropped or garbled (a power cut), then
// recovered by the next load(); and that recovery crashed at every
// operation in turn too. After each, the oracle of purgefixture.h: the file
// holds exactly the messages from before the purge or exactly the
// survivors, no journal is left, and a second load changes nothing. The
// same purges also meet a call that fails or writes only half, in turn at
// every counted operation: a purge that reports success left exactly the
// survivors, and one that failed leaves what the oracle allows.

#include "faultio.h"
#include "purgefixture.h"
#include "purgejournal.h"
#include "testhooks.h"
#include "testutil.h"

#include <morvane/mbox.h>

#include <QFile>
#include <QTest>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

using PowerLoss = FaultIo::PowerLoss;

namespace {

// Small epochs, so that the small mailboxes take several, some staged.
constexpr quint64 testMaxEpoch = 512;
constexpr quint64 testMinUnstaged = 200;

// Enough calls for any purge or recovery of these mailboxes; a sweep that
// gets this far has a purge that never ends.
constexpr int callLimit = 2000;

void tune(MBox &mbox, bool sync)
{
    mbox.setSyncEnabled(sync);
    setPurgeTuning(mbox, true, testMaxEpoch, testMinUnstaged);
}

} // namespace

class TestPurgeCrash : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void crashEverywhere_data();
    void crashEverywhere();
    void failEverywhere_data();
    void failEverywhere();
};

void TestPurgeCrash::crashEverywhere_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("sync");
    QTest::addColumn<int>("powerLoss");
    QTest::addColumn<quint32>("seed");

    for (const QString &pattern : purgePatterns()) {
        const QByteArray p = pattern.toLatin1();
        // Without syncs a purge promises to survive a kill only.
        QTest::addRow("%s-no-sync-kill", p.constData())
            << pattern << false << int(PowerLoss::KeepUnsynced) << 1u;
        QTest::addRow("%s-kill", p.constData())
            << pattern << true << int(PowerLoss::KeepUnsynced) << 1u;
        QTest::addRow("%s-power-drop", p.constData())
            << pattern << true << int(PowerLoss::DropUnsynced) << 1u;
        for (const quint32 seed : {7u, 1234u})
            QTest::addRow("%s-power-garble-seed-%u", p.constData(), seed)
                << pattern << true << int(PowerLoss::GarbleUnsynced) << seed;
    }
}

void TestPurgeCrash::crashEverywhere()
{
    QFETCH(QString, pattern);
    QFETCH(bool, sync);
    QFETCH(int, powerLoss);
    QFETCH(quint32, seed);
    const auto how = PowerLoss(powerLoss);

    MailboxDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const PurgeCase c = makePurgeCase(pattern, 12);
    const QByteArray survivors = c.survivors();
    QVERIFY2(dir.write(c.file), "cannot write the mailbox");
    const PurgeSnapshot original(dir.path());

    int purgeCrashes = 0;
    int recoveryCrashes = 0;
    bool finished = false;
    for (int k = 1; k < callLimit && !finished; ++k) {
        original.restore();
        FaultIo purgeIo;
        {
            MBox mbox;
            setFileIo(mbox, &purgeIo);
            tune(mbox, sync);
            QVERIFY2(mbox.load(dir.path()), "cannot load the mailbox");
            purgeIo.setFault(k, FaultIo::Fault::Crash);
            const bool purged = mbox.purge(c.toDelete(mbox));
            if (!purgeIo.crashed()) {
                QVERIFY2(purged,
                         qPrintable(u"the purge failed without a crash at call %1"_s.arg(k)));
                QVERIFY2(readFile(dir.path()) == survivors, "a purge without a crash is wrong");
                finished = true;
            }
        }
        if (finished)
            break;
        ++purgeCrashes;
        purgeIo.powerLoss(how, seed + quint32(k));
        const PurgeSnapshot crashed(dir.path());

        // Recover with a crash at each call of the recovery in turn, from
        // the same state; then let the next load finish the job.
        bool recovered = false;
        for (int j = 1; j < callLimit && !recovered; ++j) {
            crashed.restore();
            FaultIo recoveryIo;
            {
                MBox mbox;
                setFileIo(mbox, &recoveryIo);
                tune(mbox, sync);
                recoveryIo.setFault(j, FaultIo::Fault::Crash);
                (void)mbox.load(dir.path());
            }
            recovered = !recoveryIo.crashed();
            if (!recovered) {
                ++recoveryCrashes;
                recoveryIo.powerLoss(how, seed * 31 + quint32(j));
            }
            const QString problem = checkRecovered(dir.path(), c.file, survivors);
            QVERIFY2(problem.isEmpty(),
                     qPrintable(
                         u"purge crashed at call %1 (of kind %2), recovery at call %3: %4"_s.arg(k)
                             .arg(int(purgeIo.history().value(k - 1).kind))
                             .arg(recovered ? u"none"_s : QString::number(j))
                             .arg(problem)));
        }
        QVERIFY2(recovered, "a recovery never ends");
    }
    QVERIFY2(finished, "the purge never ends");
    QVERIFY2(purgeCrashes > 0, "no call of the purge was counted");
    qInfo("%d purge crashes, %d recovery crashes", purgeCrashes, recoveryCrashes);
}

void TestPurgeCrash::failEverywhere_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("sync");
    QTest::addColumn<int>("fault");

    using F = FaultIo::Fault;
    for (const QString &pattern : purgePatterns()) {
        const QByteArray p = pattern.toLatin1();
        for (const bool sync : {true, false}) {
            const char *mode = sync ? "sync" : "no-sync";
            QTest::addRow("%s-%s-fail", p.constData(), mode) << pattern << sync << int(F::Fail);
            QTest::addRow("%s-%s-short-write", p.constData(), mode)
                << pattern << sync << int(F::ShortWrite);
        }
    }
}

void TestPurgeCrash::failEverywhere()
{
    QFETCH(QString, pattern);
    QFETCH(bool, sync);
    QFETCH(int, fault);

    MailboxDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const PurgeCase c = makePurgeCase(pattern, 12);
    const QByteArray survivors = c.survivors();
    QVERIFY2(dir.write(c.file), "cannot write the mailbox");
    const PurgeSnapshot original(dir.path());

    int failures = 0;
    bool faultHit = true;
    for (int k = 1; k < callLimit && faultHit; ++k) {
        original.restore();
        FaultIo io;
        bool purged = false;
        {
            MBox mbox;
            setFileIo(mbox, &io);
            tune(mbox, sync);
            QVERIFY2(mbox.load(dir.path()), "cannot load the mailbox");
            io.setFault(k, FaultIo::Fault(fault));
            const int before = io.calls();
            purged = mbox.purge(c.toDelete(mbox));
            faultHit = io.calls() - before >= k;
        }
        const QString where = u" (fault at call %1)"_s.arg(k);
        if (purged) {
            QVERIFY2(readFile(dir.path()) == survivors,
                     qPrintable(u"a reported purge left other bytes than the survivors"_s + where));
            QVERIFY2(!QFile::exists(journalBeside(dir.path())),
                     qPrintable(u"a reported purge left its journal"_s + where));
        } else {
            QVERIFY2(faultHit, "the purge failed without a fault");
            ++failures;
        }
        const QString problem = checkRecovered(dir.path(), c.file, survivors);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + where));
    }
    QVERIFY2(!faultHit, "the purge never ends");
    if (FaultIo::Fault(fault) == FaultIo::Fault::Fail)
        QVERIFY2(failures > 0, "no failed call made the purge fail");
    qInfo("%d purges failed", failures);
}

QTEST_GUILESS_MAIN(TestPurgeCrash)
#include "tst_purgecrash.moc"
