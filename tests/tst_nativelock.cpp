// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The lock file the library makes itself (NativeLockFile): how it is made
// (a unique file linked to the lock name, mode 0600, no name left behind),
// that it never follows a symbolic link, when it breaks a lock file left
// behind, what it does where the directory may not be written or the file
// system has no record locks, and two mailboxes of one process on one file.

#include <morvane/mbox.h>

#include "faultio.h"
#include "locktable.h"
#include "testhooks.h"
#include "testutil.h"
#include "toolrun.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <cerrno>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using Morvane::MBox;
using namespace TestUtil;

namespace {

const QByteArray twoMessages =
    separator1 + "Subject: one\n\nbody one\n\n" + separator2 + "Subject: two\n\nbody two\n";

// Fast timings where a test waits for a lock to be refused.
Morvane::LockTimings quickLock()
{
    Morvane::LockTimings timings;
    timings.kernelLockTries = 3;
    timings.kernelLockPause = 50;
    return timings;
}

// The names in `dir` besides `keep`.
QStringList strayNames(const QString &dir, const QStringList &keep)
{
    QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : keep)
        names.removeAll(name);
    return names;
}

bool setAge(const QString &path, int seconds)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(QDateTime::currentDateTime().addSecs(-seconds),
                            QFileDevice::FileModificationTime);
}

// A Python process holding an fcntl lock on a file while it lives.
class KernelHolder
{
public:
    bool start(const QString &path)
    {
        m_process.start(python3(), {u"-c"_s,
                                    u"import fcntl, sys\n"
                                    "f = open(sys.argv[1], 'r+b')\n"
                                    "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                    "print('locked', flush=True)\n"
                                    "sys.stdin.read()\n"_s,
                                    path});
        return m_process.waitForReadyRead(10000) && m_process.readLine().trimmed() == "locked";
    }
    ~KernelHolder()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

private:
    QProcess m_process;
};

// A fake mutt_dotlock that notes its arguments in CALLS beside it and makes
// or removes FILE.lock for the last one, as the real one does.
struct FakeDotlock
{
    QTemporaryDir bin;
    QByteArray savedPath = qgetenv("PATH");

    bool install(bool present)
    {
        if (!bin.isValid())
            return false;
        qputenv("PATH", QFile::encodeName(bin.path()));
        if (!present)
            return true;
        const QString script = bin.filePath(u"mutt_dotlock"_s);
        return writeFile(script, "#!/bin/sh\necho \"$*\" >> \"${0%/*}/CALLS\"\n"
                                 "for last; do :; done\n"
                                 "if [ \"$1\" = -u ]; then /bin/rm -f \"$last.lock\"; "
                                 "else : > \"$last.lock\"; fi\n") &&
               QFile::setPermissions(script,
                                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QStringList calls() const
    {
        return QString::fromUtf8(readFile(bin.filePath(u"CALLS"_s)))
            .split(u'\n', Qt::SkipEmptyParts);
    }
    ~FakeDotlock() { qputenv("PATH", savedPath); }
};

} // namespace

class TestNativeLock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { enableDebugLog(); }

    void makesItsLockFile_data();
    void makesItsLockFile();
    void neverFollowsSymlink_data();
    void neverFollowsSymlink();
    void staleLockFile_data();
    void staleLockFile();
    void waitsForLockFile();
    void unwritableDirectory_data();
    void unwritableDirectory();
    void heldLockFileInUnwritableDirectory();
    void replacedWhileWaiting();
    void noRecordLocks_data();
    void noRecordLocks();
    void twoMailboxesInOneProcess_data();
    void twoMailboxesInOneProcess();
    void defaults();
};

void TestNativeLock::makesItsLockFile_data()
{
    QTest::addColumn<QString>("lockFile"); // empty: FILE.lock
    QTest::newRow("beside-mailbox") << QString();
    QTest::newRow("chosen-lock-file") << u"locks/inbox.lck"_s;
}

void TestNativeLock::makesItsLockFile()
{
    QFETCH(QString, lockFile);
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString base = QFileInfo(dir.path()).path();
    if (!lockFile.isEmpty()) {
        lockFile = base + u'/' + lockFile;
        QVERIFY(QDir().mkpath(QFileInfo(lockFile).path()));
    }
    const QString expected = lockFile.isEmpty() ? dir.path() + u".lock"_s : lockFile;
    const QStringList before = strayNames(QFileInfo(expected).path(), {});

    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::NativeLockFile));
    mbox.setLockFile(lockFile);
    QVERIFY(mbox.load(dir.path()));
    QVERIFY2(!QFileInfo::exists(expected), "load() left its lock file behind");
    QVERIFY2(mbox.lock(), qPrintable(mbox.errorString()));

    struct stat st = {};
    QCOMPARE(::lstat(QFile::encodeName(expected).constData(), &st), 0);
    QVERIFY2(S_ISREG(st.st_mode), "the lock file is no regular file");
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QVERIFY2(st.st_nlink == 1, "the unique name of the lock file was left behind");
    QCOMPARE(strayNames(QFileInfo(expected).path(), before),
             QStringList{QFileInfo(expected).fileName()});

    // The kernel lock goes with it: another mailbox that takes only that
    // one is kept out as well.
    MBox other;
    Morvane::setLockTimings(other, quickLock());
    QVERIFY(other.setLockType(MBox::KernelLock));
    QVERIFY(!other.load(dir.path()));
    QCOMPARE(other.error(), MBox::LockBusyError);

    QVERIFY(mbox.unlock());
    QVERIFY2(!QFileInfo::exists(expected), "unlock() left the lock file behind");
    QCOMPARE(strayNames(QFileInfo(expected).path(), before), QStringList());
}

void TestNativeLock::neverFollowsSymlink_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("dangling-link") << false;
    QTest::newRow("link-to-a-file") << true;
}

// A symbolic link where the lock file goes is neither followed (to create
// or touch its target) nor taken for a lock that can be broken.
void TestNativeLock::neverFollowsSymlink()
{
    QFETCH(bool, targetExists);
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;
    const QString target = dir.filePath(u"target"_s);
    if (targetExists)
        QVERIFY(writeFile(target, "precious\n"));
    QVERIFY(QFile::link(target, lockFile));

    MBox mbox;
    Morvane::setLockTimings(mbox, quickLock());
    QVERIFY(mbox.setLockType(MBox::NativeLockFile));
    QVERIFY2(!mbox.load(dir.path()), "a symbolic link served as lock file");
    QCOMPARE(mbox.error(), MBox::LockBusyError);
    QVERIFY2(mbox.errorString().contains(lockFile) &&
                 mbox.errorString().contains(u"symbolic link"_s),
             qPrintable(mbox.errorString()));
    QVERIFY(QFileInfo(lockFile).isSymLink());
    QCOMPARE(QFileInfo::exists(target), targetExists);
    if (targetExists)
        QCOMPARE(readFile(target), QByteArray("precious\n"));
}

void TestNativeLock::staleLockFile_data()
{
    QTest::addColumn<int>("age");
    QTest::addColumn<bool>("liveHolder");
    QTest::addColumn<bool>("broken");
    QTest::newRow("old-without-holder-is-broken")
        << Morvane::staleLockFileAge + 10 << false << true;
    QTest::newRow("young-without-holder-stays") << Morvane::staleLockFileAge - 30 << false << false;
    QTest::newRow("old-with-live-holder-stays") << Morvane::staleLockFileAge + 10 << true << false;
}

void TestNativeLock::staleLockFile()
{
    QFETCH(int, age);
    QFETCH(bool, liveHolder);
    QFETCH(bool, broken);
    if (liveHolder && python3().isEmpty())
        QSKIP("python3 is not installed");
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;
    QVERIFY(writeFile(lockFile, "left behind\n"));
    QVERIFY(setAge(lockFile, age));
    KernelHolder holder;
    if (liveHolder)
        QVERIFY(holder.start(dir.path()));

    MBox mbox;
    Morvane::setLockTimings(mbox, quickLock());
    QVERIFY(mbox.setLockType(MBox::NativeLockFile));
    LogCapture log;
    QCOMPARE(mbox.load(dir.path(), MBox::KeepLock), broken);
    if (broken) {
        QVERIFY2(log.joined().contains(u"removed stale lock file"_s), qPrintable(log.joined()));
        QVERIFY2(readFile(lockFile).isEmpty(), "the lock file is not ours");
        QVERIFY(mbox.unlock());
        QVERIFY(!QFileInfo::exists(lockFile));
    } else {
        QCOMPARE(mbox.error(), MBox::LockBusyError);
        QVERIFY2(mbox.errorString().contains(lockFile), qPrintable(mbox.errorString()));
        QCOMPARE(readFile(lockFile), QByteArray("left behind\n"));
    }
}

// A lock file of another program is waited for, within the patience, and
// the lock is taken once it is gone.
void TestNativeLock::waitsForLockFile()
{
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;
    QVERIFY(writeFile(lockFile, QByteArray()));
    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::NativeLockFile));
    QProcess other;
    other.start(u"/bin/sh"_s, {u"-c"_s, u"sleep 0.3; rm -f \"$1\""_s, u"sh"_s, lockFile});
    QVERIFY(other.waitForStarted());
    QVERIFY2(mbox.load(dir.path()), qPrintable(mbox.errorString()));
    QVERIFY(other.waitForFinished());
    QCOMPARE(mbox.entries().size(), 2);
    QVERIFY(!QFileInfo::exists(lockFile));
}

void TestNativeLock::unwritableDirectory_data()
{
    QTest::addColumn<bool>("dotlockInstalled");
    QTest::newRow("mutt_dotlock-p-takes-over") << true;
    QTest::newRow("kernel-lock-alone") << false;
}

// A mail spool only its group may write: the privileged helper makes the
// lock file there, or the kernel lock alone must do, with one warning per
// mailbox. A delivery never fails for it.
void TestNativeLock::unwritableDirectory()
{
    QFETCH(bool, dotlockInstalled);
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString spool = QFileInfo(dir.path()).path();
    FakeDotlock fake;
    QVERIFY(fake.install(dotlockInstalled));
    FaultIo io;
    io.refuseCreationUnder(spool, EACCES);

    MBox mbox;
    Morvane::setFileIo(mbox, &io);
    QVERIFY(mbox.setLockType(MBox::NativeLockFile));
    LogCapture log;
    for (int round = 0; round < 2; ++round) {
        QVERIFY2(mbox.load(dir.path()), qPrintable(mbox.errorString()));
        QVERIFY(mbox.appendMessage(makeMessage("Subject: three\n\nbody three\n")).isValid());
        QVERIFY2(mbox.save(), qPrintable(mbox.errorString()));
    }
    QVERIFY(!QFileInfo::exists(dir.path() + u".lock"_s));
    QCOMPARE(strayNames(spool, {QFileInfo(dir.path()).fileName()}), QStringList());
    const QStringList warned = log.take().filter(u"mutt_dotlock cannot make it either"_s);
    if (dotlockInstalled) {
        const QStringList once = {u"-p "_s + dir.path(), u"-u -p "_s + dir.path()};
        QCOMPARE(fake.calls(), once + once + once + once);
        QVERIFY2(warned.isEmpty(), qPrintable(warned.join(u" | "_s)));
    } else {
        QCOMPARE(warned.size(), 1);
        QVERIFY2(warned.first().contains(dir.path() + u".lock"_s), qPrintable(warned.first()));
    }
    MBox reloaded;
    QVERIFY(reloaded.load(dir.path()));
    QCOMPARE(reloaded.entries().size(), 4);
}

// Whoever may write the directory, another program's lock file there is a
// lock held: waited for and then refused, never passed over for the kernel
// lock alone.
void TestNativeLock::heldLockFileInUnwritableDirectory()
{
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString spool = QFileInfo(dir.path()).path();
    const QString lockFile = dir.path() + u".lock"_s;
    QVERIFY(writeFile(lockFile, "4242\n"));
    FakeDotlock fake;
    QVERIFY(fake.install(false));
    FaultIo io;
    io.refuseCreationUnder(spool, EACCES);

    MBox mbox;
    Morvane::setFileIo(mbox, &io);
    Morvane::setLockTimings(mbox, quickLock());
    QVERIFY(mbox.setLockType(MBox::NativeLockFile));
    QVERIFY2(!mbox.load(dir.path()), "loaded under another program's lock file");
    QCOMPARE(mbox.error(), MBox::LockBusyError);
    QVERIFY2(mbox.errorString().contains(lockFile), qPrintable(mbox.errorString()));
    QCOMPARE(readFile(lockFile), QByteArray("4242\n"));
}

// A peer that rewrites the mailbox as a new file and renames it over the
// old one while we wait for the lock: the lock is taken on the new file,
// and what is saved lands there, not in the unlinked old one.
void TestNativeLock::replacedWhileWaiting()
{
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;
    QVERIFY(writeFile(lockFile, "4242\n"));
    // The other program's lock ends after it renamed its new file over ours.
    QProcess peer;
    peer.start(u"sh"_s, {u"-c"_s,
                         u"sleep 0.3; printf 'From a@b Sat Jan  1 00:00:00 2000\\n"
                         u"Subject: kept\\n\\nkept\\n' > \"$1.new\"; mv \"$1.new\" \"$1\"; "
                         u"rm -f \"$1.lock\""_s,
                         u"sh"_s, dir.path()});
    QVERIFY(peer.waitForStarted());

    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::NativeLockFile));
    QVERIFY2(mbox.load(dir.path(), MBox::AppendOnly | MBox::KeepLock),
             qPrintable(mbox.errorString()));
    QVERIFY(peer.waitForFinished());
    QVERIFY(mbox.appendMessage(makeMessage("Subject: new\n\nnew\n")).isValid());
    QVERIFY2(mbox.save(), qPrintable(mbox.errorString()));

    MBox reloaded;
    QVERIFY(reloaded.load(dir.path()));
    QCOMPARE(reloaded.entries().size(), 2);
    QVERIFY(reloaded.readRawMessage(reloaded.entries().at(1)).contains("Subject: new"));
}

void TestNativeLock::noRecordLocks_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("locks");
    QTest::newRow("native-enolck") << MBox::NativeLockFile << ENOLCK << true;
    QTest::newRow("native-eopnotsupp") << MBox::NativeLockFile << EOPNOTSUPP << true;
    QTest::newRow("kernel-enolck-fails") << MBox::KernelLock << ENOLCK << false;
}

// A file system without record locks: the lock file alone must do, said
// once; without a lock file the lock fails.
void TestNativeLock::noRecordLocks()
{
    QFETCH(MBox::LockType, type);
    QFETCH(int, error);
    QFETCH(bool, locks);
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    FaultIo io;
    io.refuseLocks(error);
    MBox mbox;
    Morvane::setFileIo(mbox, &io);
    QVERIFY(mbox.setLockType(type));
    LogCapture log;
    QCOMPARE(mbox.load(dir.path()), locks);
    if (locks) {
        QVERIFY(mbox.lock());
        QVERIFY(QFileInfo::exists(dir.path() + u".lock"_s));
        QVERIFY(mbox.unlock());
        const QStringList warned = log.take().filter(u"has no fcntl locks"_s);
        QCOMPARE(warned.size(), 1);
        QVERIFY2(warned.first().contains(qt_error_string(error)), qPrintable(warned.first()));
    } else {
        QCOMPARE(mbox.error(), MBox::LockBusyError);
        QVERIFY2(mbox.errorString().contains(qt_error_string(error)) &&
                     mbox.errorString().contains(u"native"_s),
                 qPrintable(mbox.errorString()));
        QVERIFY(!mbox.locked());
    }
}

void TestNativeLock::twoMailboxesInOneProcess_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::newRow("kernel") << MBox::KernelLock;
    QTest::newRow("native") << MBox::NativeLockFile;
}

// Record locks of two open files conflict also within one process: the
// second mailbox is kept out as another process would be, for no longer
// than the patience, and both take turns without trouble, with a third
// refreshing its index after every save.
void TestNativeLock::twoMailboxesInOneProcess()
{
    QFETCH(MBox::LockType, type);
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    MBox first;
    MBox second;
    for (MBox *mbox : {&first, &second}) {
        Morvane::setLockTimings(*mbox, quickLock());
        QVERIFY(mbox->setLockType(type));
    }
    QVERIFY(first.load(dir.path()));
    QVERIFY(second.load(dir.path()));

    // A third follows the file as a watcher does.
    MBox watcher;
    Morvane::setLockTimings(watcher, quickLock());
    QVERIFY(watcher.setLockType(type));
    QVERIFY(watcher.load(dir.path()));

    QVERIFY(first.lock());
    QVERIFY2(!second.lock(), "two mailboxes held one lock at once");
    QCOMPARE(second.error(), MBox::LockBusyError);
    QVERIFY2(second.errorString().contains(u"held by a running process"_s),
             qPrintable(second.errorString()));
    QVERIFY(first.unlock());
    second.setReadOnly(false);

    for (int round = 0; round < 3; ++round) {
        for (MBox *mbox : {&first, &second}) {
            QVERIFY2(mbox->load(dir.path()), qPrintable(mbox->errorString()));
            QVERIFY(mbox->appendMessage(makeMessage("Subject: turn\n\nbody\n")).isValid());
            QVERIFY2(mbox->save(), qPrintable(mbox->errorString()));
            QVERIFY(!mbox->readRawMessage(mbox->entries().constLast()).isEmpty());
            QCOMPARE(watcher.refresh(), MBox::RefreshResult::Appended);
        }
    }
    QCOMPARE(watcher.entries().size(), 8);
    QVERIFY(first.load(dir.path()));
    QCOMPARE(first.entries().size(), 8);
    QVERIFY2(first.purge({first.entries().at(0)}), qPrintable(first.errorString()));
    QVERIFY2(second.load(dir.path()), qPrintable(second.errorString()));
    QCOMPARE(second.entries().size(), 7);
}

// The library's default is the kernel lock, and NoLock is still there.
void TestNativeLock::defaults()
{
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    MBox held;
    QVERIFY(held.load(dir.path(), MBox::KeepLock));
    MBox byDefault;
    Morvane::setLockTimings(byDefault, quickLock());
    QVERIFY2(!byDefault.load(dir.path()), "the default lock did not keep a second mailbox out");
    QCOMPARE(byDefault.error(), MBox::LockBusyError);
    MBox unlocked;
    QVERIFY(unlocked.setLockType(MBox::NoLock));
    QVERIFY2(unlocked.load(dir.path()), "NoLock waited for a lock");
    QVERIFY(held.unlock());
    QVERIFY(!QFileInfo::exists(dir.path() + u".lock"_s));
}

QTEST_GUILESS_MAIN(TestNativeLock)
#include "tst_nativelock.moc"
