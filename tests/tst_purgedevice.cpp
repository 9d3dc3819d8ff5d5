// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The journal's binding survives a disk that comes back under another
// device number: a purge on ext4 in an image on a loop device is cut short
// by a power cut at many points, the image is brought back on another loop
// device (another device number, as another USB port or LVM gives), and the
// next load finishes the purge or finds the original: never refused, never
// damaged. And delete on a nearly full file system: a purge that needs no
// stage goes on where the largest stage would not fit, and one that needs
// more room than there is fails before any change, naming the room.

#include "faultio.h"
#include "purgefixture.h"
#include "testhooks.h"
#include "testutil.h"
#include "toolrun.h"

#include <morvane/mbox.h>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

namespace {

bool run(const QString &program, const QStringList &arguments, QByteArray *out = nullptr)
{
    const RunResult result = runProgram(program, arguments);
    if (out)
        *out = result.out.trimmed();
    if (!result.finished || result.exitCode != 0)
        qWarning() << program << arguments << describe(result);
    return result.finished && result.exitCode == 0;
}

// A loop device attached to `image`, or empty.
QString attach(const QString &image)
{
    QByteArray device;
    return run(u"losetup"_s, {u"-f"_s, u"--show"_s, image}, &device) ? QString::fromLatin1(device)
                                                                     : QString();
}

quint64 deviceOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_dev) : 0;
}

QString whyNoMounts()
{
    if (::geteuid() != 0)
        return u"mounting needs root"_s;
    for (const QString &tool : {u"losetup"_s, u"mkfs.ext4"_s, u"mount"_s, u"umount"_s}) {
        if (QStandardPaths::findExecutable(tool).isEmpty() &&
            QStandardPaths::findExecutable(tool, {u"/sbin"_s, u"/usr/sbin"_s}).isEmpty())
            return tool + u" is not installed"_s;
    }
    return {};
}

} // namespace

class TestPurgeDevice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void powerCutThenOtherDevice_data();
    void powerCutThenOtherDevice();
    void nearlyFullDisk();

private:
    QTemporaryDir m_state;
};

void TestPurgeDevice::initTestCase()
{
    QVERIFY(m_state.isValid());
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_state.path()));
}

void TestPurgeDevice::powerCutThenOtherDevice_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::newRow("every-other") << u"every-other"_s;
    QTest::newRow("first-only") << u"first-only"_s;
}

void TestPurgeDevice::powerCutThenOtherDevice()
{
    QFETCH(QString, pattern);
    if (const QString why = whyNoMounts(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString image = temp.filePath(u"disk.img"_s);
    const QString mountPoint = temp.filePath(u"mnt"_s);
    QVERIFY(QDir().mkdir(mountPoint));
    {
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(32 * 1024 * 1024));
    }
    QString device = attach(image);
    if (device.isEmpty())
        QSKIP("no loop device can be attached here");
    QString mounted;
    const auto cleanup = qScopeGuard([&] {
        if (!mounted.isEmpty())
            (void)run(u"umount"_s, {mountPoint});
        if (!device.isEmpty())
            (void)run(u"losetup"_s, {u"-d"_s, device});
    });
    QVERIFY(run(u"mkfs.ext4"_s, {u"-q"_s, device}));
    QVERIFY(run(u"mount"_s, {device, mountPoint}));
    mounted = device;
    const QString mailbox = mountPoint + u"/inbox"_s;

    const PurgeCase c = makePurgeCase(pattern, 24, 300);
    int total = 0;
    {
        FaultIo counting;
        MBox mbox;
        setFileIo(mbox, &counting);
        setPurgeTuning(mbox, true, 2048, 800, 4096);
        QVERIFY(writeFile(mailbox, c.file) && mbox.load(mailbox) && mbox.purge(c.toDelete(mbox)));
        total = counting.calls();
    }
    QVERIFY(total > 10);
    int points = 0;
    int survivors = 0;
    for (int k = 1; k < total; k += qMax(1, total / 24)) {
        ++points;
        FaultIo io;
        {
            MBox mbox;
            setFileIo(mbox, &io);
            setPurgeTuning(mbox, true, 2048, 800, 4096);
            QVERIFY(writeFile(mailbox, c.file));
            QVERIFY(mbox.load(mailbox));
            io.setFault(k, FaultIo::Fault::Crash);
            (void)mbox.purge(c.toDelete(mbox));
        }
        io.powerLoss(FaultIo::PowerLoss::GarbleUnsynced, quint32(k));
        // The disk comes back on another loop device.
        const quint64 before = deviceOf(mountPoint);
        QVERIFY(run(u"umount"_s, {mountPoint}));
        mounted.clear();
        const QString other = attach(image);
        QVERIFY2(!other.isEmpty(), "no second loop device");
        QVERIFY(run(u"losetup"_s, {u"-d"_s, device}));
        device = other;
        QVERIFY(run(u"mount"_s, {device, mountPoint}));
        mounted = device;
        QVERIFY2(deviceOf(mountPoint) != before, "the device number did not change");

        const QString problem = checkRecovered(mailbox, c.file, c.survivors());
        QVERIFY2(problem.isEmpty(),
                 qPrintable(u"power cut at call %1 of %2: %3"_s.arg(k).arg(total).arg(problem)));
        survivors += readFile(mailbox) == c.survivors() ? 1 : 0;
    }
    std::printf("%s: %d power cuts, each brought back on another device: %d survivors, %d "
                "original\n",
                qPrintable(pattern), points, survivors, points - survivors);
}

void TestPurgeDevice::nearlyFullDisk()
{
    if (::geteuid() != 0)
        QSKIP("mounting a tmpfs needs root");
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString mountPoint = temp.filePath(u"small"_s);
    QVERIFY(QDir().mkdir(mountPoint));
    if (!run(u"mount"_s, {u"-t"_s, u"tmpfs"_s, u"-o"_s, u"size=1m"_s, u"tmpfs"_s, mountPoint}))
        QSKIP("a tmpfs cannot be mounted here");
    const auto cleanup = qScopeGuard([&] { (void)run(u"umount"_s, {mountPoint}); });
    const QString mailbox = mountPoint + u"/inbox"_s;
    const QString filler = mountPoint + u"/filler"_s;

    // 1 MiB: a mailbox of about 320 KiB, and a filler that leaves 160 KiB:
    // room for a journal without a stage, not for the largest stage of the
    // default epochs (64 MiB), nor for the 300 KiB that deleting the first
    // message stages.
    PurgeCase stageless = makePurgeCase(u"first-only"_s, 32, 8 * 1024);
    // The first half goes: the gap covers all the rest at once.
    for (qsizetype i = 0; i < stageless.deleted.size(); ++i)
        stageless.deleted[i] = i < 16;
    const PurgeCase staging = makePurgeCase(u"first-only"_s, 32, 8 * 1024);
    for (const PurgeCase *c : {static_cast<const PurgeCase *>(&stageless), &staging}) {
        QFile::remove(filler);
        QVERIFY(writeFile(mailbox, c->file));
        {
            QFile file(filler);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const QByteArray block(4096, 'f');
            while (file.write(block) == block.size()) {
            }
            file.close();
            // Leave 160 KiB.
            QVERIFY(QFile::resize(filler, qMax<qint64>(0, file.size() - 160 * 1024)));
        }
        MBox mbox;
        QVERIFY(mbox.load(mailbox));
        const bool purged = mbox.purge(c->toDelete(mbox));
        if (c == &stageless) {
            QVERIFY2(purged, qPrintable(mbox.errorString()));
            QVERIFY(readFile(mailbox) == c->survivors());
        } else {
            QVERIFY2(!purged, "a purge that needs more room than there is went on");
            QCOMPARE(mbox.error(), MBox::NoSpaceError);
            QVERIFY2(mbox.errorString().contains(u"bytes free"_s), qPrintable(mbox.errorString()));
            QVERIFY2(readFile(mailbox) == c->file, "the refused purge changed the mailbox");
        }
        QVERIFY(!QFile::exists(journalBeside(mailbox)));
    }
}

QTEST_GUILESS_MAIN(TestPurgeDevice)
#include "tst_purgedevice.moc"
