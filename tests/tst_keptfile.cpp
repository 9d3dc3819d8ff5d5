// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

// The mailbox's file kept open between locks: a read under its own lock
// drops the record lock but keeps the descriptor, and the next lock must
// still find the file its name leads to. Another program changes the file
// between two reads (a real second process); the kept mailbox must then
// answer as a mailbox that opens the file afresh does.

#include <morvane/mbox.h>

#include "locktable.h"
#include "testhooks.h"
#include "testutil.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace TestUtil;
using Morvane::MBox;
using Morvane::MBoxEntry;

namespace {

const QByteArray message1 = "Subject: one\n\nbody one\n";
const QByteArray message2 = "Subject: two\n\nbody two, a little longer\n";
const QByteArray message3 = "Subject: three\n\nbody three\n";
const QByteArray threeMessages =
    separator1 + message1 + '\n' + separator2 + message2 + '\n' + separator3 + message3 + '\n';
// Other mail of other sizes, for the rewrites.
const QByteArray otherMessages = separator3 + "Subject: new\n\nsomething else entirely\n\n" +
                                 separator1 + "Subject: newer\n\nand more of it\n";

// The changes another program makes, in python3: argv[1] is the mailbox,
// argv[2] the new content (as text) where one is used.
const char renameOver[] = "import os, sys\n"
                          "tmp = sys.argv[1] + '.new'\n"
                          "open(tmp, 'wb').write(sys.argv[2].encode())\n"
                          "os.rename(tmp, sys.argv[1])\n";
const char truncateFile[] = "import os, sys\n"
                            "os.truncate(sys.argv[1], int(sys.argv[2]))\n";
const char rewriteInPlace[] = "import sys\n"
                              "f = open(sys.argv[1], 'r+b')\n"
                              "f.write(sys.argv[2].encode())\n"
                              "f.truncate()\n"
                              "f.close()\n";
const char removeAndCreate[] = "import os, sys\n"
                               "os.unlink(sys.argv[1])\n"
                               "open(sys.argv[1], 'wb').write(sys.argv[2].encode())\n";

// Python holding or trying fcntl.lockf() on the file, as in the rival
// tests: "try" prints "locked" or "refused" and exits.
const char lockRival[] = "import fcntl, sys\n"
                         "f = open(sys.argv[1], 'r+b')\n"
                         "try:\n"
                         "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                         "except OSError:\n"
                         "    print('refused')\n"
                         "    sys.exit(0)\n"
                         "print('locked')\n";

// Runs a python3 script with `arguments`; its standard output, trimmed, or
// "failed".
QByteArray runPython(const char *script, const QStringList &arguments)
{
    QProcess process;
    process.start(python3(), QStringList{u"-c"_s, QString::fromLatin1(script)} + arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return "timed out";
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return "failed: " + process.readAllStandardError();
    return process.readAllStandardOutput().trimmed();
}

// One read's answer: the bytes and the error, for comparing two mailboxes.
QString answer(MBox &mbox, const MBoxEntry &entry, bool headers)
{
    const QByteArray bytes = headers ? mbox.readMessageHeaders(entry) : mbox.readRawMessage(entry);
    return u"%1 [error %2]"_s.arg(show(bytes)).arg(int(mbox.error()));
}

} // namespace

class TestKeptFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void changedBetweenReads_data();
    void changedBetweenReads();
    void recordLockFreeBetweenReads();
    void lockHeldAcrossSecondDescriptors();
    void descriptorKeptUntilRebound();
    void writtenFileIsClosed();
    void lockFileMadePerRead();
};

void TestKeptFile::initTestCase()
{
    enableDebugLog();
    if (python3().isEmpty())
        QSKIP("python3 is not installed; the other program of these tests is a python3 script");
    QVERIFY2(QDir(u"/proc/self/fd"_s).exists(), "the open-file checks need /proc/self/fd");
}

void TestKeptFile::changedBetweenReads_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<MBox::LockType>("type");

    const QString other = QString::fromLatin1(otherMessages);
    const QString firstOnly = QString::number(separator1.size() + message1.size() + 1);
    for (const auto &[name, type] :
         {std::pair{"kernel", MBox::KernelLock}, std::pair{"native", MBox::NativeLockFile},
          std::pair{"no-lock", MBox::NoLock}}) {
        QTest::addRow("renamed-over-%s", name) << QByteArray(renameOver) << other << type;
        QTest::addRow("removed-and-created-%s", name)
            << QByteArray(removeAndCreate) << other << type;
        QTest::addRow("truncated-%s", name) << QByteArray(truncateFile) << firstOnly << type;
        QTest::addRow("rewritten-in-place-%s", name) << QByteArray(rewriteInPlace) << other << type;
    }
}

// After the change every read of the old index is what a mailbox with the
// same index gives that opens the file afresh (one whose unlock() closed
// it), and refresh() then brings both to the index a new load() builds.
void TestKeptFile::changedBetweenReads()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, argument);
    QFETCH(MBox::LockType, type);

    const MailboxDir dir;
    const QString &path = dir.path();
    QVERIFY(dir.write(threeMessages));

    MBox kept;
    MBox reopened;
    for (MBox *mbox : {&kept, &reopened}) {
        QVERIFY(mbox->setLockType(type));
        QVERIFY(mbox->load(path));
        QCOMPARE(mbox->readRawMessage(mbox->entries().at(1)), message2);
        QVERIFY2(!mbox->locked(), "the read kept the lock");
    }
    QVERIFY2(isOpenInProcess(path), "the reads did not keep the file open");
    // An unlock() of an unlocked mailbox lets go of the kept file.
    QVERIFY(reopened.unlock());
    const QList<MBoxEntry> entries = kept.entries();
    QCOMPARE(summary(reopened.entries()), summary(entries));

    const QByteArray said = runPython(script.constData(), {path, argument});
    QVERIFY2(said.isEmpty(), said.constData());

    for (const MBoxEntry &entry : entries) {
        for (const bool headers : {false, true}) {
            const QString expected = answer(reopened, entry, headers);
            QCOMPARE(answer(kept, entry, headers), expected);
        }
    }
    MBox fresh;
    QVERIFY(fresh.setLockType(type));
    QVERIFY(fresh.load(path));
    for (MBox *mbox : {&kept, &reopened}) {
        QVERIFY(mbox->refresh() != MBox::RefreshResult::Failed);
        QCOMPARE(summary(mbox->entries()), summary(fresh.entries()));
        for (const MBoxEntry &entry : fresh.entries())
            QCOMPARE(mbox->readRawMessage(entry), fresh.readRawMessage(entry));
    }
}

// The kept descriptor holds no lock: another process takes the record lock
// between two of our reads, and is kept out while we hold ours.
void TestKeptFile::recordLockFreeBetweenReads()
{
    const MailboxDir dir;
    const QString &path = dir.path();
    QVERIFY(dir.write(threeMessages));

    MBox mbox;
    QVERIFY(mbox.load(path));
    const QList<MBoxEntry> entries = mbox.entries();
    QCOMPARE(mbox.readRawMessage(entries.at(0)), message1);
    QVERIFY2(isOpenInProcess(path), "the read did not keep the file open");
    QCOMPARE(runPython(lockRival, {path}), QByteArray("locked"));
    QCOMPARE(mbox.readRawMessage(entries.at(2)), message3);
    QCOMPARE(runPython(lockRival, {path}), QByteArray("locked"));

    QVERIFY(mbox.lock());
    QCOMPARE(runPython(lockRival, {path}), QByteArray("refused"));
    QVERIFY(mbox.unlock());
    QCOMPARE(runPython(lockRival, {path}), QByteArray("locked"));
}

// What opens and closes a descriptor of its own on the mailbox file while
// the lock is held: the record lock stays ours through all of it.
void TestKeptFile::lockHeldAcrossSecondDescriptors()
{
    const MailboxDir dir;
    const QString &path = dir.path();
    QVERIFY(dir.write(threeMessages));

    MBox mbox;
    QVERIFY(mbox.load(path));
    QVERIFY(mbox.lock());
    // A copy reads the mailbox through a descriptor of its own.
    QVERIFY(mbox.save(dir.filePath(u"copy"_s)));
    QCOMPARE(readFile(dir.filePath(u"copy"_s)), threeMessages);
    QCOMPARE(runPython(lockRival, {path}), QByteArray("refused"));
    // So does the look for an interrupted purge.
    QVERIFY(MBox::interruptedPurgeJournal(path).isEmpty());
    QCOMPARE(runPython(lockRival, {path}), QByteArray("refused"));
    // And an append looks at the file's end.
    QVERIFY(mbox.appendMessage(makeMessage(message1)).isValid());
    QCOMPARE(runPython(lockRival, {path}), QByteArray("refused"));
    // A second mailbox of this process on the file is refused, and gives up
    // its own descriptor.
    {
        MBox second;
        Morvane::LockTimings quick;
        quick.kernelLockTries = 1;
        Morvane::setLockTimings(second, quick);
        QVERIFY(!second.load(path));
    }
    QCOMPARE(runPython(lockRival, {path}), QByteArray("refused"));
    QVERIFY(mbox.locked());
    QVERIFY(mbox.unlock());
    QCOMPARE(runPython(lockRival, {path}), QByteArray("locked"));
}

// The descriptor lives from the first lock until the mailbox is bound to
// another file, destroyed, or told to let go by an unlock() while unlocked.
void TestKeptFile::descriptorKeptUntilRebound()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString first = dir.filePath(u"first"_s);
    const QString second = dir.filePath(u"second"_s);
    QVERIFY(writeFile(first, threeMessages));
    QVERIFY(writeFile(second, otherMessages));
    {
        MBox mbox;
        QVERIFY(mbox.load(first));
        QVERIFY2(isOpenInProcess(first), "load() did not keep the file open");
        QVERIFY(mbox.unlock());
        QVERIFY2(!isOpenInProcess(first), "an unlock() of an unlocked mailbox kept the file");
        QCOMPARE(mbox.readRawMessage(mbox.entries().at(0)), message1);
        QVERIFY2(isOpenInProcess(first), "a read did not keep the file open");
        QVERIFY(mbox.load(second));
        QVERIFY2(!isOpenInProcess(first), "loading another file kept the first one open");
        QVERIFY2(isOpenInProcess(second), "load() did not keep the file open");
    }
    QVERIFY2(!isOpenInProcess(second), "the destroyed mailbox left its file open");
}

// A file written under the lock is closed at the release, so that a write
// error the file system reports only then is the release's.
void TestKeptFile::writtenFileIsClosed()
{
    const MailboxDir dir;
    const QString &path = dir.path();
    QVERIFY(dir.write(threeMessages));

    MBox mbox;
    QVERIFY(mbox.load(path));
    QVERIFY(mbox.appendMessage(makeMessage(message2)).isValid());
    QVERIFY(mbox.save());
    QVERIFY2(!isOpenInProcess(path), "a save kept the file it wrote open");
    QCOMPARE(mbox.readRawMessage(mbox.entries().constLast()), message2);
    QVERIFY2(isOpenInProcess(path), "a read did not keep the file open");
    QVERIFY(mbox.purge({mbox.entries().constFirst()}));
    QVERIFY2(!isOpenInProcess(path), "a purge kept the file it wrote open");
}

// Only the mailbox's descriptor is kept: a lock file is made and removed
// for every read.
void TestKeptFile::lockFileMadePerRead()
{
    const MailboxDir dir;
    const QString &path = dir.path();
    const QString lockFile = path + u".lock"_s;
    QVERIFY(dir.write(threeMessages));

    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::NativeLockFile));
    QVERIFY(mbox.load(path));
    const QList<MBoxEntry> entries = mbox.entries();
    QCOMPARE(mbox.readRawMessage(entries.at(0)), message1);
    QVERIFY2(!QFile::exists(lockFile), "the read left its lock file");
    // Another program's lock file keeps the next read out.
    QVERIFY(writeFile(lockFile, QByteArray()));
    Morvane::LockTimings quick;
    quick.kernelLockTries = 1;
    Morvane::setLockTimings(mbox, quick);
    QVERIFY2(mbox.readRawMessage(entries.at(1)).isEmpty(), "a read passed another's lock file");
    QCOMPARE(mbox.error(), MBox::LockBusyError);
    QVERIFY(QFile::remove(lockFile));
    mbox.setReadOnly(false);
    QCOMPARE(mbox.readRawMessage(entries.at(1)), message2);
    QVERIFY2(!QFile::exists(lockFile), "the read left its lock file");
}

QTEST_GUILESS_MAIN(TestKeptFile)

#include "tst_keptfile.moc"
