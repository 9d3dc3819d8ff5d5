// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The epochs of a journaled purge, checked without files against random
// plans: each epoch overwrites no source that it or a later epoch still
// needs unless it staged it first, and an epoch cut short and done again
// from its stage gives the same file.

#include "purgeplan.h"

#include <QRandomGenerator>
#include <QTest>

using namespace Morvane;

namespace {

struct Layout
{
    QList<PurgeMove> moves;
    quint64 fileSize = 0;
};

// A file of messages of `sizes` bytes, those flagged in `deleted` going:
// the moves a purge makes, as planPurge() merges them.
Layout layoutOf(const QList<quint64> &sizes, const QList<bool> &deleted)
{
    Layout layout;
    quint64 offset = 0;
    quint64 write = 0;
    bool cutting = false;
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        if (deleted.at(i) && !cutting) {
            cutting = true;
            write = offset;
        } else if (cutting && !deleted.at(i)) {
            addMove(layout.moves, offset, write, sizes.at(i));
            write += sizes.at(i);
        }
        offset += sizes.at(i);
    }
    layout.fileSize = offset;
    return layout;
}

quint64 sourceOf(const QList<PurgeMove> &moves, quint64 at)
{
    const PurgeMove &move = moves.at(moveAt(moves, at));
    return move.from + (at - move.to);
}

QList<PurgeEpoch> epochsOf(const QList<PurgeMove> &moves, const EpochLimits &limits)
{
    QList<PurgeEpoch> epochs;
    for (PurgeEpoch epoch = nextEpoch(moves, destinationBegin(moves), limits);
         epoch.end > epoch.begin; epoch = nextEpoch(moves, epoch.end, limits))
        epochs.append(epoch);
    return epochs;
}

// Checks the epochs of `layout`; empty when they are sound, else what is
// wrong.
QString checkEpochs(const Layout &layout, const EpochLimits &limits)
{
    const QList<PurgeMove> &moves = layout.moves;
    if (moves.isEmpty())
        return {};
    const QList<PurgeEpoch> epochs = epochsOf(moves, limits);
    quint64 expectedBegin = destinationBegin(moves);
    for (const PurgeEpoch &epoch : epochs) {
        if (epoch.begin != expectedBegin)
            return QStringLiteral("epoch at %1 leaves a hole from %2")
                .arg(epoch.begin)
                .arg(expectedBegin);
        if (epoch.end - epoch.begin > limits.maxLength)
            return QStringLiteral("epoch at %1 is longer than the limit").arg(epoch.begin);
        const quint64 stageEnd = epoch.stageFrom + epoch.stageSize;
        if (epoch.isStaged() &&
            (stageEnd < epoch.end || (stageEnd > epoch.end && epoch.end != destinationEnd(moves))))
            return QStringLiteral("stage of epoch at %1 does not end with it").arg(epoch.begin);
        // What shares the epoch's last sector behind its end: no source,
        // unless staged.
        const quint64 sector = qMax<quint64>(limits.sector, 1);
        const quint64 sectorsEnd = (epoch.end + sector - 1) / sector * sector;
        for (quint64 y = epoch.end; y < destinationEnd(moves); ++y) {
            const quint64 source = sourceOf(moves, y);
            if (source >= sectorsEnd)
                break;
            if (source >= epoch.end)
                return QStringLiteral("epoch [%1, %2) garbles the source %3 of later destination "
                                      "%4 in its last sector")
                    .arg(epoch.begin)
                    .arg(epoch.end)
                    .arg(source)
                    .arg(y);
        }
        for (quint64 y = epoch.begin; y < epoch.end; ++y) {
            const quint64 source = sourceOf(moves, y);
            if (source >= epoch.end && source < sectorsEnd &&
                !(epoch.isStaged() && source < stageEnd))
                return QStringLiteral("epoch [%1, %2) garbles its own unstaged source %3 in its "
                                      "last sector")
                    .arg(epoch.begin)
                    .arg(epoch.end)
                    .arg(source);
        }
        // Every source of this and every later epoch: overwritten by this
        // one only when staged.
        quint64 lowestSource = ~quint64(0);
        for (quint64 y = epoch.begin; y < destinationEnd(moves); ++y) {
            const quint64 source = sourceOf(moves, y);
            if (y < epoch.end)
                lowestSource = qMin(lowestSource, source);
            // Sources ascend with their destinations: none further on is
            // overwritten either.
            if (y >= epoch.end && source >= epoch.end)
                break;
            if (source < epoch.begin || source >= epoch.end)
                continue;
            const bool staged =
                y < epoch.end && epoch.isStaged() && source >= epoch.stageFrom && source < stageEnd;
            if (!staged)
                return QStringLiteral("epoch [%1, %2) overwrites the unstaged source %3 of "
                                      "destination %4")
                    .arg(epoch.begin)
                    .arg(epoch.end)
                    .arg(source)
                    .arg(y);
        }
        // The stage holds exactly the overlap: nothing below the lowest
        // source it overwrites.
        if (epoch.isStaged() && epoch.stageFrom != lowestSource)
            return QStringLiteral("stage of epoch at %1 starts at %2, its lowest source at %3")
                .arg(epoch.begin)
                .arg(epoch.stageFrom)
                .arg(lowestSource);
        expectedBegin = epoch.end;
    }
    if (expectedBegin != destinationEnd(moves))
        return QStringLiteral("epochs end at %1, the moves at %2")
            .arg(expectedBegin)
            .arg(destinationEnd(moves));
    if (largestStage(moves, limits) > limits.maxLength)
        return QStringLiteral("a stage is larger than an epoch");
    return {};
}

// Runs the epochs over `file`, interrupting each one after a random part of
// its bytes, as a power cut would: every sector it wrote to garbled, also
// where it did not change, then doing it again as recovery would: the final
// bytes in front of it in its first sector put back, its sources taken from
// the stage for a staged epoch, from the file otherwise.
QByteArray runInterrupted(QByteArray file, const Layout &layout, const EpochLimits &limits,
                          QRandomGenerator &random)
{
    const QList<PurgeMove> &moves = layout.moves;
    const quint64 sector = qMax<quint64>(limits.sector, 1);
    for (const PurgeEpoch &epoch : epochsOf(moves, limits)) {
        const QByteArray stage = file.mid(qsizetype(epoch.stageFrom), qsizetype(epoch.stageSize));
        const quint64 head = epoch.begin / sector * sector;
        const QByteArray carry = file.mid(qsizetype(head), qsizetype(epoch.begin - head));
        const quint64 cut = epoch.begin + random.bounded(quint64(epoch.end - epoch.begin) + 1);
        for (quint64 y = epoch.begin; y < cut; ++y)
            file[qsizetype(y)] = file.at(qsizetype(sourceOf(moves, y)));
        const quint64 garbledEnd =
            qMin<quint64>((cut + sector - 1) / sector * sector, quint64(file.size()));
        for (quint64 y = head; y < garbledEnd && cut > epoch.begin; ++y)
            file[qsizetype(y)] = char(random.bounded(256));
        file.replace(qsizetype(head), carry.size(), carry);
        for (quint64 y = epoch.begin; y < epoch.end; ++y) {
            const quint64 source = sourceOf(moves, y);
            const bool fromStage = epoch.isStaged() && source >= epoch.stageFrom &&
                                   source < epoch.stageFrom + epoch.stageSize;
            file[qsizetype(y)] = fromStage ? stage.at(qsizetype(source - epoch.stageFrom))
                                           : file.at(qsizetype(source));
        }
    }
    file.truncate(qsizetype(destinationEnd(moves)));
    return file;
}

QByteArray compacted(const QByteArray &file, const Layout &layout)
{
    QByteArray result = file.left(qsizetype(destinationBegin(layout.moves)));
    for (const PurgeMove &move : layout.moves)
        result += file.mid(qsizetype(move.from), qsizetype(move.size));
    return result;
}

} // namespace

class TestPurgePlan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void epochs_data();
    void epochs();
};

void TestPurgePlan::epochs_data()
{
    QTest::addColumn<QList<quint64>>("sizes");
    QTest::addColumn<QList<bool>>("deleted");
    QTest::addColumn<bool>("random");

    QTest::addRow("random-plans") << QList<quint64>() << QList<bool>() << true;
    // The gap equals the survivor: each survivor fits exactly into the
    // space in front of it.
    QTest::addRow("gap-equal-to-length") << QList<quint64>{10, 40, 40, 40, 40}
                                         << QList<bool>{false, true, false, false, false} << false;
    // One byte short: the last byte of each survivor's new place is the
    // first byte of its old one.
    QTest::addRow("gap-one-less-than-length")
        << QList<quint64>{10, 39, 40, 40, 40} << QList<bool>{false, true, false, false, false}
        << false;
    QTest::addRow("one-byte-messages")
        << QList<quint64>{1, 1, 1, 1, 1, 1, 1, 1, 1}
        << QList<bool>{true, false, true, true, false, false, true, false, false} << false;
    // A gap smaller than a sector: an epoch as long as the gap would share
    // its sector with the next sources.
    QTest::addRow("gap-within-a-sector")
        << QList<quint64>{1, 1, 40, 40} << QList<bool>{true, false, false, false} << false;
    QTest::addRow("huge-message-behind-small-gap")
        << QList<quint64>{5, 3, 900, 7} << QList<bool>{false, true, false, false} << false;
}

void TestPurgePlan::epochs()
{
    QFETCH(QList<quint64>, sizes);
    QFETCH(QList<bool>, deleted);
    QFETCH(bool, random);

    QRandomGenerator generator(4242);
    const int plans = random ? 300 : 1;
    for (int plan = 0; plan < plans; ++plan) {
        if (random) {
            sizes.clear();
            deleted.clear();
            const int count = 1 + int(generator.bounded(30));
            const int deletePercent = int(generator.bounded(101));
            for (int i = 0; i < count; ++i) {
                sizes.append(generator.bounded(4) == 0 ? 1 : 1 + generator.bounded(120));
                deleted.append(int(generator.bounded(100)) < deletePercent);
            }
        }
        const Layout layout = layoutOf(sizes, deleted);
        QByteArray file(qsizetype(layout.fileSize), Qt::Uninitialized);
        for (qsizetype i = 0; i < file.size(); ++i)
            file[i] = char(generator.bounded(256));
        const QByteArray expected = compacted(file, layout);

        // No staging, staging below various gaps, epochs of a few bytes,
        // sectors.
        const QList<EpochLimits> limitsList = {
            {1024, 0, 1}, {1024, 16, 1},  {64, 32, 1}, {7, 7, 1},    {3, 2, 1},
            {1, 1, 1},    {200, 1000, 1}, {64, 32, 8}, {256, 0, 16}, {16, 16, 16}};
        for (const EpochLimits &limits : limitsList) {
            const QString problem = checkEpochs(layout, limits);
            QVERIFY2(problem.isEmpty(),
                     qPrintable(QStringLiteral("plan %1, limits %2/%3: %4")
                                    .arg(plan)
                                    .arg(limits.maxLength)
                                    .arg(limits.minUnstaged)
                                    .arg(problem) +
                                QStringLiteral(" (sector %1)").arg(limits.sector)));
            if (layout.moves.isEmpty())
                continue;
            QVERIFY2(runInterrupted(file, layout, limits, generator) == expected,
                     qPrintable(QStringLiteral("plan %1, limits %2/%3: interrupted epochs done "
                                               "again do not give the survivors")
                                    .arg(plan)
                                    .arg(limits.maxLength)
                                    .arg(limits.minUnstaged)));
        }
    }
}

QTEST_GUILESS_MAIN(TestPurgePlan)
#include "tst_purgeplan.moc"
