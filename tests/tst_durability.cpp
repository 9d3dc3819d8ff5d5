// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// What a write reports is what the disk holds: every I/O call of a save and
// of a copy fails, is cut short or "crashes" in turn, with and without the
// unsynced writes lost to a power cut, and a purge refuses to work from an
// index that another program made stale.

#include "faultio.h"
#include "testhooks.h"
#include "testutil.h"

#include <morvane/mbox.h>

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <cerrno>
#include <cstdio>

using namespace Qt::StringLiterals;
using namespace TestUtil;
using Morvane::MBox;
using Morvane::MBoxEntry;

namespace {

const QByteArray baseMailbox =
    separator1 + "Subject: one\n\nfirst body\n\n" + separator2 + "Subject: two\n\nsecond body\n";

const QByteArray newMessage1 = "From: carol@example.com\nDate: Sat, 13 Apr 2024 23:59:59 +0000\n"
                               "Subject: three\n\nthird body\n";
const QByteArray newMessage2 = "From: dave@example.net\nDate: Sun, 14 Apr 2024 08:00:00 +0000\n"
                               "Subject: four\n\nFrom the start\n";

// The same mailbox with both messages saved, made without faults.
QByteArray savedMailbox(const QString &dirPath)
{
    const QString path = dirPath + u"/reference"_s;
    MBox mbox;
    if (!writeFile(path, baseMailbox) || !mbox.load(path))
        return {};
    mbox.appendMessage(makeMessage(newMessage1));
    mbox.appendMessage(makeMessage(newMessage2));
    if (!mbox.save())
        return {};
    const QByteArray bytes = readFile(path);
    QFile::remove(path);
    return bytes;
}

} // namespace

class TestDurability : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void everyFaultOfASave_data();
    void everyFaultOfASave();
    void purgeRefusesAStaleIndex_data();
    void purgeRefusesAStaleIndex();
    void purgeSurvivesAPowerCut();
    void syncsCanBeTurnedOff();
    void lateWriteErrorAtClose();
    void copyFallbackLeavesNoTemporaryName();
};

void TestDurability::initTestCase()
{
    enableDebugLog();
}

void TestDurability::everyFaultOfASave_data()
{
    QTest::addColumn<bool>("copy");
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("powerLoss");

    using F = FaultIo::Fault;
    using P = FaultIo::PowerLoss;
    for (bool copy : {false, true}) {
        const char *op = copy ? "copy" : "in-place";
        QTest::addRow("%s-fail", op) << copy << int(F::Fail) << int(P::KeepUnsynced);
        QTest::addRow("%s-short-write", op) << copy << int(F::ShortWrite) << int(P::KeepUnsynced);
        QTest::addRow("%s-kill", op) << copy << int(F::Crash) << int(P::KeepUnsynced);
        QTest::addRow("%s-power-cut", op) << copy << int(F::Crash) << int(P::DropUnsynced);
        QTest::addRow("%s-power-cut-garbled", op)
            << copy << int(F::Crash) << int(P::GarbleUnsynced);
    }
}

// The oracle: a save that reports success left exactly the saved file (also
// after a power cut); one that failed or was killed leaves, once loaded
// again, the file as it was or, killed after its write, the saved one. A
// copy exists complete or not at all.
void TestDurability::everyFaultOfASave()
{
    QFETCH(bool, copy);
    QFETCH(int, fault);
    QFETCH(int, powerLoss);

    MailboxDir scratch;
    const QByteArray after = savedMailbox(scratch.dirPath());
    QVERIFY(!after.isEmpty());
    bool faultHit = true;
    for (int call = 1; faultHit; ++call) {
        MailboxDir dir;
        QVERIFY(dir.write(baseMailbox));
        const QString copyPath = dir.filePath(u"copy"_s);
        FaultIo io;
        bool saved = false;
        {
            MBox mbox;
            Morvane::setFileIo(mbox, &io);
            QVERIFY(mbox.load(dir.path()));
            QVERIFY(mbox.appendMessage(makeMessage(newMessage1)).isValid());
            QVERIFY(mbox.appendMessage(makeMessage(newMessage2)).isValid());
            io.setFault(call, FaultIo::Fault(fault));
            const int before = io.calls();
            saved = copy ? mbox.save(copyPath) : mbox.save();
            faultHit = io.calls() - before >= call;
        }
        const bool crashed = FaultIo::Fault(fault) == FaultIo::Fault::Crash && faultHit;
        io.powerLoss(FaultIo::PowerLoss(powerLoss), quint32(call));
        const QString where = u" (fault at call %1)"_s.arg(call);

        const QByteArray mailbox = readFile(dir.path());
        if (copy) {
            QVERIFY2(mailbox == baseMailbox, qPrintable(u"the copy changed the mailbox"_s + where));
            const bool exists = QFileInfo::exists(copyPath);
            if (saved)
                QVERIFY2(readFile(copyPath) == after, qPrintable(u"a reported copy holds "_s +
                                                                 show(readFile(copyPath)) + where));
            else if (exists)
                QVERIFY2(crashed && readFile(copyPath) == after,
                         qPrintable(u"a failed copy left "_s + show(readFile(copyPath)) + where));
            const QStringList leftovers =
                QDir(dir.dirPath()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
            QVERIFY2(leftovers.size() <= 2, qPrintable(leftovers.join(u", "_s) + where));
        } else if (saved) {
            QVERIFY2(mailbox == after,
                     qPrintable(u"a reported save holds "_s + show(mailbox) + where));
        } else {
            // A failed or interrupted save is undone by the next load at
            // the latest: it leaves all of its messages or none.
            {
                MBox reload;
                QVERIFY(reload.load(dir.path()));
            }
            const QByteArray settled = readFile(dir.path());
            QVERIFY2(settled == baseMailbox || (crashed && settled == after),
                     qPrintable(u"a failed save left "_s + show(settled) + where));
        }
    }
}

void TestDurability::purgeRefusesAStaleIndex_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("header-added-to-first-message") << u"header"_s << false;
    // As a mail program that puts the modification time back after it
    // rewrote the file, to the whole second: only the status change time
    // tells.
    QTest::newRow("same-size-rewrite-time-put-back") << u"same-size"_s << false;
    QTest::newRow("first-message-expunged") << u"expunge"_s << false;
    QTest::newRow("expunged-then-delivered") << u"expunge-deliver"_s << false;
    QTest::newRow("truncated") << u"truncate"_s << false;
    QTest::newRow("replaced-by-rename") << u"rename"_s << false;
    QTest::newRow("grown-at-the-end") << u"deliver"_s << true;
}

// Another program changes the file between load() and purge(): the purge
// moves nothing and leaves the file as the other program left it, except
// for a delivery at the end, which is allowed and kept.
void TestDurability::purgeRefusesAStaleIndex()
{
    QFETCH(QString, change);
    QFETCH(bool, allowed);

    MailboxDir dir;
    const QByteArray third = separator3 + "Subject: three\n\nthird body\n";
    QVERIFY(dir.write(baseMailbox + '\n' + third));
    const QDateTime wholeSecond = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    const auto putTimeBack = [&] {
        QFile file(dir.path());
        return file.open(QIODevice::ReadWrite) &&
               file.setFileTime(wholeSecond, QFileDevice::FileModificationTime);
    };
    if (change == u"same-size"_s)
        QVERIFY(putTimeBack());
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    QCOMPARE(mbox.entries().size(), 3);

    const auto deliver = [&] {
        MBox other;
        return other.load(dir.path()) && other.appendMessage(makeMessage(newMessage1)).isValid() &&
               other.save();
    };
    const auto expungeFirst = [&] {
        MBox other;
        return other.load(dir.path()) && other.purge({other.entries().at(0)});
    };
    QByteArray file = readFile(dir.path());
    bool changed = false;
    if (change == u"header"_s) {
        file.insert(separator1.size(), "X-UID: 1\n");
        changed = writeFile(dir.path(), file);
    } else if (change == u"same-size"_s) {
        // A header in front, as many bytes less in the last body: every
        // separator line behind the first moves.
        file.insert(separator1.size(), "X-UID: 1\n");
        file.remove(file.indexOf("third body"), 9);
        QFile out(dir.path());
        changed = out.open(QIODevice::ReadWrite) && out.write(file) == file.size();
        out.close();
        changed = changed && putTimeBack() && QFileInfo(dir.path()).size() == file.size();
    } else if (change == u"expunge"_s) {
        changed = expungeFirst();
    } else if (change == u"expunge-deliver"_s) {
        changed = expungeFirst() && deliver();
    } else if (change == u"truncate"_s) {
        changed = writeFile(dir.path(), file.left(file.size() / 2));
    } else if (change == u"rename"_s) {
        const QString other = dir.filePath(u"new"_s);
        changed =
            writeFile(other, file) && std::rename(qPrintable(other), qPrintable(dir.path())) == 0;
    } else if (change == u"deliver"_s) {
        changed = deliver();
    }
    QVERIFY(changed);
    const QByteArray theirs = readFile(dir.path());

    LogCapture log;
    const bool purged = mbox.purge({mbox.entries().at(1)});
    QCOMPARE(purged, allowed);
    if (!allowed) {
        QVERIFY2(readFile(dir.path()) == theirs, "a refused purge changed the file");
        QVERIFY2(log.joined().contains(u"changed since it was loaded"_s), qPrintable(log.joined()));
        return;
    }
    // The second message is gone; the first, the third and the delivery stay.
    MBox reloaded;
    QVERIFY(reloaded.load(dir.path()));
    const QList<MBoxEntry> entries = reloaded.entries();
    QCOMPARE(entries.size(), 3);
    QCOMPARE(reloaded.readRawMessage(entries.at(0)), QByteArray("Subject: one\n\nfirst body\n"));
    QCOMPARE(reloaded.readRawMessage(entries.at(1)), QByteArray("Subject: three\n\nthird body\n"));
    QVERIFY(reloaded.readRawMessage(entries.at(2)).startsWith("From: carol@example.com\n"));
}

// With syncs on, a purge that reported success survives losing everything
// that was not synced.
void TestDurability::purgeSurvivesAPowerCut()
{
    MailboxDir dir;
    QVERIFY(dir.write(baseMailbox + '\n' + separator3 + "Subject: three\n\nthird body\n"));
    FaultIo io;
    QByteArray after;
    {
        MBox mbox;
        Morvane::setFileIo(mbox, &io);
        QVERIFY(mbox.load(dir.path()));
        QVERIFY(mbox.purge({mbox.entries().at(0)}));
        after = readFile(dir.path());
    }
    QVERIFY2(io.dataSyncs() >= 2, "the purge did not sync before and after cutting the file");
    io.powerLoss(FaultIo::PowerLoss::DropUnsynced);
    QCOMPARE(readFile(dir.path()), after);
    QCOMPARE(after, separator2 + "Subject: two\n\nsecond body\n\n" + separator3 +
                        "Subject: three\n\nthird body\n");
}

void TestDurability::syncsCanBeTurnedOff()
{
    MailboxDir dir;
    QVERIFY(dir.write(baseMailbox));
    FaultIo io;
    MBox mbox;
    Morvane::setFileIo(mbox, &io);
    QVERIFY(mbox.isSyncEnabled());
    mbox.setSyncEnabled(false);
    QVERIFY(mbox.load(dir.path()));
    mbox.appendMessage(makeMessage(newMessage1));
    QVERIFY(mbox.save());
    QVERIFY(mbox.save(dir.filePath(u"copy"_s)));
    QVERIFY(mbox.purge({mbox.entries().at(0)}));
    QCOMPARE(io.dataSyncs(), 0);
}

// Without syncs, a write error that the file system reports only when the
// file is closed must still make the save fail.
void TestDurability::lateWriteErrorAtClose()
{
    MailboxDir dir;
    QVERIFY(dir.write(baseMailbox));
    FaultIo io;
    MBox mbox;
    Morvane::setFileIo(mbox, &io);
    mbox.setSyncEnabled(false);
    QVERIFY(mbox.load(dir.path()));
    QVERIFY(mbox.appendMessage(makeMessage(newMessage1)).isValid());
    io.setCloseError(EIO);
    LogCapture log;
    QVERIFY2(!mbox.save(), "a save whose close failed reported success");
    QVERIFY2(log.joined().contains(u"Cannot close mbox file"_s), qPrintable(log.joined()));
    io.setCloseError(0);
}

// Where the file system has no unnamed files, a copy is written under a
// hidden name first. Whatever call fails, that name is gone afterwards;
// only when removing it is what fails, after the copy got its name, does
// it stay, and then the copy is reported done with a warning that says so.
void TestDurability::copyFallbackLeavesNoTemporaryName()
{
    MailboxDir scratch;
    const QByteArray after = savedMailbox(scratch.dirPath());
    bool faultHit = true;
    int warned = 0;
    for (int call = 1; faultHit; ++call) {
        MailboxDir dir;
        QVERIFY(dir.write(baseMailbox));
        const QString copyPath = dir.filePath(u"copy"_s);
        FaultIo io;
        io.refuseUnnamedFiles(true);
        MBox mbox;
        Morvane::setFileIo(mbox, &io);
        QVERIFY(mbox.load(dir.path()));
        QVERIFY(mbox.appendMessage(makeMessage(newMessage1)).isValid());
        QVERIFY(mbox.appendMessage(makeMessage(newMessage2)).isValid());
        io.setFault(call, FaultIo::Fault::Fail);
        const int before = io.calls();
        LogCapture log;
        const bool saved = mbox.save(copyPath);
        faultHit = io.calls() - before >= call;
        const QString where = u" (fault at call %1)"_s.arg(call);
        QStringList names =
            QDir(dir.dirPath()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        names.removeAll(u"inbox"_s);
        if (saved) {
            QVERIFY2(readFile(copyPath) == after, qPrintable(u"a reported copy differs"_s + where));
            names.removeAll(u"copy"_s);
        }
        if (saved && !names.isEmpty()) {
            QVERIFY2(log.joined().contains(u"could not be removed"_s),
                     qPrintable(u"a second name stayed without a word: "_s + log.joined() + where));
            ++warned;
        } else {
            QVERIFY2(names.isEmpty(), qPrintable(u"left behind: "_s + names.join(u", "_s) + where));
        }
    }
    QCOMPARE(warned, 1);
}

QTEST_GUILESS_MAIN(TestDurability)
#include "tst_durability.moc"
