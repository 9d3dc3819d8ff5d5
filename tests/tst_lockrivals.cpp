// The lock against real rivals: procmail's lockfile trying to break it as
// stale while we hold it, a lock file replaced under us, Python's
// fcntl.lockf() on the mailbox both ways, procmail waiting for our kernel
// lock, lock files left behind by a dead holder, and safe creation of a new
// mailbox.

#include <morvane/mbox.h>

#include "faultio.h"
#include "locktable.h"
#include "testutil.h"
#include "toolrun.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using Morvane::MBox;
using namespace TestUtil;

namespace {

const QByteArray twoMessages =
    separator1 + "Subject: one\n\nbody one\n\n" + separator2 + "Subject: two\n\nbody two\n\n";

// Fast timings where a test waits for the kernel lock to be refused.
Morvane::LockTimings quickKernelLock()
{
    Morvane::LockTimings timings;
    timings.kernelLockTries = 2;
    timings.kernelLockPause = 100;
    return timings;
}

const QByteArray procmailMessage = "From procmail@example.org Thu Feb 01 10:20:30 2024\n"
                                   "From: procmail@example.org\nSubject: three\n\nbody three\n";

// Python holding or trying fcntl.lockf() on a file: "hold MODE FILE" takes
// the lock, waiting, prints "locked" and keeps it until its standard input
// closes; "try MODE FILE" tries once without waiting and prints "locked" or
// "refused". MODE is "ex" or "sh".
const char pythonRival[] = R"(import fcntl, sys
action, mode, path = sys.argv[1:4]
f = open(path, 'r+b' if mode == 'ex' else 'rb')
flag = fcntl.LOCK_EX if mode == 'ex' else fcntl.LOCK_SH
try:
    fcntl.lockf(f, flag if action == 'hold' else flag | fcntl.LOCK_NB)
except OSError:
    print('refused', flush=True)
    sys.exit(0)
print('locked', flush=True)
if action == 'hold':
    sys.stdin.read()
)";

// Runs a rival to completion, with a bound, and returns its output.
QByteArray tryRival(const QStringList &arguments)
{
    QProcess process;
    process.start(python3(), QStringList{u"-c"_s, QString::fromLatin1(pythonRival)} + arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return "timed out";
    }
    return process.readAllStandardOutput().trimmed();
}

// A Python process holding an fcntl lock on a file while it lives.
class PythonHolder
{
public:
    bool start(const QString &mode, const QString &path)
    {
        m_process.start(python3(),
                        {u"-c"_s, QString::fromLatin1(pythonRival), u"hold"_s, mode, path});
        if (!m_process.waitForStarted(10000))
            return false;
        while (m_process.canReadLine() || m_process.waitForReadyRead(10000)) {
            if (m_process.readLine().trimmed() == "locked")
                return true;
        }
        return false;
    }
    qint64 pid() const { return m_process.processId(); }
    ~PythonHolder() { stop(); }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

private:
    QProcess m_process;
};

bool setAge(const QString &path, int seconds)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(QDateTime::currentDateTime().addSecs(-seconds),
                            QFileDevice::FileModificationTime);
}

bool hasPeers()
{
    return !QStandardPaths::findExecutable(u"lockfile"_s).isEmpty() &&
           !QStandardPaths::findExecutable(u"mutt_dotlock"_s).isEmpty();
}

} // namespace

class TestLockRivals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void rivalCannotBreakFreshLock_data();
    void rivalCannotBreakFreshLock();
    void replacedLockFileWritesNothing_data();
    void replacedLockFileWritesNothing();
    void untouchableLockFileSaidOnce();

    void kernelRivalKeepsUsOut_data();
    void kernelRivalKeepsUsOut();
    void weKeepKernelRivalOut_data();
    void weKeepKernelRivalOut();
    void procmailWaitsForOurKernelLock_data();
    void procmailWaitsForOurKernelLock();

    void staleLockMessages_data();
    void staleLockMessages();
    void removeStaleLockFile_data();
    void removeStaleLockFile();
    void stuckProgramIsStopped();

    void creationRefusesDanglingSymlink();
    void newMailboxIsPrivate();
};

void TestLockRivals::initTestCase()
{
    enableDebugLog();
}

void TestLockRivals::rivalCannotBreakFreshLock_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::addColumn<bool>("eventLoop");
    // The rival is the lock this library itself takes, lockfile -l20, and
    // looks every second; we hold the lock well past its 20 s.
    QTest::newRow("lockfile-event-loop-running") << MBox::LockfileTool << true;
    QTest::newRow("lockfile-caller-blocked") << MBox::LockfileTool << false;
    QTest::newRow("dotlock-caller-blocked") << MBox::DotlockTool << false;
}

void TestLockRivals::rivalCannotBreakFreshLock()
{
    QFETCH(MBox::LockType, type);
    QFETCH(bool, eventLoop);
    if (!hasPeers())
        QSKIP("lockfile or mutt_dotlock is not installed (Debian packages procmail, mutt)");

    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;
    const QString marker = dir.filePath(u"rival-got-in"_s);

    MBox mbox;
    QVERIFY(mbox.setLockType(type));
    QVERIFY(mbox.load(dir.path()));
    QVERIFY(mbox.appendMessage(makeMessage("Subject: three\n\nbody three\n")).isValid());
    QVERIFY(mbox.lock());

    QProcess rival;
    rival.start(u"/bin/sh"_s, {u"-c"_s, u"lockfile -1 -l20 -r60 \"$1\" && : > \"$2\""_s, u"sh"_s,
                               lockFile, marker});
    QVERIFY(rival.waitForStarted());
    constexpr int holdMs = 32000;
    if (eventLoop)
        QTest::qWait(holdMs);
    else
        QThread::msleep(holdMs);

    QVERIFY2(!QFileInfo::exists(marker), "the rival broke the lock while it was held");
    QVERIFY2(mbox.save(), "save() refused although the lock was still ours");
    QCOMPARE(mbox.entries().size(), 3);
    QVERIFY2(!mbox.locked(), "save() kept the lock");
    // Released, the lock goes to the rival in its own time.
    QVERIFY2(rival.waitForFinished(30000), "the rival did not get the released lock");
    QVERIFY(QFileInfo::exists(marker));
    if (type == MBox::LockfileTool)
        QVERIFY(QFile::remove(lockFile));
    else
        QCOMPARE(QProcess::execute(u"mutt_dotlock"_s, {u"-u"_s, dir.path()}), 0);
}

void TestLockRivals::replacedLockFileWritesNothing_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::addColumn<bool>("replaced"); // false: only removed

    QTest::newRow("lockfile-replaced-by-rival") << MBox::LockfileTool << true;
    QTest::newRow("lockfile-removed") << MBox::LockfileTool << false;
    QTest::newRow("dotlock-replaced-by-rival") << MBox::DotlockTool << true;
    QTest::newRow("native-replaced-by-rival") << MBox::NativeLockFile << true;
    QTest::newRow("native-removed") << MBox::NativeLockFile << false;
}

void TestLockRivals::replacedLockFileWritesNothing()
{
    QFETCH(MBox::LockType, type);
    QFETCH(bool, replaced);
    if (!hasPeers())
        QSKIP("lockfile or mutt_dotlock is not installed (Debian packages procmail, mutt)");

    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;

    MBox mbox;
    QVERIFY(mbox.setLockType(type));
    QVERIFY(mbox.load(dir.path()));
    const QList<Morvane::MBoxEntry> entries = mbox.entries();
    QVERIFY(mbox.appendMessage(makeMessage("Subject: three\n\nbody three\n")).isValid());
    QVERIFY(mbox.lock());

    // What a rival does that takes our lock file for stale.
    QVERIFY(QFile::remove(lockFile));
    struct stat rivals = {};
    if (replaced) {
        QCOMPARE(QProcess::execute(u"lockfile"_s, {u"-r0"_s, lockFile}), 0);
        QCOMPARE(::stat(QFile::encodeName(lockFile).constData(), &rivals), 0);
    }

    LogCapture messages;
    QVERIFY2(!mbox.save(), "save() wrote under a lock that is no longer ours");
    QCOMPARE(mbox.error(), MBox::LockLostError);
    const QStringList said = messages.take().filter(u"was taken away"_s);
    QVERIFY2(said.size() == 1 && said.first().contains(lockFile), qPrintable(said.join(u" | "_s)));
    QCOMPARE(mbox.entries().size(), 3); // the appended message still pending
    QVERIFY(mbox.hasPendingMessages());
    QCOMPARE(readFile(dir.path()), twoMessages);
    QVERIFY2(!mbox.purge({entries.first()}), "purge() wrote under a lock that is no longer ours");
    QCOMPARE(readFile(dir.path()), twoMessages);
    // unlock() gives up what is left of the lock, and nothing else.
    QVERIFY2(!mbox.unlock(), "unlock() released a lock that is no longer ours");
    QVERIFY2(!mbox.locked(), "the lost lock is still held after unlock()");
    if (replaced) {
        struct stat now = {};
        QVERIFY2(::stat(QFile::encodeName(lockFile).constData(), &now) == 0,
                 "unlock() removed the rival's lock file");
        QVERIFY2(now.st_ino == rivals.st_ino && now.st_mtim.tv_sec == rivals.st_mtim.tv_sec &&
                     now.st_mtim.tv_nsec == rivals.st_mtim.tv_nsec,
                 "the rival's lock file was replaced or touched");
    } else {
        QVERIFY2(!QFileInfo::exists(lockFile), "a lock file appeared from nowhere");
    }
    QVERIFY(QFile::remove(lockFile) == replaced);
}

// A lock file that may not be touched still locks, and writes go through
// under it; one debug message says that it will age, once for the mailbox
// however often it locks.
void TestLockRivals::untouchableLockFileSaidOnce()
{
    if (!hasPeers())
        QSKIP("lockfile or mutt_dotlock is not installed (Debian packages procmail, mutt)");
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;
    FaultIo io;
    io.refuseTouches(EPERM);
    MBox mbox;
    Morvane::setFileIo(mbox, &io);
    QVERIFY(mbox.setLockType(MBox::LockfileTool));
    LogCapture log;
    QVERIFY(mbox.load(dir.path()));
    QVERIFY(mbox.lock());
    QVERIFY(mbox.unlock());
    QVERIFY(mbox.appendMessage(makeMessage("Subject: three\n\nbody three\n")).isValid());
    QVERIFY2(mbox.save(), qPrintable(log.joined()));
    QVERIFY(!QFile::exists(lockFile));

    const QStringList said = log.take().filter(u"Cannot keep lock file"_s);
    const QString expected = u"Cannot keep lock file \"%1\" fresh: \"%2\" - another program may "
                             u"take it for stale"_s.arg(lockFile, qt_error_string(EPERM));
    QVERIFY2(said == QStringList{expected}, qPrintable(said.join(u" | "_s)));
    MBox reloaded;
    QVERIFY(reloaded.load(dir.path()));
    QCOMPARE(reloaded.entries().size(), 3);
}

void TestLockRivals::kernelRivalKeepsUsOut_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::addColumn<QString>("rivalMode");
    QTest::addColumn<bool>("readOnly");

    QTest::newRow("kernel-vs-exclusive") << MBox::KernelLock << u"ex"_s << false;
    QTest::newRow("lockfile-vs-exclusive") << MBox::LockfileTool << u"ex"_s << false;
    QTest::newRow("dotlock-vs-shared") << MBox::DotlockTool << u"sh"_s << false;
    QTest::newRow("read-only-kernel-vs-exclusive") << MBox::KernelLock << u"ex"_s << true;
}

void TestLockRivals::kernelRivalKeepsUsOut()
{
    QFETCH(MBox::LockType, type);
    QFETCH(QString, rivalMode);
    QFETCH(bool, readOnly);
    if (python3().isEmpty())
        QSKIP("python3 is not installed");
    if (!hasPeers())
        QSKIP("lockfile or mutt_dotlock is not installed (Debian packages procmail, mutt)");

    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    PythonHolder rival;
    QVERIFY2(rival.start(rivalMode, dir.path()), "the Python rival did not take its lock");

    MBox mbox;
    Morvane::setLockTimings(mbox, quickKernelLock());
    QVERIFY(mbox.setLockType(type));
    mbox.setReadOnly(readOnly);
    LogCapture messages;
    QVERIFY2(!mbox.load(dir.path()), "load() locked a mailbox that Python holds");
    QVERIFY2(mbox.isReadOnly(), "the refused lock did not make the mailbox read-only");
    QVERIFY2(!mbox.locked(), "the refused lock counts as held");
    const QString held = u"held by a running process (pid %1)"_s.arg(rival.pid());
    QVERIFY2(mbox.lockError().contains(u"fcntl lock on %1"_s.arg(dir.path())) &&
                 mbox.lockError().contains(held),
             qPrintable(mbox.lockError()));
    QVERIFY2(messages.joined().contains(held), qPrintable(messages.joined()));
    QVERIFY2(!QFileInfo::exists(dir.path() + u".lock"_s),
             "the lock file stayed behind after the kernel lock was refused");

    rival.stop();
    mbox.setReadOnly(readOnly);
    QVERIFY2(mbox.load(dir.path()), "the mailbox could not lock after Python let go");
}

void TestLockRivals::weKeepKernelRivalOut_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QByteArray>("exclusiveRival");
    QTest::addColumn<QByteArray>("sharedRival");

    QTest::newRow("kernel") << MBox::KernelLock << false << QByteArray("refused")
                            << QByteArray("refused");
    QTest::newRow("lockfile") << MBox::LockfileTool << false << QByteArray("refused")
                              << QByteArray("refused");
    QTest::newRow("dotlock-privileged")
        << MBox::DotlockToolPrivileged << false << QByteArray("refused") << QByteArray("refused");
    QTest::newRow("read-only-shares-with-readers")
        << MBox::KernelLock << true << QByteArray("refused") << QByteArray("locked");
    QTest::newRow("no-lock-keeps-nobody-out")
        << MBox::NoLock << false << QByteArray("locked") << QByteArray("locked");
}

void TestLockRivals::weKeepKernelRivalOut()
{
    QFETCH(MBox::LockType, type);
    QFETCH(bool, readOnly);
    QFETCH(QByteArray, exclusiveRival);
    QFETCH(QByteArray, sharedRival);
    if (python3().isEmpty())
        QSKIP("python3 is not installed");
    if (!hasPeers())
        QSKIP("lockfile or mutt_dotlock is not installed (Debian packages procmail, mutt)");

    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    MBox mbox;
    QVERIFY(mbox.setLockType(type));
    mbox.setReadOnly(readOnly);
    QVERIFY(mbox.load(dir.path()));
    QVERIFY(mbox.lock());
    QCOMPARE(tryRival({u"try"_s, u"ex"_s, dir.path()}), exclusiveRival);
    QCOMPARE(tryRival({u"try"_s, u"sh"_s, dir.path()}), sharedRival);
    QVERIFY(mbox.unlock());
    QCOMPARE(tryRival({u"try"_s, u"ex"_s, dir.path()}), QByteArray("locked"));
}

void TestLockRivals::procmailWaitsForOurKernelLock_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::newRow("kernel") << MBox::KernelLock;
    QTest::newRow("lockfile") << MBox::LockfileTool;
}

// procmail told to deliver without a lock file (":0" with one colon) still
// takes its fcntl lock on the mailbox: it waits while we hold ours, and
// delivers as soon as we let go.
void TestLockRivals::procmailWaitsForOurKernelLock()
{
    QFETCH(MBox::LockType, type);
    if (QStandardPaths::findExecutable(u"procmail"_s).isEmpty() || !hasPeers())
        QSKIP("procmail is not installed (Debian package procmail)");

    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString rc = dir.filePath(u"procmailrc"_s);
    QVERIFY(writeFile(rc, "LOGFILE=" + QFile::encodeName(dir.filePath(u"procmail.log"_s)) +
                              "\nDEFAULT=" + QFile::encodeName(dir.path()) + "\n:0\n" +
                              QFile::encodeName(dir.path()) + '\n'));
    MBox mbox;
    QVERIFY(mbox.setLockType(type));
    QVERIFY(mbox.load(dir.path()));
    QVERIFY(mbox.lock());

    QProcess procmail;
    procmail.start(u"procmail"_s, {u"-m"_s, rc});
    QVERIFY2(procmail.waitForStarted(10000), "procmail did not start");
    procmail.write(procmailMessage);
    procmail.closeWriteChannel();
    QVERIFY2(!procmail.waitForFinished(1500), "procmail did not wait for our lock");
    QVERIFY2(readFile(dir.path()) == twoMessages, "procmail wrote while we held the lock");

    QVERIFY(mbox.unlock());
    QVERIFY2(procmail.waitForFinished(30000), "procmail did not deliver once we let go");
    QCOMPARE(procmail.exitStatus(), QProcess::NormalExit);
    QCOMPARE(procmail.exitCode(), 0);
    MBox after;
    QVERIFY(after.load(dir.path()));
    QCOMPARE(after.entries().size(), 3);
    QCOMPARE(after.readRawMessage(after.entries().at(2)),
             procmailMessage.mid(procmailMessage.indexOf('\n') + 1));
}

void TestLockRivals::staleLockMessages_data()
{
    QTest::addColumn<bool>("liveHolder");
    QTest::newRow("dead-holder-looks-stale") << false;
    QTest::newRow("live-holder") << true;
}

// mutt_dotlock never breaks a lock file, so a left-behind one keeps every
// later lock out; the message says what is known about it.
void TestLockRivals::staleLockMessages()
{
    QFETCH(bool, liveHolder);
    if (!hasPeers())
        QSKIP("lockfile or mutt_dotlock is not installed (Debian packages procmail, mutt)");
    if (liveHolder && python3().isEmpty())
        QSKIP("python3 is not installed");

    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;
    QVERIFY(writeFile(lockFile, QByteArray()));
    QVERIFY(setAge(lockFile, 600));
    PythonHolder rival;
    if (liveHolder)
        QVERIFY(rival.start(u"ex"_s, dir.path()));

    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::DotlockTool));
    LogCapture messages;
    QVERIFY(!mbox.load(dir.path()));
    const QString expected = liveHolder
                                 ? u"held by a running process (pid %1)"_s.arg(rival.pid())
                                 : u"no process holds the mailbox; the lock file looks stale"_s;
    // Allow a second of slack in the age for a slow system.
    const QString head = u"Cannot lock %1: lock file %2, 6"_s.arg(dir.path(), lockFile);
    const QStringList said = messages.take();
    QCOMPARE(said.size(), 4);
    QCOMPARE(said.at(2), mbox.errorString());
    QVERIFY2(said.at(1).startsWith(head) && said.at(1).endsWith(u" s old; "_s + expected),
             qPrintable(said.at(1)));
    QVERIFY2(mbox.lockError().startsWith(
                 u"mutt_dotlock %1 failed (exit 3); lock file %2"_s.arg(dir.path(), lockFile)) &&
                 mbox.lockError().endsWith(expected),
             qPrintable(mbox.lockError()));
    QVERIFY2(QFileInfo::exists(lockFile), "a failed lock removed the lock file it found");
}

void TestLockRivals::removeStaleLockFile_data()
{
    QTest::addColumn<bool>("liveHolder");
    QTest::addColumn<int>("age");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<QString>("report");

    QTest::newRow("dead-holder-old-file-removed")
        << false << 600 << true
        << u"removed stale lock file {lock} (600 s old; no process holds the mailbox)"_s;
    QTest::newRow("dead-holder-young-file-refused")
        << false << 10 << false
        << u"lock file {lock} is 10 s old, younger than 300 s; no process holds the mailbox: not "
           "removed"_s;
    QTest::newRow("live-holder-old-file-refused")
        << true << 600 << false
        << u"lock file {lock}, 600 s old; held by a running process (pid {pid}): not removed"_s;
}

void TestLockRivals::removeStaleLockFile()
{
    QFETCH(bool, liveHolder);
    QFETCH(int, age);
    QFETCH(bool, removed);
    QFETCH(QString, report);
    if (liveHolder && python3().isEmpty())
        QSKIP("python3 is not installed");

    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;
    QVERIFY(writeFile(lockFile, QByteArray()));
    QVERIFY(setAge(lockFile, age));
    PythonHolder rival;
    if (liveHolder)
        QVERIFY(rival.start(u"sh"_s, dir.path()));
    report.replace(u"{lock}"_s, lockFile).replace(u"{pid}"_s, QString::number(rival.pid()));

    QString said;
    QCOMPARE(MBox::removeStaleLockFile(dir.path(), QString(), 300, &said), removed);
    QCOMPARE(said, report);
    QCOMPARE(QFileInfo::exists(lockFile), !removed);
}

// A program that does not end is stopped at the bound: lockfile on a lock
// file that stays fresh would wait about 40 s before it gives up.
void TestLockRivals::stuckProgramIsStopped()
{
    if (!hasPeers())
        QSKIP("lockfile is not installed (Debian package procmail)");
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString lockFile = dir.path() + u".lock"_s;
    QVERIFY(writeFile(lockFile, QByteArray()));

    MBox mbox;
    Morvane::LockTimings timings;
    timings.programTimeout = 1500;
    Morvane::setLockTimings(mbox, timings);
    QVERIFY(mbox.setLockType(MBox::LockfileTool));
    LogCapture messages;
    QVERIFY(!mbox.load(dir.path()));
    QVERIFY2(mbox.isReadOnly(), "a stopped program did not make the mailbox read-only");
    QVERIFY2(mbox.lockError().contains(u"did not finish in time"_s), qPrintable(mbox.lockError()));
    QVERIFY2(messages.joined().contains(u"did not finish within 1500 ms and was stopped"_s),
             qPrintable(messages.joined()));
    QVERIFY2(QFileInfo::exists(lockFile), "the other lock file went away");
}

void TestLockRivals::creationRefusesDanglingSymlink()
{
    MailboxDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(u"planted-target"_s);
    QVERIFY(QFile::link(target, dir.path()));

    MBox mbox;
    QVERIFY2(!mbox.load(dir.path()), "load() created a mailbox through a dangling symlink");
    QVERIFY2(!QFileInfo::exists(target), "the symlink's target was created");
    MBox tool;
    QVERIFY(tool.setLockType(MBox::KernelLock));
    QVERIFY(!tool.load(dir.path()));
    QVERIFY(!QFileInfo::exists(target));
}

void TestLockRivals::newMailboxIsPrivate()
{
    MailboxDir dir;
    QVERIFY(dir.isValid());
    const mode_t saved = ::umask(0);
    MBox mbox;
    const bool loaded = mbox.load(dir.path());
    ::umask(saved);
    QVERIFY2(loaded, "a new mailbox could not be created");
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(dir.path()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
}

QTEST_GUILESS_MAIN(TestLockRivals)

#include "tst_lockrivals.moc"
