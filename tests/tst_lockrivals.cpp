// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The lock against real rivals: procmail's lockfile trying to break it as
// stale while we hold it, a lock file replaced under us, Python's
// fcntl.lockf() on the mailbox both ways, procmail waiting for our kernel
// lock, lock files left behind by a dead holder, and safe creation of a new
// mailbox.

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

// Starting content for most tests. Both messages end in a blank line, and tests that expect no
// write compare the file with these exact bytes, so a changed newline matters.
const QByteArray twoMessages =
    separator1 + "Subject: one\n\nbody one\n\n" + separator2 + "Subject: two\n\nbody two\n\n";

// Fast timings where a test waits for the kernel lock to be refused.
Morvane::LockTimings quickKernelLock()
{
    Morvane::LockTimings timings;
    // Only these two values are set, so the other timings, such as the bound on external programs,
    // keep their defaults.
    timings.kernelLockTries = 2;
    timings.kernelLockPause = 100;
    return timings;
}

// The first line is the mbox separator, which readRawMessage() does not return. A comparison with
// a parsed message must cut it off, while a comparison with the file's raw bytes keeps it.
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
    // Meant for the "try" action. With "hold" the script would read its standard input, which
    // stays open here, and would run into the 30 s bound. The result is "locked", "refused" or
    // "timed out", so a hang fails the caller's comparison with a readable value.
    QProcess process;
    process.start(python3(), QStringList{u"-c"_s, QString::fromLatin1(pythonRival)} + arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        // Waits for the killed process to end, so that the QProcess is not destroyed while it
        // still runs.
        process.waitForFinished();
        return "timed out";
    }
    return process.readAllStandardOutput().trimmed();
}

// A Python process holding an fcntl lock on a file while it lives.
class PythonHolder
{
public:
    // Returns true only after the script has printed "locked", so the lock is already held when
    // the test goes on. A script that ends early or stays silent for 10 s gives false.
    bool start(const QString &mode, const QString &path)
    {
        m_process.start(python3(),
                        {u"-c"_s, QString::fromLatin1(pythonRival), u"hold"_s, mode, path});
        if (!m_process.waitForStarted(10000))
            return false;
        // canReadLine() comes first because one wait may have buffered several lines. Waiting
        // again with a line already in the buffer could block for nothing.
        while (m_process.canReadLine() || m_process.waitForReadyRead(10000)) {
            if (m_process.readLine().trimmed() == "locked")
                return true;
        }
        return false;
    }
    qint64 pid() const { return m_process.processId(); }
    // A failing QVERIFY returns from the test function at once. Stopping here ends the Python
    // process on that path too.
    ~PythonHolder() { stop(); }
    void stop()
    {
        // Makes a second call harmless: a test may call stop() itself, and the destructor then
        // calls it again.
        if (m_process.state() == QProcess::NotRunning)
            return;
        // End of input ends the script's sys.stdin.read(). Python then exits, which drops its
        // fcntl lock, and because the exit is waited for, the lock is gone when stop() returns.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

private:
    QProcess m_process;
};

// Moves the file's modification time into the past, which is what the age of a lock file is read
// from: setAge(path, 600) makes it look ten minutes old. The file has to be open for
// setFileTime(), and ReadWrite opens it without truncating it.
bool setAge(const QString &path, int seconds)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(QDateTime::currentDateTime().addSecs(-seconds),
                            QFileDevice::FileModificationTime);
}

// Asks for both programs even though a given row may use only one, so a machine with just one of
// them skips the whole test.
bool hasPeers()
{
    return !QStandardPaths::findExecutable(u"lockfile"_s).isEmpty() &&
           !QStandardPaths::findExecutable(u"mutt_dotlock"_s).isEmpty();
}

// A rival that takes its lock, says "locked", keeps it a while, appends its
// message under it and lets go: the message lands behind ours only if we
// wrote while it held the lock.
enum class Rival { MuttDotlock, Lockfile, Fcntl };

// Starts directly with its separator line. The rivals write an empty line before it, as an mbox
// needs between messages.
const QByteArray rivalMessage = separator3 + "Subject: rival\n\nwritten under the rival's lock\n";

// Returns once the rival reports its lock, which leaves the caller about 0.6 s in which the lock
// is held and nothing is written yet. The caller owns the process and must wait for it to end
// before reading the mailbox. A rival that cannot lock exits without printing "locked", which
// gives false.
bool startRival(QProcess &process, Rival rival, const QString &mailbox, const QString &message)
{
    // $1 is the mailbox and $2 the message file; the "sh" passed after the script fills $0. The
    // sleep comes before the append, so a writer that ignores the lock gets in ahead of the rival
    // and shows up in the message order.
    const QString hold = u"sleep 0.6; { echo; cat \"$2\"; } >> \"$1\""_s;
    switch (rival) {
    case Rival::MuttDotlock:
        // mutt_dotlock is given the mailbox and works out the lock file's name itself. With -r 0
        // it does not retry, and -u releases the lock.
        process.start(u"/bin/sh"_s, {u"-c"_s,
                                     u"mutt_dotlock -r 0 \"$1\" || exit 9; echo locked; "_s + hold +
                                         u"; mutt_dotlock -u \"$1\""_s,
                                     u"sh"_s, mailbox, message});
        break;
    case Rival::Lockfile:
        // Unlike mutt_dotlock, lockfile is given the name of the lock file itself, and releasing
        // means deleting that file. It creates the file without write permission, so rm needs -f
        // to delete it without asking.
        process.start(u"/bin/sh"_s, {u"-c"_s,
                                     u"lockfile -r0 \"$1.lock\" || exit 9; echo locked; "_s + hold +
                                         u"; rm -f \"$1.lock\""_s,
                                     u"sh"_s, mailbox, message});
        break;
    case Rival::Fcntl:
        // An exclusive lockf() needs a file opened for writing, hence r+b. The flush has to come
        // before the unlock: otherwise the buffered message would reach the file only at close,
        // after the lock is gone.
        process.start(python3(), {u"-c"_s,
                                  u"import fcntl, sys, time\n"
                                  "f = open(sys.argv[1], 'r+b')\n"
                                  "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                  "print('locked', flush=True)\n"
                                  "time.sleep(0.6)\n"
                                  "f.seek(0, 2)\n"
                                  "f.write(b'\\n' + open(sys.argv[2], 'rb').read())\n"
                                  "f.flush()\n"
                                  "fcntl.lockf(f, fcntl.LOCK_UN)\n"_s,
                                  mailbox, message});
        break;
    }
    return process.waitForReadyRead(10000) && process.readLine().trimmed() == "locked";
}

// The subjects of the mailbox's messages in file order, read without a lock.
QStringList subjects(const QString &path)
{
    // Without a lock the check depends on no locking program and cannot be refused. Callers must
    // have waited for every writer first.
    MBox mbox;
    (void)mbox.setLockType(MBox::NoLock);
    QStringList result;
    // A failure comes back as a one-item list, so a comparison with the expected subjects prints
    // the reason.
    if (!mbox.load(path))
        return {u"cannot load"_s};
    for (const Morvane::MBoxEntry &entry : mbox.entries()) {
        const QByteArray message = mbox.readRawMessage(entry);
        const qsizetype at = message.indexOf("Subject: ");
        // 9 is the length of "Subject: ". For "Subject: one\n" at position 0 the newline is at 12,
        // so mid(9, 12 - 0 - 9) takes the three characters "one". This relies on each message
        // having a Subject line.
        result.append(QString::fromLatin1(message.mid(at + 9, message.indexOf('\n', at) - at - 9)));
    }
    return result;
}

} // namespace

// Lets Rival be stored in a test data column and fetched again. The macro specialises a Qt
// template, so it has to stand at global scope, outside the unnamed namespace that holds the enum.
Q_DECLARE_METATYPE(Rival)

class TestLockRivals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    // Qt Test calls the slot with the _data suffix first to build the rows, then runs the test of
    // the same name once for each row. The names must therefore stay in step.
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

    void exclusionTable_data();
    void exclusionTable();
    void otherOrderIsNotKeptWaiting();
    void peersWaitForOurNativeLock();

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
    // Qt Test runs initTestCase() before the other slots, so this is in place for the tests that
    // capture and count log messages.
    enableDebugLog();
}

void TestLockRivals::rivalCannotBreakFreshLock_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::addColumn<bool>("eventLoop");
    // The rival is the lock this library itself takes, lockfile -l20, and
    // looks every second; we hold the lock well past its 20 s.
    QTest::newRow("lockfile-event-loop-running") << MBox::LockfileTool << true;
    // Here the thread that owns the MBox sleeps and handles no events, so this row passes only if
    // keeping the lock file fresh does not depend on the caller's event loop.
    QTest::newRow("lockfile-caller-blocked") << MBox::LockfileTool << false;
    QTest::newRow("dotlock-caller-blocked") << MBox::DotlockTool << false;
}

// Holds the lock past the age at which the rival would break it, checks that the rival is still
// waiting, then saves and checks that the rival gets the lock afterwards.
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
    // Gives save() something to write, so the later count of three entries shows that the write
    // went through under the long-held lock.
    QVERIFY(mbox.appendMessage(makeMessage("Subject: three\n\nbody three\n")).isValid());
    QVERIFY(mbox.lock());

    QProcess rival;
    // With -1 it tries every second, with -l20 it removes a lock file older than 20 s, and with
    // -r60 it retries 60 times, which outlasts the hold of 32 s. The marker is created only if
    // lockfile succeeds, so its presence means that the rival has the lock.
    rival.start(u"/bin/sh"_s, {u"-c"_s, u"lockfile -1 -l20 -r60 \"$1\" && : > \"$2\""_s, u"sh"_s,
                               lockFile, marker});
    QVERIFY(rival.waitForStarted());
    // 12 s more than the rival's limit of 20 s, so a lock file left at its first modification time
    // would be broken well before the wait ends.
    constexpr int holdMs = 32000;
    if (eventLoop)
        QTest::qWait(holdMs);
    else
        QThread::msleep(holdMs);

    // Has to be checked before save(), which releases the lock and lets the rival create the
    // marker rightfully.
    QVERIFY2(!QFileInfo::exists(marker), "the rival broke the lock while it was held");
    QVERIFY2(mbox.save(), "save() refused although the lock was still ours");
    QCOMPARE(mbox.entries().size(), 3);
    QVERIFY2(!mbox.locked(), "save() kept the lock");
    // Released, the lock goes to the rival in its own time.
    QVERIFY2(rival.waitForFinished(30000), "the rival did not get the released lock");
    QVERIFY(QFileInfo::exists(marker));
    // The rival has exited but its lock file remains, because lockfile leaves the release to its
    // caller. Removing it also proves that it was there.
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

// Takes the lock, pulls the lock file away from under it, and checks that save(), purge() and
// unlock() each notice, leave the mailbox bytes alone and do not touch a lock file that now
// belongs to another.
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
    // Taken before the append, so the entry given to purge() below is one that really is in the
    // file, not the pending message.
    const QList<Morvane::MBoxEntry> entries = mbox.entries();
    QVERIFY(mbox.appendMessage(makeMessage("Subject: three\n\nbody three\n")).isValid());
    QVERIFY(mbox.lock());

    // What a rival does that takes our lock file for stale.
    QVERIFY(QFile::remove(lockFile));
    struct stat rivals = {};
    if (replaced) {
        // The path has just been freed, so a single try without retries must succeed. The file's
        // identity is recorded for the comparison after unlock().
        QCOMPARE(QProcess::execute(u"lockfile"_s, {u"-r0"_s, lockFile}), 0);
        QCOMPARE(::stat(QFile::encodeName(lockFile).constData(), &rivals), 0);
    }

    // Capturing starts after the lock was taken and is read before purge(), so the one expected
    // message is the one from save().
    LogCapture messages;
    QVERIFY2(!mbox.save(), "save() wrote under a lock that is no longer ours");
    QCOMPARE(mbox.error(), MBox::LockLostError);
    const QStringList said = messages.take().filter(u"was taken away"_s);
    QVERIFY2(said.size() == 1 && said.first().contains(lockFile), qPrintable(said.join(u" | "_s)));
    QCOMPARE(mbox.entries().size(), 3); // the appended message still pending
    // The refused save() must not drop the new message: it stays in the entries and still counts
    // as pending, so the caller does not lose it.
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
        // The inode alone is not enough, since a file system may reuse the number for a new file.
        // The unchanged modification time also shows that nothing kept refreshing the rival's file
        // as if it were ours.
        QVERIFY2(now.st_ino == rivals.st_ino && now.st_mtim.tv_sec == rivals.st_mtim.tv_sec &&
                     now.st_mtim.tv_nsec == rivals.st_mtim.tv_nsec,
                 "the rival's lock file was replaced or touched");
    } else {
        QVERIFY2(!QFileInfo::exists(lockFile), "a lock file appeared from nowhere");
    }
    // Serves both cases: the rival's file must still be there to be removed, and without a rival
    // there must be nothing to remove.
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
    // Declared before the MBox that gets a pointer to it, so it is destroyed after that MBox and
    // stays valid for as long as the pointer may be used.
    FaultIo io;
    io.refuseTouches(EPERM);
    MBox mbox;
    // Installed before load(), because load() takes a lock itself and the refusal has to apply
    // from that first lock on.
    Morvane::setFileIo(mbox, &io);
    QVERIFY(mbox.setLockType(MBox::LockfileTool));
    LogCapture log;
    // load(), lock() and save() each take the lock, so the message has three occasions to appear
    // and may use only one.
    QVERIFY(mbox.load(dir.path()));
    QVERIFY(mbox.lock());
    QVERIFY(mbox.unlock());
    QVERIFY(mbox.appendMessage(makeMessage("Subject: three\n\nbody three\n")).isValid());
    QVERIFY2(mbox.save(), qPrintable(log.joined()));
    QVERIFY(!QFile::exists(lockFile));

    const QStringList said = log.take().filter(u"Cannot keep lock file"_s);
    const QString expected = u"Cannot keep lock file \"%1\" fresh: \"%2\" - another program may "
                             u"take it for stale"_s.arg(lockFile, qt_error_string(EPERM));
    // Comparing with a one-item list checks the exact wording and the count together.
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
    // A shared rival is enough to refuse us here, because a mailbox opened for writing needs the
    // exclusive lock.
    QTest::newRow("dotlock-vs-shared") << MBox::DotlockTool << u"sh"_s << false;
    // Even a reader is kept out by an exclusive holder.
    QTest::newRow("read-only-kernel-vs-exclusive") << MBox::KernelLock << u"ex"_s << true;
}

// Python takes its lock first, load() must then fail and name the holder, and after Python lets go
// the same object must be able to load.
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
    // The rival does not let go by itself, so the full default patience would only make the test
    // slow.
    Morvane::setLockTimings(mbox, quickKernelLock());
    QVERIFY(mbox.setLockType(type));
    mbox.setReadOnly(readOnly);
    LogCapture messages;
    QVERIFY2(!mbox.load(dir.path()), "load() locked a mailbox that Python holds");
    QVERIFY2(mbox.isReadOnly(), "the refused lock did not make the mailbox read-only");
    QVERIFY2(!mbox.locked(), "the refused lock counts as held");
    // The message has to name this very process, which shows that the holder was looked up and not
    // just assumed.
    const QString held = u"held by a running process (pid %1)"_s.arg(rival.pid());
    QVERIFY2(mbox.lockError().contains(u"fcntl lock on %1"_s.arg(dir.path())) &&
                 mbox.lockError().contains(held),
             qPrintable(mbox.lockError()));
    QVERIFY2(messages.joined().contains(held), qPrintable(messages.joined()));
    QVERIFY2(!QFileInfo::exists(dir.path() + u".lock"_s),
             "the lock file stayed behind after the kernel lock was refused");

    rival.stop();
    // The refused lock has switched the object to read-only. Without this reset the second load()
    // would ask only for a reader's lock and prove less in the writable rows.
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
    // A read-only mailbox takes a shared lock: other readers get in, a writer does not.
    QTest::newRow("read-only-shares-with-readers")
        << MBox::KernelLock << true << QByteArray("refused") << QByteArray("locked");
    // The control row. It shows that the rival can get both locks on this file, so "refused" in
    // the other rows comes from our lock.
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
    // Each try is a process of its own, and its exit drops whatever lock it got. So the exclusive
    // try cannot get in the way of the shared one, even in the row where both succeed.
    QCOMPARE(tryRival({u"try"_s, u"ex"_s, dir.path()}), exclusiveRival);
    QCOMPARE(tryRival({u"try"_s, u"sh"_s, dir.path()}), sharedRival);
    QVERIFY(mbox.unlock());
    // The exclusive mode is the stricter one, so its success shows that unlock() left no kernel
    // lock behind, shared or exclusive.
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
    // A recipe without conditions applies to every message, and its last line names the file to
    // append to. DEFAULT names the same file, so a fallback delivery also stays in the test
    // directory and does not reach the user's own mailbox.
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
    // procmail reads the message until end of input, so without this it would wait for more text
    // and not for the lock.
    procmail.closeWriteChannel();
    // Still running after 1.5 s is the wanted result here; the next check confirms that it has not
    // written either.
    QVERIFY2(!procmail.waitForFinished(1500), "procmail did not wait for our lock");
    QVERIFY2(readFile(dir.path()) == twoMessages, "procmail wrote while we held the lock");

    QVERIFY(mbox.unlock());
    QVERIFY2(procmail.waitForFinished(30000), "procmail did not deliver once we let go");
    QCOMPARE(procmail.exitStatus(), QProcess::NormalExit);
    QCOMPARE(procmail.exitCode(), 0);
    MBox after;
    QVERIFY(after.load(dir.path()));
    QCOMPARE(after.entries().size(), 3);
    // The delivered message is the last of three. Its separator line is cut from the expected
    // text, because readRawMessage() returns the message without it.
    QCOMPARE(after.readRawMessage(after.entries().at(2)),
             procmailMessage.mid(procmailMessage.indexOf('\n') + 1));
}

void TestLockRivals::exclusionTable_data()
{
    QTest::addColumn<QString>("ours"); // a lock type's name, or "tool-default"
    QTest::addColumn<Rival>("rival");
    // Whether our lock keeps that rival's lock out; where it does not, the
    // row shows that nothing is lost all the same.
    QTest::addColumn<bool>("keptOut");

    const struct
    {
        const char *name;
        Rival rival;
    } rivals[] = {
        {"mutt_dotlock", Rival::MuttDotlock},
        {"lockfile", Rival::Lockfile},
        {"fcntl", Rival::Fcntl},
    };
    // The flags say which of the two locks each type takes: the lock file, the kernel lock, both
    // or neither. A new lock type needs its row here with the matching flags.
    const struct
    {
        const char *ours;
        bool lockFile;
        bool kernel;
    } kinds[] = {
        {"tool-default", true, true}, {"native", true, true},  {"kernel", false, true},
        {"lockfile", true, true},     {"dotlock", true, true}, {"dotlock-privileged", true, true},
        {"none", false, false},
    };
    for (const auto &kind : kinds) {
        for (const auto &rival : rivals) {
            // The fcntl rival looks only at the kernel lock, the other two are judged by the lock
            // file. So "kernel" keeps out fcntl but not lockfile, and "none" keeps out nobody.
            // Seven kinds against three rivals give 21 rows.
            const bool keptOut = rival.rival == Rival::Fcntl ? kind.kernel : kind.lockFile;
            QTest::addRow("%s-against-%s", kind.ours, rival.name)
                << QString::fromLatin1(kind.ours) << rival.rival << keptOut;
        }
    }
}

// The table of who keeps whom out, against real lockers holding the
// mailbox: a lock that respects the rival's waits for it and writes behind
// the rival's message, never under its lock.
void TestLockRivals::exclusionTable()
{
    QFETCH(QString, ours);
    QFETCH(Rival, rival);
    QFETCH(bool, keptOut);
    if (!hasPeers())
        QSKIP("lockfile or mutt_dotlock is not installed (Debian packages procmail, mutt)");
    if (python3().isEmpty())
        QSKIP("python3 is not installed");
    // This row runs the command-line tool as a separate process, without naming a lock type; the
    // other rows use the library in this process.
    const bool tool = ours == u"tool-default"_s;
    if (tool && QStringLiteral(MORVANE_MBOXTOOL).isEmpty())
        QSKIP("mboxtool is not built");

    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString rivalFile = dir.filePath(u"rival.eml"_s);
    QVERIFY(writeFile(rivalFile, rivalMessage));
    const QString ourFile = dir.filePath(u"ours.eml"_s);
    QVERIFY(writeFile(ourFile, "From: ours@example.org\nSubject: ours\n\nours\n"));

    MBox mbox;
    if (!tool) {
        bool known = false;
        QVERIFY(mbox.setLockType(MBox::lockTypeFromName(ours, &known)));
        QVERIFY(known);
        // Loads while the mailbox is still free, since load() needs the lock too. The rival's
        // message thus arrives after our entries were read, and save() must append behind it and
        // not at the old end of the file.
        QVERIFY(mbox.load(dir.path()));
        QVERIFY(mbox.appendMessage(makeMessage("From: ours@example.org\nSubject: ours\n\nours\n"))
                    .isValid());
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Started last, so that the rival's 0.6 s are not used up by our own preparation.
    QVERIFY2(startRival(process, rival, dir.path(), rivalFile), "the rival did not take its lock");
    if (tool) {
        const RunResult result =
            runProgram(QStringLiteral(MORVANE_MBOXTOOL), {u"append"_s, dir.path(), ourFile});
        QVERIFY2(result.finished && result.exitCode == 0, qPrintable(describe(result)));
    } else {
        // Where the locks respect each other, this blocks until the rival has written and let go.
        QVERIFY2(mbox.save(), qPrintable(mbox.errorString()));
    }
    // A lock that ignores the rival lets save() return while the rival is still sleeping, so its
    // write must be waited for before the mailbox is read.
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);

    const QStringList found = subjects(dir.path());
    if (keptOut) {
        QCOMPARE(found, QStringList({u"one"_s, u"two"_s, u"rival"_s, u"ours"_s}));
    } else {
        // Without mutual exclusion the order is open: ours usually lands first, during the rival's
        // sleep. Only the loss of a message would be an error.
        QCOMPARE(found.size(), 4);
        QVERIFY(found.contains(u"rival"_s) && found.contains(u"ours"_s));
    }
    QVERIFY2(!QFileInfo::exists(dir.path() + u".lock"_s), "a lock file was left behind");
}

// A rival that takes the kernel lock first and then waits for the lock
// file, as mutt and Python's mailbox do: we give the lock file up while we
// wait for the kernel lock, so the rival gets through, and then so do we.
void TestLockRivals::otherOrderIsNotKeptWaiting()
{
    if (python3().isEmpty())
        QSKIP("python3 is not installed");
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString rivalFile = dir.filePath(u"rival.eml"_s);
    QVERIFY(writeFile(rivalFile, rivalMessage));
    MBox mbox;
    // The native type takes both the lock file and the kernel lock, which is what makes a deadlock
    // with the opposite order possible.
    QVERIFY(mbox.setLockType(MBox::NativeLockFile));
    QVERIFY(mbox.load(dir.path()));
    QVERIFY(mbox.appendMessage(makeMessage("From: ours@example.org\nSubject: ours\n\nours\n"))
                .isValid());
    // Holds the kernel lock, lets us start waiting for it, then tries for
    // the lock file for at most a second, well within our patience: had we
    // kept the lock file while we waited, it would give up.
    QProcess rival;
    rival.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // 200 tries 5 ms apart make up the second. O_EXCL makes the creation fail while our lock file
    // exists, and the else branch of the loop runs only if no try succeeded. The rival writes with
    // both locks held and flushes before it gives up either.
    rival.start(python3(),
                {u"-c"_s,
                 u"import fcntl, os, sys, time\n"
                 "box, msg = sys.argv[1], sys.argv[2]\n"
                 "f = open(box, 'r+b')\n"
                 "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                 "print('locked', flush=True)\n"
                 "time.sleep(0.3)\n"
                 "for _ in range(200):\n"
                 "    try:\n"
                 "        os.close(os.open(box + '.lock', os.O_CREAT | os.O_EXCL, 0o600))\n"
                 "        break\n"
                 "    except FileExistsError:\n"
                 "        time.sleep(0.005)\n"
                 "else:\n"
                 "    sys.exit(9)\n"
                 "f.seek(0, 2)\n"
                 "f.write(b'\\n' + open(msg, 'rb').read())\n"
                 "f.flush()\n"
                 "os.unlink(box + '.lock')\n"
                 "fcntl.lockf(f, fcntl.LOCK_UN)\n"_s,
                 dir.path(), rivalFile});
    QVERIFY2(rival.waitForReadyRead(10000) && rival.readLine().trimmed() == "locked",
             "the rival did not take the kernel lock");
    QVERIFY2(mbox.save(), qPrintable(mbox.errorString()));
    QVERIFY(rival.waitForFinished(30000));
    // 0 means that the rival got the lock file; 9 would mean that we kept it for the whole second.
    QCOMPARE(rival.exitCode(), 0);
    // The rival's message comes first because it held the kernel lock from the start and we could
    // write only after it.
    QCOMPARE(subjects(dir.path()), QStringList({u"one"_s, u"two"_s, u"rival"_s, u"ours"_s}));
}

// The other direction: while we hold the native lock, Python's mailbox
// (whose lock() tries once) is refused, and procmail delivering with its
// lock file (":0:") waits until we let go.
void TestLockRivals::peersWaitForOurNativeLock()
{
    if (python3().isEmpty())
        QSKIP("python3 is not installed");
    if (QStandardPaths::findExecutable(u"procmail"_s).isEmpty())
        QSKIP("procmail is not installed (Debian package procmail)");
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    const QString rc = dir.filePath(u"procmailrc"_s);
    // The second colon makes procmail use a lock file named after the target with .lock appended,
    // the same one that we hold. LOCKSLEEP=1 makes it look again every second, so it notices our
    // release soon.
    QVERIFY(writeFile(rc, "LOGFILE=" + QFile::encodeName(dir.filePath(u"procmail.log"_s)) +
                              "\nLOCKSLEEP=1\nDEFAULT=" + QFile::encodeName(dir.path()) +
                              "\n:0:\n" + QFile::encodeName(dir.path()) + '\n'));
    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::NativeLockFile));
    QVERIFY(mbox.load(dir.path()));
    QVERIFY(mbox.lock());

    // A refusal exits with 0 and is told apart by the printed word, so a crash of the script,
    // which prints neither word, is not mistaken for a refused lock.
    const QString pythonLock = u"import mailbox, sys\n"
                               "box = mailbox.mbox(sys.argv[1])\n"
                               "try:\n"
                               "    box.lock()\n"
                               "except mailbox.ExternalClashError as e:\n"
                               "    print('refused')\n"
                               "    sys.exit(0)\n"
                               "box.unlock()\n"
                               "print('locked')\n"_s;
    RunResult python = runProgram(python3(), {u"-c"_s, pythonLock, dir.path()});
    QVERIFY2(python.finished && python.out.trimmed() == "refused", qPrintable(describe(python)));

    QProcess procmail;
    procmail.start(u"procmail"_s, {u"-m"_s, rc});
    QVERIFY2(procmail.waitForStarted(10000), "procmail did not start");
    procmail.write(procmailMessage);
    procmail.closeWriteChannel();
    QVERIFY2(!procmail.waitForFinished(1500), "procmail did not wait for our lock");
    QVERIFY2(readFile(dir.path()) == twoMessages, "procmail wrote while we held the lock");
    QVERIFY(mbox.unlock());
    QVERIFY2(procmail.waitForFinished(30000), "procmail did not deliver once we let go");
    QCOMPARE(procmail.exitCode(), 0);
    // Looks at the raw file, so the separator line is part of what must be found.
    QVERIFY(readFile(dir.path()).contains(procmailMessage));

    // The same script now succeeds, which shows that the earlier refusal was due to our lock.
    python = runProgram(python3(), {u"-c"_s, pythonLock, dir.path()});
    QVERIFY2(python.finished && python.out.trimmed() == "locked", qPrintable(describe(python)));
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
    // The file is empty, so it names no owner, and whether a holder is alive can only be told from
    // the mailbox itself.
    QVERIFY(writeFile(lockFile, QByteArray()));
    QVERIFY(setAge(lockFile, 600));
    PythonHolder rival;
    // Python locks the mailbox, not the lock file it never created. That is enough for the message
    // to report a living holder.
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
    // The messages are picked by position below, so another log line during a failed load() means
    // adjusting the count and perhaps the indexes.
    QCOMPARE(said.size(), 4);
    QCOMPARE(said.at(2), mbox.errorString());
    // The start ends in the first digit of the age, so 600 and 601 both pass, and the unchecked
    // digits lie between the two comparisons.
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
    // No process holds the mailbox, but 10 s is below the limit of 300 s, so the file may belong
    // to a locker that has only just created it.
    QTest::newRow("dead-holder-young-file-refused")
        << false << 10 << false
        << u"lock file {lock} is 10 s old, younger than 300 s; no process holds the mailbox: not "
           "removed"_s;
    // The file is old enough at 600 s, but a living holder outweighs its age.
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
    // A shared lock is enough to count as a holder.
    if (liveHolder)
        QVERIFY(rival.start(u"sh"_s, dir.path()));
    // The path and the pid are known only at run time, so the rows carry placeholders. Without a
    // rival pid() gives 0, but those rows have no {pid} to fill.
    report.replace(u"{lock}"_s, lockFile).replace(u"{pid}"_s, QString::number(rival.pid()));

    QString said;
    // 300 is the minimum age in seconds and reappears in the expected report of the young file, so
    // the two have to change together.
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
    // Freshly written, so it is far below the 20 s at which lockfile would break it when the 1.5 s
    // bound strikes.
    QVERIFY(writeFile(lockFile, QByteArray()));

    MBox mbox;
    Morvane::LockTimings timings;
    // In milliseconds. The same number is part of the log message expected below.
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
    // Creates a link at the mailbox path to a target that does not exist. An existence check
    // follows the link and reports nothing there, and a plain create would then make the target
    // instead of failing.
    QVERIFY(QFile::link(target, dir.path()));

    MBox mbox;
    QVERIFY2(!mbox.load(dir.path()), "load() created a mailbox through a dangling symlink");
    QVERIFY2(!QFileInfo::exists(target), "the symlink's target was created");
    // Repeats the check with another lock type, since the first object used the default one and
    // creation must refuse the link with either.
    MBox tool;
    QVERIFY(tool.setLockType(MBox::KernelLock));
    QVERIFY(!tool.load(dir.path()));
    QVERIFY(!QFileInfo::exists(target));
}

void TestLockRivals::newMailboxIsPrivate()
{
    MailboxDir dir;
    QVERIFY(dir.isValid());
    // With a mask of 0 the file gets exactly the mode that was asked for. Under a common mask such
    // as 077 even a request for 0666 would end up as 0600 and hide a mistake.
    const mode_t saved = ::umask(0);
    MBox mbox;
    // Kept in a variable and checked only after the mask is restored: the mask belongs to the
    // whole process, and a failing QVERIFY here would return and leave it at 0 for later tests.
    const bool loaded = mbox.load(dir.path());
    ::umask(saved);
    QVERIFY2(loaded, "a new mailbox could not be created");
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(dir.path()).constData(), &st), 0);
    // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so none of those may
    // be set either.
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
}

// Runs the tests under a QCoreApplication, which gives QTest::qWait() its event loop without
// needing a display. The moc output is included below because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestLockRivals)

#include "tst_lockrivals.moc"
