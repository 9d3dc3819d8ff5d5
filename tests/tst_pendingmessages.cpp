// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The appended messages that wait for a save, alone: what goes in front of
// them behind a file's end, which entries are theirs, how far they move when
// the file's end moves, and their bytes in memory and in the spool.

#include "pendingmessages.h"

#include "faultio.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

using namespace Qt::StringLiterals;
using Morvane::FileIo;
using Morvane::MBoxEntry;
using Morvane::PendingMessages;

class TestPendingMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void leadKeepsOneEmptyLine_data();
    void leadKeepsOneEmptyLine();
    void entriesBehindTheFileArePending();
    void movingBehindANewEnd_data();
    void movingBehindANewEnd();
    void readsBehindAnotherLead();
    void spoolDropsBackAndReportsReadErrors();
};

void TestPendingMessages::leadKeepsOneEmptyLine_data()
{
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<QByteArray>("lead");

    QTest::newRow("empty-file") << QByteArray() << QByteArray();
    QTest::newRow("ends-with-empty-line") << QByteArray("x\n\n") << QByteArray();
    QTest::newRow("ends-with-line-feed") << QByteArray("x\n") << QByteArray("\n");
    QTest::newRow("one-byte-line-feed") << QByteArray("\n") << QByteArray("\n");
    QTest::newRow("last-line-without-lf") << QByteArray("xy") << QByteArray("\n\n");
    QTest::newRow("cr-lf-line-end") << QByteArray("\r\n") << QByteArray("\n");
}

void TestPendingMessages::leadKeepsOneEmptyLine()
{
    QFETCH(QByteArray, tail);
    QFETCH(QByteArray, lead);
    QCOMPARE(PendingMessages::leadFor(tail).toByteArray(), lead);

    // Read from a file that holds just those bytes, the tail gives the same
    // lead.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"inbox"_s);
    FileIo *io = FileIo::system();
    const int fd = io->open(path, FileIo::CreateExclusive);
    QVERIFY(fd >= 0);
    const QByteArray &file = tail;
    QVERIFY(Morvane::writeAllAt(io, fd, file.constData(), file.size(), 0));
    QByteArray read;
    QVERIFY(PendingMessages::readTail(io, fd, quint64(file.size()), &read));
    QVERIFY(io->close(fd));
    QCOMPARE(read.size(), qMin<qsizetype>(file.size(), PendingMessages::tailSize));
    QCOMPARE(PendingMessages::leadFor(read).toByteArray(), lead);
}

void TestPendingMessages::entriesBehindTheFileArePending()
{
    FileIo *io = FileIo::system();
    quint64 fileEnd = 100;
    PendingMessages pending(io, fileEnd);
    QVERIFY(!pending.holds(99));
    QVERIFY(pending.holds(100));
    const QList<MBoxEntry> entries{MBoxEntry(0), MBoxEntry(40), MBoxEntry(100), MBoxEntry(180)};
    QCOMPARE(pending.fileEntryCount(entries), 2);
    // The boundary is the mailbox's: a save that moves the file's end on
    // makes the saved entries the file's.
    fileEnd = 181;
    QCOMPARE(pending.fileEntryCount(entries), 4);
    QVERIFY(!pending.holds(MBoxEntry(180)));
}

void TestPendingMessages::movingBehindANewEnd_data()
{
    QTest::addColumn<QByteArray>("oldTail");
    QTest::addColumn<quint64>("newEnd");
    QTest::addColumn<QByteArray>("newTail");
    QTest::addColumn<qint64>("shift");

    // Counted behind a file of 100 bytes.
    QTest::newRow("same-end") << QByteArray("\n\n") << quint64(100) << QByteArray("\n\n")
                              << qint64(0);
    QTest::newRow("grown-by-a-delivery")
        << QByteArray("\n\n") << quint64(160) << QByteArray("\n\n") << qint64(60);
    QTest::newRow("grown-without-final-lf")
        << QByteArray("\n\n") << quint64(160) << QByteArray("xy") << qint64(62);
    QTest::newRow("lead-no-longer-needed")
        << QByteArray("xy") << quint64(160) << QByteArray("\n\n") << qint64(58);
    QTest::newRow("cut-shorter") << QByteArray("x\n") << quint64(40) << QByteArray("x\n")
                                 << qint64(-60);
}

void TestPendingMessages::movingBehindANewEnd()
{
    QFETCH(QByteArray, oldTail);
    QFETCH(quint64, newEnd);
    QFETCH(QByteArray, newTail);
    QFETCH(qint64, shift);

    quint64 fileEnd = 100;
    PendingMessages pending(FileIo::system(), fileEnd);
    const quint64 first = pending.begin(oldTail);
    QCOMPARE(first, quint64(PendingMessages::leadFor(oldTail).size()));
    QVERIFY(pending.append("From a@b Thu Jan  1 00:00:00 2026\n\nbody\n\n", QString()));
    const quint64 firstOffset = fileEnd + first;

    // Written behind the new end, the first message lands where the shift
    // says, whatever lead the new end needs.
    const qint64 moved = pending.moveBehind(newEnd, newTail);
    QCOMPARE(moved, shift);
    QCOMPARE(pending.lead(), PendingMessages::leadFor(newTail).toByteArray());
    QCOMPARE(firstOffset + quint64(moved), newEnd + quint64(pending.lead().size()));
}

void TestPendingMessages::readsBehindAnotherLead()
{
    quint64 fileEnd = 10;
    PendingMessages pending(FileIo::system(), fileEnd);
    (void)pending.begin("xy");
    QVERIFY(pending.append("From a@b Thu Jan  1 00:00:00 2026\n\nbody\n\n", QString()));
    const QByteArray body = "From a@b Thu Jan  1 00:00:00 2026\n\nbody\n\n";
    QByteArray out(64, Qt::Uninitialized);
    QCOMPARE(pending.readAt(0, out.data(), out.size()), qint64(2 + body.size()));
    QCOMPARE(out.first(2 + body.size()), "\n\n" + body);
    QCOMPARE(pending.readBehind("\n", 0, out.data(), out.size()), qint64(1 + body.size()));
    QCOMPARE(out.first(1 + body.size()), "\n" + body);
    // The entry that begins behind the lead of two begins behind that of one.
    QCOMPARE(pending.positionBehind(fileEnd + 2, 1), quint64(1));
}

void TestPendingMessages::spoolDropsBackAndReportsReadErrors()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString mailbox = dir.filePath(u"inbox"_s);
    TestUtil::FaultIo faults;
    FileIo *io = &faults;
    quint64 fileEnd = 0;
    PendingMessages pending(io, fileEnd);
    (void)pending.begin(QByteArray());
    const QByteArray first(3 * 1024 * 1024, 'a');
    const QByteArray second(3 * 1024 * 1024, 'b');
    QVERIFY(pending.append(first, mailbox));
    QVERIFY2(!pending.isSpooled(), "a few MiB went to the spool");
    QVERIFY(pending.append(second, mailbox));
    QVERIFY2(pending.isSpooled(), "more than the memory threshold stayed in memory");

    // A failed append is taken back to where it began.
    pending.dropFrom(quint64(first.size()));
    QCOMPARE(pending.bodySize(), quint64(first.size()));
    QByteArray out(16, Qt::Uninitialized);
    QCOMPARE(pending.readBody(quint64(first.size()) - 8, out.data(), out.size()), qint64(8));
    QCOMPARE(out.first(8), QByteArray(8, 'a'));

    // A spool that cannot be read says so, with the system's reason.
    QCOMPARE(pending.readError(), 0);
    faults.failReadsAfter(dir.filePath(u"unnamed"_s), 0, EIO);
    QCOMPARE(pending.readAt(0, out.data(), out.size()), qint64(-1));
    QCOMPARE(pending.readError(), EIO);
    pending.clearReadError();
    faults.failReadsAfter(dir.filePath(u"unnamed"_s), -1);
    QCOMPARE(pending.readAt(0, out.data(), out.size()), qint64(out.size()));
    QCOMPARE(pending.readError(), 0);

    // Dropping everything takes the lead too.
    pending.dropFrom(0);
    QVERIFY(pending.isEmpty());
    QVERIFY(!pending.isSpooled());
}

QTEST_GUILESS_MAIN(TestPendingMessages)
#include "tst_pendingmessages.moc"
