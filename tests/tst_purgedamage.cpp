// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A genuine journal, taken from a purge killed before or after its first
// commit, damaged as a disk or bad luck would: every bit of the header, the
// armed mark, the commit slots, the stage descriptor and the plan flipped in
// turn (in one copy, and in both), sampled bits of the stage flipped, and
// the file cut at every record boundary and at sampled offsets. Oracle, for
// every trial: the next load leaves the survivors or the original with no
// journal, or refuses with the mailbox byte for byte as the crash left it
// and the journal kept. Never a damaged mailbox with success.

#include "faultio.h"
#include "purgefixture.h"
#include "testhooks.h"
#include "testutil.h"

#include <morvane/mbox.h>

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <cstdio>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

using Call = FaultIo::Call;

namespace {

// Byte offsets from the start of the journal. The distance of 8192 between the two headers is
// repeated as a plain number in damage(), for header-both-copies, so a change to either place must
// be made in both.
constexpr quint64 headerCopies[] = {0, 8192};
constexpr quint64 armCopies[] = {16384, 20480};
// takeSnapshot() also finds commits by these offsets: it counts the writes that start at exactly
// one of them.
constexpr quint64 slotCopies[] = {24576, 32768, 40960, 49152};
constexpr quint64 descriptorCopies[] = {57344, 61440};
// Only the first plan has a fixed place; damage() reads the offset of its second copy from the
// header.
constexpr quint64 planOffset = 65536;

void tune(MBox &mbox)
{
    // Both runs in takeSnapshot() must share these numbers, because the call number found in the
    // first is used to kill the second.
    setPurgeTuning(mbox, true, 512, 200, 512);
}

// The mailbox and journal as a kill at `moment` leaves them.
struct Snapshot
{
    QByteArray mailbox;
    QByteArray journal;
};

// Carried through the test table as an int and cast back in damage().
enum class Moment { BeforeFirstCommit, AfterFirstCommit };

// Purges the same mailbox twice: a rehearsal runs to the end to find the number of the call to
// crash at, then a second purge is killed there. False means a setup step failed, the wanted
// commit was never written, or the kill left nothing useful.
bool takeSnapshot(const QString &path, const PurgeCase &c, Moment moment, Snapshot *snapshot)
{
    int k = -1;
    {
        // Declared before the mailbox that holds a pointer to it, so that it is destroyed after
        // it.
        FaultIo io;
        MBox mbox;
        setFileIo(mbox, &io);
        tune(mbox);
        if (!writeFile(path, c.file) || !mbox.load(path) || !mbox.purge(c.toDelete(mbox)))
            return false;
        int records = 0;
        for (qsizetype i = 0; i < io.history().size(); ++i) {
            const Call &call = io.history().at(i);
            if (call.kind != Call::Write || std::find(std::begin(slotCopies), std::end(slotCopies),
                                                      call.offset) == std::end(slotCopies))
                continue;
            ++records;
            if (moment == Moment::BeforeFirstCommit && records == 1) {
                // Calls are numbered from 1 but the history is indexed from 0: a first slot write
                // at index 9 gives k = 10, so the crash hits that very write.
                k = int(i + 1);
                break;
            }
            if (moment == Moment::AfterFirstCommit && records == 2) {
                // The crash comes two calls after the second slot write: index 20 gives k = 23.
                k = int(i + 1) + 2;
                break;
            }
        }
    }
    // Still -1 when the rehearsal wrote fewer slots than the moment needs.
    if (k < 0)
        return false;
    FaultIo io;
    MBox mbox;
    setFileIo(mbox, &io);
    tune(mbox);
    // The rehearsal has purged the file, so the original is written again before the second run.
    if (!writeFile(path, c.file) || !mbox.load(path))
        return false;
    io.setFault(k, FaultIo::Fault::Crash);
    (void)mbox.purge(c.toDelete(mbox));
    snapshot->mailbox = readFile(path);
    snapshot->journal = readFile(journalBeside(path));
    // The mailbox must already differ from the original. Otherwise a trial that ends with the
    // original could not show that load() had put anything back.
    return io.crashed() && !snapshot->journal.isEmpty() && snapshot->mailbox != c.file;
}

// The little-endian 32-bit number at the offset plus 8, so a stored 100 gives 108 and a zero gives
// 8. There is no bounds check: four bytes must be readable at the offset.
quint32 recordLength(const QByteArray &journal, quint64 offset)
{
    return qFromLittleEndian<quint32>(journal.constData() + offset) + 8;
}

// How often each allowed outcome occurred in one table row. It is printed at the end and no check
// depends on it.
struct Tally
{
    int survivors = 0;
    int original = 0;
    int refused = 0;
};

// One trial: the damaged journal beside the crashed mailbox, loaded.
// Empty when the oracle holds, else what broke it.
QString trial(const QString &path, const PurgeCase &c, const Snapshot &snapshot,
              const QByteArray &journal, Tally *tally)
{
    const QString journalPath = journalBeside(path);
    // Both files are written anew for each trial, since the load before may have changed the
    // mailbox or removed the journal.
    if (!writeFile(path, snapshot.mailbox) || !writeFile(journalPath, journal))
        return u"cannot set up the trial"_s;
    MBox mbox;
    // The logic is under test here, not the disk: syncs only cost time.
    mbox.setSyncEnabled(false);
    const bool loaded = mbox.load(path);
    const QByteArray now = readFile(path);
    const bool journalLeft = QFileInfo::exists(journalPath);
    // Success counts only when all three hold: load() agreed, the journal is gone and the bytes
    // match exactly.
    if (loaded && !journalLeft && now == c.survivors()) {
        ++tally->survivors;
        return {};
    }
    if (loaded && !journalLeft && now == c.file) {
        ++tally->original;
        return {};
    }
    // A refusal must also give its reason, through both the recovery state and the error. A load
    // that fails in some other way breaks the oracle even if both files are intact.
    if (!loaded && journalLeft && now == snapshot.mailbox &&
        (mbox.purgeRecovery() == MBox::DamagedPurgeJournal ||
         mbox.purgeRecovery() == MBox::ForeignPurgeJournal) &&
        mbox.error() == MBox::JournalRefusedError) {
        ++tally->refused;
        return {};
    }
    return u"loaded %1, recovery %2, journal %3, mailbox %4 bytes (survivors %5, original %6, "
           u"as crashed %7)"_s.arg(loaded)
               .arg(int(mbox.purgeRecovery()))
               .arg(journalLeft ? u"left"_s : u"gone"_s)
               .arg(now.size())
               .arg(c.survivors().size())
               .arg(c.file.size())
               .arg(snapshot.mailbox.size());
}

} // namespace

class TestPurgeDamage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Thousands of refusals would each say so.
    void initTestCase() { QLoggingCategory::setFilterRules(u"org.morvane.mbox.*=false"_s); }
    void damage_data();
    void damage();
};

void TestPurgeDamage::damage_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<int>("moment");
    QTest::addColumn<QString>("region");

    // damage() compares these names literally. One that it doesn't know would run no trial and end
    // as a skip, not a failure.
    const QStringList regions{u"header"_s,           u"header-both-copies"_s, u"armed-mark"_s,
                              u"commit-slots"_s,     u"stage-descriptor"_s,   u"plan"_s,
                              u"plan-both-copies"_s, u"stage-bytes"_s,        u"truncation"_s};
    for (const QString &pattern : {u"every-other"_s, u"first-only"_s}) {
        for (const Moment moment : {Moment::BeforeFirstCommit, Moment::AfterFirstCommit}) {
            for (const QString &region : regions) {
                QTest::addRow("%s-%s-%s", qPrintable(pattern),
                              moment == Moment::BeforeFirstCommit ? "before-first-commit"
                                                                  : "after-first-commit",
                              qPrintable(region))
                    << pattern << int(moment) << region;
            }
        }
    }
}

void TestPurgeDamage::damage()
{
    QFETCH(QString, pattern);
    QFETCH(int, moment);
    QFETCH(QString, region);

    MailboxDir dir;
    QVERIFY(dir.isValid());
    const PurgeCase c = makePurgeCase(pattern, 16, 200);
    Snapshot snapshot;
    QVERIFY2(takeSnapshot(dir.path(), c, Moment(moment), &snapshot),
             "the purge was not killed where wanted");
    const QByteArray &genuine = snapshot.journal;

    // Bit ranges to flip: [offset, offset + length) in bytes, and whether
    // the same bit goes in a second copy too.
    struct Range
    {
        quint64 offset;
        quint64 length;
        qint64 copyDistance;
    };
    QList<Range> ranges;
    // Each plan entry takes 16 bytes, so 3 moves make a range of 48 bytes and 384 single-bit
    // trials.
    const quint64 moveCount = qFromLittleEndian<quint64>(genuine.constData() + 76);
    const quint64 planCopy = qFromLittleEndian<quint64>(genuine.constData() + 108);
    const quint64 stageOffset = qFromLittleEndian<quint64>(genuine.constData() + 84);
    // For slots and descriptors the range is at least 64 bytes, so one whose length field reads
    // zero gets 512 flips instead of 64. Stage bytes and truncation add no range and have their
    // own loops below.
    if (region == u"header"_s)
        ranges.append({headerCopies[0], recordLength(genuine, 0), 0});
    else if (region == u"header-both-copies"_s)
        ranges.append({headerCopies[0], recordLength(genuine, 0), 8192});
    else if (region == u"armed-mark"_s)
        ranges.append({armCopies[0], recordLength(genuine, armCopies[0]), 0});
    else if (region == u"commit-slots"_s)
        for (const quint64 slot : slotCopies)
            ranges.append({slot, qMax<quint32>(recordLength(genuine, slot), 64), 0});
    else if (region == u"stage-descriptor"_s)
        for (const quint64 copy : descriptorCopies)
            ranges.append({copy, qMax<quint32>(recordLength(genuine, copy), 64), 0});
    else if (region == u"plan"_s)
        ranges.append({planOffset, moveCount * 16, 0});
    else if (region == u"plan-both-copies"_s)
        ranges.append({planOffset, moveCount * 16, qint64(planCopy - planOffset)});

    Tally tally;
    int trials = 0;
    // QFAIL returns only from this lambda, so each caller must ask currentTestFailed() and leave
    // by itself.
    const auto run = [&](const QByteArray &journal, const QString &what) {
        ++trials;
        const QString problem = trial(dir.path(), c, snapshot, journal, &tally);
        if (!problem.isEmpty())
            QFAIL(qPrintable(what + u": "_s + problem));
    };
    for (const Range &range : std::as_const(ranges)) {
        // Checks the end of the range in the farther copy too, before any byte is indexed.
        QVERIFY(range.offset + range.length + quint64(qMax<qint64>(range.copyDistance, 0)) <=
                quint64(genuine.size()));
        // Bit 19 of a range, for example, is bit 3 of its byte 2.
        for (quint64 bit = 0; bit < range.length * 8; ++bit) {
            // A fresh copy for each flip, so that damage never adds up and the genuine journal
            // stays as it was.
            QByteArray journal = genuine;
            const qsizetype at = qsizetype(range.offset + bit / 8);
            journal[at] = char(journal.at(at) ^ (1 << (bit % 8)));
            if (range.copyDistance != 0) {
                // The same bit is flipped in the other copy, so both copies carry identical damage
                // and comparing them shows no difference.
                const qsizetype twin = at + qsizetype(range.copyDistance);
                journal[twin] = char(journal.at(twin) ^ (1 << (bit % 8)));
            }
            run(journal, u"bit %1 at offset %2"_s.arg(bit % 8).arg(at));
            if (QTest::currentTestFailed())
                return;
        }
    }
    if (region == u"stage-bytes"_s) {
        // The fixed seed picks the same bits on every run, so a failure can be repeated.
        QRandomGenerator random(42);
        // The stage is taken to run to the end of the journal. With no bytes there the loop runs
        // no trial and the row is skipped.
        const quint64 stageBytes = quint64(genuine.size()) - stageOffset;
        for (int i = 0; i < 256 && stageBytes > 0; ++i) {
            QByteArray journal = genuine;
            const qsizetype at = qsizetype(stageOffset + random.bounded(quint32(stageBytes)));
            journal[at] = char(journal.at(at) ^ (1 << random.bounded(8)));
            run(journal, u"stage byte at offset %1"_s.arg(at));
            if (QTest::currentTestFailed())
                return;
        }
    }
    if (region == u"truncation"_s) {
        // A cut is the number of bytes kept, so 0 leaves an empty journal file.
        QList<quint64> cuts{0, 1, 7, 8};
        for (const quint64 record :
             {headerCopies[0], headerCopies[1], armCopies[0], armCopies[1], slotCopies[0],
              slotCopies[1], slotCopies[2], slotCopies[3], descriptorCopies[0], descriptorCopies[1],
              planOffset, planCopy, stageOffset})
            cuts << record << record + 4 << record + recordLength(genuine, record) / 2;
        // Sampled at 0, 997, 1994 and so on, to reach places between the record boundaries. A cut
        // listed twice only repeats a trial.
        for (quint64 at = 0; at < quint64(genuine.size()); at += 997)
            cuts << at;
        cuts << quint64(genuine.size()) - 1;
        for (const quint64 cut : std::as_const(cuts)) {
            // A cut at or past the end would leave the journal whole, which is no damage to test.
            if (cut >= quint64(genuine.size()))
                continue;
            run(genuine.left(qsizetype(cut)), u"cut at %1"_s.arg(cut));
            if (QTest::currentTestFailed())
                return;
        }
    }
    if (trials == 0)
        QSKIP("this purge stages nothing at that moment");
    // Printed whatever the warning limit: the closing note quotes these.
    std::printf("%s: %d trials: %d survivors, %d original, %d refused unchanged\n",
                QTest::currentDataTag(), trials, tally.survivors, tally.original, tally.refused);
}

QTEST_GUILESS_MAIN(TestPurgeDamage)
#include "tst_purgedamage.moc"
