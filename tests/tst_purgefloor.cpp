// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A purge leaves the file the floor of a purge (bench/purgefloor.h: one
// scan, the survivors moved by pread/pwrite, one cut) leaves, byte for
// byte: on mailboxes of the benchmarks' generator, for the benchmarks'
// patterns and random plans, with and without syncs, with the default
// epochs and with epochs small enough to be many and staged. Both are also
// compared with the survivors' bytes cut out of the original file.

#include "mailgen.h"
#include "purgefloor.h"
#include "testhooks.h"
#include "testutil.h"

#include <morvane/mbox.h>

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <string>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

namespace {

QByteArray generatedMailbox(quint64 seed, quint64 average, int count)
{
    MorvaneBench::MailGenerator generator(seed, average);
    std::string out;
    for (int i = 0; i < count; ++i)
        generator.appendStoredMessage(out);
    return QByteArray(out.data(), qsizetype(out.size()));
}

// Which messages go, by number from 0, for `pattern` over `count` messages.
QList<bool> pick(const QString &pattern, int count, quint32 seed)
{
    QList<bool> deleted(count, false);
    QRandomGenerator random(seed);
    // A random plan: a share of the messages, scattered or in runs.
    const int percent = QList<int>{1, 10, 50, 90, 99}.at(random.bounded(5));
    const bool runs = random.bounded(2) == 0;
    bool inRun = false;
    for (int i = 0; i < count; ++i) {
        if (pattern == "every-other"_L1) {
            deleted[i] = i % 2 == 0;
        } else if (pattern == "first-only"_L1) {
            deleted[i] = i == 0;
        } else if (pattern == "ninety-percent"_L1) {
            deleted[i] = i % 10 != 5;
        } else if (pattern == "one-percent"_L1) {
            deleted[i] = random.bounded(100) == 0;
        } else if (pattern == "last-only"_L1) {
            deleted[i] = i == count - 1;
        } else if (pattern == "all-but-last"_L1) {
            deleted[i] = i != count - 1;
        } else if (runs) {
            if (random.bounded(100) < 10)
                inRun = !inRun && int(random.bounded(100)) < percent;
            deleted[i] = inRun;
        } else {
            deleted[i] = int(random.bounded(100)) < percent;
        }
    }
    return deleted;
}

} // namespace

class TestPurgeFloor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameAsFloor_data();
    void sameAsFloor();
};

void TestPurgeFloor::sameAsFloor_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<quint64>("average");
    QTest::addColumn<bool>("sync");
    QTest::addColumn<bool>("smallEpochs");

    for (const bool sync : {false, true}) {
        for (const bool small : {false, true}) {
            const QString mode = (sync ? u"synced"_s : u"unsynced"_s) +
                                 (small ? u", small epochs"_s : u", default epochs"_s);
            for (const char *pattern : {"every-other", "first-only", "ninety-percent",
                                        "one-percent", "last-only", "all-but-last"}) {
                QTest::addRow("%s, %s", pattern, qPrintable(mode))
                    << QString::fromLatin1(pattern) << 1u << quint64(8192) << sync << small;
            }
            // Random plans, on large and on small messages.
            for (quint32 seed = 1; seed <= 6; ++seed) {
                QTest::addRow("random plan %u, %s", seed, qPrintable(mode))
                    << u"random"_s << seed << quint64(seed % 2 ? 8192 : 600) << sync << small;
            }
        }
    }
}

void TestPurgeFloor::sameAsFloor()
{
    QFETCH(QString, pattern);
    QFETCH(quint32, seed);
    QFETCH(quint64, average);
    QFETCH(bool, sync);
    QFETCH(bool, smallEpochs);

    // Enough bytes for several default epochs without syncs (1 MiB each).
    const int count = average > 1000 ? 400 : 3000;
    const QByteArray original = generatedMailbox(seed, average, count);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ours = dir.filePath(u"ours.mbox"_s);
    const QString floor = dir.filePath(u"floor.mbox"_s);
    QVERIFY(writeFile(ours, original));
    QVERIFY(writeFile(floor, original));

    // The floor's scan, its plan and its moves.
    const int fd = ::open(QFile::encodeName(floor).constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(fd >= 0);
    std::vector<std::uint64_t> starts;
    std::uint64_t size = 0;
    QVERIFY(PurgeFloor::scan(fd, &starts, &size));
    QCOMPARE(size, std::uint64_t(original.size()));
    QCOMPARE(qsizetype(starts.size()), qsizetype(count));
    const QList<bool> deleted = pick(pattern, count, seed);
    std::uint64_t newSize = 0;
    const std::vector<PurgeFloor::Run> runs = PurgeFloor::plan(
        starts, size, std::vector<bool>(deleted.cbegin(), deleted.cend()), &newSize);
    QVERIFY(PurgeFloor::move(fd, runs, newSize, sync));
    QCOMPARE(::close(fd), 0);

    // The survivors' bytes, cut straight out of the original.
    QByteArray expected;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t end = i + 1 < count ? starts[size_t(i) + 1] : size;
        if (!deleted.at(i))
            expected.append(
                original.sliced(qsizetype(starts[size_t(i)]), qsizetype(end - starts[size_t(i)])));
    }

    MBox mbox;
    mbox.setSyncEnabled(sync);
    if (smallEpochs)
        setPurgeLimits(mbox, 16 * 1024, 4 * 1024, 4096);
    QVERIFY(mbox.load(ours));
    const QList<MBoxEntry> entries = mbox.entries();
    QCOMPARE(entries.size(), qsizetype(count));
    QList<MBoxEntry> toDelete;
    for (int i = 0; i < count; ++i) {
        QCOMPARE(entries.at(i).messageOffset(), quint64(starts[size_t(i)]));
        if (deleted.at(i))
            toDelete.append(entries.at(i));
    }
    QVERIFY2(mbox.purge(toDelete), qPrintable(mbox.errorString()));

    const QByteArray purged = readFile(ours);
    const QByteArray floored = readFile(floor);
    QCOMPARE(floored.size(), expected.size());
    QVERIFY(floored == expected);
    QCOMPARE(purged.size(), expected.size());
    QVERIFY(purged == expected);
    QVERIFY(!QFile::exists(dir.filePath(u".ours.mbox.purge-journal"_s)));
    // The index follows the file: it is the one a fresh load builds.
    MBox fresh;
    QVERIFY(fresh.load(ours));
    QCOMPARE(mbox.entries(), fresh.entries());
}

QTEST_GUILESS_MAIN(TestPurgeFloor)

#include "tst_purgefloor.moc"
