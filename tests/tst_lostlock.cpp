// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A mailbox whose lock file another program took away while it held the
// lock: the next call that needs the lock fails, once with a warning naming
// the lock file (LockLostError); unlock() gives up what is left of the lock
// (the kernel lock, the freshness worker, the state) and returns false once;
// afterwards the mailbox is unlocked and lock(), load() and purge() work
// again. The other program's lock file is never removed or touched. The
// real lockfile and mutt_dotlock take the program locks; the test replaces
// the lock file behind the mailbox's back.

#include <morvane/mbox.h>

#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using Morvane::MBox;
using Morvane::MBoxEntry;
using namespace TestUtil;

namespace {

const QByteArray firstMessage = separator1 + "Subject: one\n\nbody one\n";
const QByteArray secondMessage = separator2 + "Subject: two\n\nbody two\n";
const QByteArray twoMessages = firstMessage + '\n' + secondMessage;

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

// The program a lock type needs, empty for none.
QString programOf(MBox::LockType type)
{
    switch (type) {
    case MBox::LockfileTool:
        return u"lockfile"_s;
    case MBox::DotlockTool:
    case MBox::DotlockToolPrivileged:
        return u"mutt_dotlock"_s;
    default:
        return QString();
    }
}

struct FileStamp
{
    ino_t inode = 0;
    qint64 modified = 0;
    QByteArray content;
    bool operator==(const FileStamp &) const = default;
};

FileStamp stamp(const QString &path)
{
    FileStamp result;
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        result.inode = st.st_ino;
        result.modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    result.content = readFile(path);
    return result;
}

} // namespace

Q_DECLARE_METATYPE(Call)

class TestLostLock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { enableDebugLog(); }

    void lostLockRecovers_data();
    void lostLockRecovers();
    void untouchedCallsWork();
    void windowDoesNotHideLoss_data();
    void windowDoesNotHideLoss();
    void lockWithoutOpenFileIsGivenUp();
};

void TestLostLock::lostLockRecovers_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::addColumn<Call>("call");
    // Whether the call gives up the lock itself; the others leave the lost
    // lock to unlock().
    QTest::addColumn<bool>("releases");
    // Whether the call itself fails with LockLostError.
    QTest::addColumn<bool>("reports");

    const struct
    {
        const char *name;
        Call call;
        bool releases;
        bool reports;
    } calls[] = {
        {"lock", Call::Lock, false, true},
        {"load", Call::Load, false, true},
        {"readRawMessage", Call::ReadRaw, false, true},
        {"readMessage", Call::ReadMessage, false, true},
        {"readMessageHeaders", Call::ReadHeaders, false, true},
        {"save-in-place", Call::SaveInPlace, false, true},
        {"purge", Call::Purge, false, true},
        {"refresh", Call::Refresh, false, true},
        // Refused for being locked; unlock() finds the loss.
        {"setLockType", Call::SetLockType, false, false},
        {"unlock", Call::Unlock, true, true},
    };
    const struct
    {
        const char *name;
        MBox::LockType type;
    } kinds[] = {
        {"native", MBox::NativeLockFile},
        {"lockfile", MBox::LockfileTool},
        {"dotlock", MBox::DotlockTool},
        {"dotlock-privileged", MBox::DotlockToolPrivileged},
    };
    for (const auto &kind : kinds) {
        for (const auto &call : calls) {
            QTest::addRow("%s-%s", kind.name, call.name)
                << kind.type << call.call << call.releases << call.reports;
        }
    }
}

void TestLostLock::lostLockRecovers()
{
    QFETCH(MBox::LockType, type);
    QFETCH(Call, call);
    QFETCH(bool, releases);
    QFETCH(bool, reports);
    const QString program = programOf(type);
    if (!program.isEmpty() && QStandardPaths::findExecutable(program).isEmpty())
        QSKIP(qPrintable(program + u" is not installed (Debian package procmail or mutt)"_s));

    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;
    MBox mbox;
    QVERIFY(mbox.setLockType(type));
    QVERIFY(mbox.load(dir.path()));
    const QList<MBoxEntry> entries = mbox.entries();
    QCOMPARE(entries.size(), 2);
    const MBoxEntry pending = mbox.appendMessage(makeMessage("Subject: pending\n\nnew\n"));
    QVERIFY(mbox.lock());

    // What a program does that takes our lock file for stale.
    QVERIFY(QFile::remove(lockFile));
    QVERIFY(writeFile(lockFile, "another program's lock\n"));
    const FileStamp foreign = stamp(lockFile);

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
    if (reports)
        QCOMPARE(mbox.error(), MBox::LockLostError);
    QCOMPARE(mbox.locked(), !releases);
    if (!releases)
        QVERIFY2(!mbox.unlock(), "unlock() of a lost lock reported success");
    QVERIFY2(!mbox.locked(), "unlock() did not give up the lost lock");
    QCOMPARE(mbox.error(), MBox::LockLostError);
    const QString lostText = mbox.errorString();
    QVERIFY2(mbox.unlock(), "unlock() failed more than once for one lost lock");

    const QStringList said = log.take().filter(u"was taken away"_s);
    QVERIFY2(said.size() == 1,
             qPrintable(u"the loss was said %1 times: "_s.arg(said.size()) + said.join(u" | "_s)));
    QVERIFY2(said.first().contains(lockFile) && said.first().contains(dir.path()),
             qPrintable(said.first()));
    QCOMPARE(lostText, said.first());
    QVERIFY2(stamp(lockFile) == foreign, "the other program's lock file was removed or touched");
    QCOMPARE(readFile(dir.path()), twoMessages);
    QCOMPARE(mbox.entries(), entries + QList<MBoxEntry>{pending});

    // Once the other program is done, the same mailbox locks again.
    QVERIFY(QFile::remove(lockFile));
    QVERIFY2(mbox.lock(), qPrintable(u"lock() after the loss: "_s + mbox.errorString()));
    QVERIFY(QFileInfo::exists(lockFile));
    QVERIFY(mbox.unlock());
    QVERIFY2(mbox.load(dir.path()), qPrintable(u"load() after the loss: "_s + mbox.errorString()));
    QVERIFY2(mbox.purge({mbox.entries().at(0)}),
             qPrintable(u"purge() after the loss: "_s + mbox.errorString()));
    QCOMPARE(readFile(dir.path()), secondMessage);
    QVERIFY2(!QFileInfo::exists(lockFile), "the new lock was not released");
}

// The calls that need neither the file nor the lock keep working while the
// loss is not yet found.
void TestLostLock::untouchedCallsWork()
{
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;
    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::NativeLockFile));
    QVERIFY(mbox.load(dir.path()));
    QVERIFY(mbox.lock());
    QVERIFY(QFile::remove(lockFile));

    LogCapture log;
    QCOMPARE(mbox.entries().size(), 2);
    QVERIFY(mbox.appendMessage(makeMessage("Subject: pending\n\nnew\n")).isValid());
    // A copy never takes the lock.
    const QString copy = dir.filePath(u"copy"_s);
    QVERIFY2(mbox.save(copy), qPrintable(log.joined()));
    QVERIFY(readFile(copy).startsWith(twoMessages));
    QVERIFY2(log.take().isEmpty(), qPrintable(log.joined()));
    QVERIFY(mbox.locked());
    QVERIFY(!mbox.unlock());
    QVERIFY(!mbox.locked());
}

void TestLostLock::windowDoesNotHideLoss_data()
{
    QTest::addColumn<bool>("headers");
    // Whether the reads after the loss go on in file order (the window
    // refills) or jump to the last message (a read of just that message).
    QTest::addColumn<bool>("inOrder");
    QTest::newRow("raw-jump-past-window") << false << false;
    QTest::newRow("raw-in-order-to-refill") << false << true;
    QTest::newRow("headers-jump-past-window") << true << false;
    QTest::newRow("headers-in-order-to-refill") << true << true;
}

// Reads under a held lock ask the lock file only when they go to the file.
// Bytes read into the window under the lock before it was taken away are
// still served; the first read that has to go to the file after the loss
// fails with LockLostError, and every read after it.
void TestLostLock::windowDoesNotHideLoss()
{
    QFETCH(bool, headers);
    QFETCH(bool, inOrder);

    // About 700 KiB of small messages: more than one read window (256 KiB).
    QByteArray content;
    QList<QByteArray> bodies;
    QList<QByteArray> headerBlocks;
    for (int i = 0; i < 3000; ++i) {
        const QByteArray header = "Subject: message " + QByteArray::number(i) + "\n";
        const QByteArray body = "\n" + QByteArray(200, char('a' + i % 26)) + "\n";
        if (i > 0)
            content += '\n';
        const QByteArray &separator = i % 2 ? separator2 : separator1;
        content += separator + header + body;
        headerBlocks.append(separator + header);
        bodies.append(header + body);
    }
    MailboxDir dir;
    QVERIFY(dir.write(content));
    const QString lockFile = dir.path() + u".lock"_s;
    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::NativeLockFile));
    QVERIFY(mbox.load(dir.path()));
    const QList<MBoxEntry> entries = mbox.entries();
    QCOMPARE(entries.size(), bodies.size());
    const auto read = [&](qsizetype i) {
        return headers ? mbox.readMessageHeaders(entries.at(i))
                       : mbox.readRawMessage(entries.at(i));
    };
    const auto expected = [&](qsizetype i) { return headers ? headerBlocks.at(i) : bodies.at(i); };

    QVERIFY(mbox.lock());
    // The first read reads just its message; the second continues it and
    // fills the window from its offset on.
    QCOMPARE(read(0), expected(0));
    QCOMPARE(read(1), expected(1));
    const quint64 windowStart = entries.at(1).messageOffset();

    QVERIFY(QFile::remove(lockFile));
    QVERIFY(writeFile(lockFile, "another program's lock\n"));
    const FileStamp foreign = stamp(lockFile);

    LogCapture log;
    // Read from the window, filled while the lock was ours: the bytes as
    // they were, not a failure.
    QCOMPARE(read(2), expected(2));
    QCOMPARE(mbox.error(), MBox::NoError);

    qsizetype firstFailed = -1;
    if (inOrder) {
        for (qsizetype i = 3; i < entries.size(); ++i) {
            const QByteArray got = read(i);
            const quint64 end = entries.at(i).messageOffset() + entries.at(i).separatorSize() +
                                entries.at(i).messageSize();
            if (firstFailed < 0 && !got.isEmpty()) {
                QCOMPARE(got, expected(i));
                QVERIFY2(entries.at(i).messageOffset() < windowStart + 256 * 1024,
                         "a read beyond the window succeeded after the loss");
                continue;
            }
            QVERIFY2(got.isEmpty(), "a read succeeded after one had found the loss");
            QCOMPARE(mbox.error(), MBox::LockLostError);
            if (firstFailed < 0) {
                firstFailed = i;
                // Every message well inside the window was read.
                QVERIFY2(end > windowStart + 192 * 1024,
                         qPrintable(u"read %1 failed inside the window"_s.arg(i)));
            }
        }
    } else {
        firstFailed = entries.size() - 1;
        QVERIFY2(read(firstFailed).isEmpty(), "a read beyond the window succeeded after the loss");
        QCOMPARE(mbox.error(), MBox::LockLostError);
    }
    QVERIFY2(firstFailed > 2, "no read found the loss");
    // Once lost, also the bytes in the window are refused.
    QVERIFY2(read(2).isEmpty(), "a read from the window succeeded once the loss was known");
    QCOMPARE(mbox.error(), MBox::LockLostError);

    QVERIFY(!mbox.unlock());
    QCOMPARE(mbox.error(), MBox::LockLostError);
    QVERIFY(!mbox.locked());
    const QStringList said = log.take().filter(u"was taken away"_s);
    QVERIFY2(said.size() == 1, qPrintable(said.join(u" | "_s)));
    QVERIFY2(stamp(lockFile) == foreign, "the other program's lock file was removed or touched");
    QCOMPARE(readFile(dir.path()), content);
}

// A lock taken whose file then cannot be opened is given up again, also
// when the lock file it should consist of is missing: nothing stays held.
// The fake lockfile reports success without making a lock file.
void TestLostLock::lockWithoutOpenFileIsGivenUp()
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
    QVERIFY2(!mbox.locked(), "a lock without its file stayed held");
    QVERIFY2(!mbox.lock(), "lock() reported success with the file closed");
    QVERIFY(!mbox.locked());
    QVERIFY2(mbox.readRawMessage(MBoxEntry(0)).isEmpty(), "a read of no open file succeeded");
    QVERIFY(mbox.unlock());
}

QTEST_GUILESS_MAIN(TestLostLock)
#include "tst_lostlock.moc"
