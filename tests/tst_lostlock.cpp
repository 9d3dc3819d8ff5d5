// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A mailbox whose lock file vanished while it held the lock: unlock() fails,
// the mailbox stays locked with its file closed, and until the lock is back
// every call that needs the file fails with one message naming the lock
// file, instead of reading a closed file. The real lockfile program takes
// the lock; the test removes the lock file behind the mailbox's back.

#include <morvane/mbox.h>

#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

using namespace Qt::StringLiterals;
using Morvane::MBox;
using Morvane::MBoxEntry;
using namespace TestUtil;

namespace {

const QByteArray twoMessages =
    separator1 + "Subject: one\n\nbody one\n\n" + separator2 + "Subject: two\n\nbody two\n";

enum class Call {
    Lock,
    Load,
    ReadRaw,
    ReadMessage,
    ReadHeaders,
    SaveInPlace,
    Purge,
    Refresh,
    SetLockType,
    Unlock,
};

} // namespace

Q_DECLARE_METATYPE(Call)

class TestLostLock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        enableDebugLog();
        if (QStandardPaths::findExecutable(u"lockfile"_s).isEmpty())
            QSKIP("lockfile is not installed (Debian package procmail)");
    }

    void callsFail_data();
    void callsFail();
    void untouchedCallsWork();
    void lockWithoutOpenFileFails();
};

void TestLostLock::callsFail_data()
{
    QTest::addColumn<Call>("call");
    // The message the call writes; "{lost}" stands for the lost-lock one.
    QTest::addColumn<QString>("message");

    const QString lost = u"{lost}"_s;
    QTest::newRow("lock") << Call::Lock << lost;
    QTest::newRow("load") << Call::Load << lost;
    QTest::newRow("readRawMessage") << Call::ReadRaw << lost;
    QTest::newRow("readMessage") << Call::ReadMessage << lost;
    QTest::newRow("readMessageHeaders") << Call::ReadHeaders << lost;
    QTest::newRow("save-in-place") << Call::SaveInPlace << lost;
    QTest::newRow("purge") << Call::Purge << lost;
    QTest::newRow("refresh") << Call::Refresh << lost;
    QTest::newRow("setLockType") << Call::SetLockType << u"File is currently locked."_s;
    QTest::newRow("unlock-retries-the-release")
        << Call::Unlock
        << u"Lock file {lockfile} is no longer ours: found no lock file: it was removed; left in place"_s;
}

void TestLostLock::callsFail()
{
    QFETCH(Call, call);
    QFETCH(QString, message);

    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;
    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::LockfileTool));
    QVERIFY(mbox.load(dir.path()));
    const QList<MBoxEntry> entries = mbox.entries();
    QCOMPARE(entries.size(), 2);
    const MBoxEntry pending = mbox.appendMessage(makeMessage("Subject: pending\n\nnew\n"));
    QVERIFY(mbox.lock());
    QVERIFY(QFile::remove(lockFile));
    {
        LogCapture log;
        QVERIFY2(!mbox.unlock(), "unlock() succeeded without its lock file");
        QVERIFY(mbox.locked());
    }

    message.replace(u"{lost}"_s,
                    u"Lock file \""_s + lockFile + u"\" of mbox file \""_s + dir.path() +
                        u"\" is lost: the file stays closed until unlock() succeeds"_s);
    message.replace(u"{lockfile}"_s, lockFile);
    LogCapture log;
    bool failed = false;
    switch (call) {
    case Call::Lock:
        failed = !mbox.lock();
        break;
    case Call::Load:
        failed = !mbox.load(dir.path());
        break;
    case Call::ReadRaw:
        failed = mbox.readRawMessage(entries.at(1)).isEmpty();
        break;
    case Call::ReadMessage:
        failed = !mbox.readMessage(entries.at(1));
        break;
    case Call::ReadHeaders:
        failed = mbox.readMessageHeaders(entries.at(1)).isEmpty();
        break;
    case Call::SaveInPlace:
        failed = !mbox.save();
        break;
    case Call::Purge:
        failed = !mbox.purge({entries.at(0)});
        break;
    case Call::Refresh:
        failed = mbox.refresh() == MBox::RefreshResult::Failed;
        break;
    case Call::SetLockType:
        failed = !mbox.setLockType(MBox::NoLock);
        break;
    case Call::Unlock:
        failed = !mbox.unlock();
        break;
    }
    QVERIFY2(failed, "the call succeeded while the lock was lost");
    QVERIFY2(log.take() == QStringList{message}, qPrintable(u"debug messages: "_s + log.joined()));
    QVERIFY2(mbox.locked(), "the call gave up the lock");
    QVERIFY2(!QFile::exists(lockFile), "a lock file was made while the lock was held");
    QCOMPARE(readFile(dir.path()), twoMessages);
    QCOMPARE(mbox.entries(), entries + QList<MBoxEntry>{pending});

    // A lock file made in its place is another program's: unlock() leaves
    // it alone. The way out is a new mailbox once that program is done.
    QVERIFY(writeFile(lockFile, QByteArray()));
    QVERIFY2(!mbox.unlock(), "unlock() took another program's lock file for its own");
    QVERIFY(QFile::exists(lockFile));
    QVERIFY(QFile::remove(lockFile));
    (void)log.take();
    MBox next;
    QVERIFY(next.setLockType(MBox::LockfileTool));
    QVERIFY(next.load(dir.path()));
    QCOMPARE(next.readRawMessage(next.entries().at(1)), QByteArray("Subject: two\n\nbody two"));
    QVERIFY(!QFile::exists(lockFile));
}

// The calls that need neither the file nor the lock keep working.
void TestLostLock::untouchedCallsWork()
{
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;
    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::LockfileTool));
    QVERIFY(mbox.load(dir.path()));
    QVERIFY(mbox.lock());
    QVERIFY(QFile::remove(lockFile));
    QVERIFY(!mbox.unlock());

    LogCapture log;
    QCOMPARE(mbox.entries().size(), 2);
    QVERIFY(mbox.appendMessage(makeMessage("Subject: pending\n\nnew\n")).isValid());
    // A copy never takes the lock.
    const QString copy = dir.filePath(u"copy"_s);
    QVERIFY2(mbox.save(copy), qPrintable(log.joined()));
    QVERIFY(readFile(copy).startsWith(twoMessages));
    QVERIFY2(log.take().isEmpty(), qPrintable(log.joined()));
    QVERIFY(mbox.locked());
}

// A lock taken whose file then cannot be opened is released again; when
// that release fails too, lock() must not report the lock as usable. The
// fake lockfile reports success without making a lock file, so that the
// release has nothing to remove.
void TestLostLock::lockWithoutOpenFileFails()
{
    MailboxDir dir;
    const QString bin = dir.filePath(u"bin"_s);
    QVERIFY(QDir().mkpath(bin));
    QVERIFY(writeFile(bin + u"/lockfile"_s, "#!/bin/sh\nexit 0\n"));
    QVERIFY(QFile::setPermissions(bin + u"/lockfile"_s,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin));
    const auto restore = qScopeGuard([&] { qputenv("PATH", savedPath); });

    // A directory cannot be opened as a mailbox.
    QVERIFY(QDir().mkdir(dir.path()));
    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::LockfileTool));
    LogCapture log;
    QVERIFY(!mbox.load(dir.path()));
    (void)log.take();
    QVERIFY2(!mbox.lock(), "lock() reported success with the file closed");
    QVERIFY(mbox.locked());
    QVERIFY2(log.take().size() == 1, qPrintable(log.joined()));
    QVERIFY2(mbox.readRawMessage(MBoxEntry(0)).isEmpty(), "a read of no open file succeeded");
    QVERIFY2(log.take().size() == 1, qPrintable(log.joined()));
}

QTEST_GUILESS_MAIN(TestLostLock)
#include "tst_lostlock.moc"
