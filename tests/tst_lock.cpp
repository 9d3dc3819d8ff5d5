// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Tests of the mailbox's locking: the command lines handed to the locking
// programs (through fake programs that log them), the read-only fallback of
// a failed lock, the rules for a held lock, the exclusion the real programs
// give against other mail programs, and the unlock timer.

#include <morvane/mbox.h>

#include "purgefixture.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <utility>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using Morvane::MBox;
using namespace TestUtil;

using Calls = QList<QStringList>;

namespace {

// Checks how MBox takes, keeps and gives back its lock, mostly by running it against shell scripts
// that stand in for the locking programs. FakeSetup makes those scripts the whole of PATH, each
// script logs its arguments, and the tests read and clear that log with takeCalls() between steps
// to see which step ran what. A file beside a script sets its exit code, so failures can be
// staged. Tests with the real programs use the normal PATH and are skipped where the programs are
// missing. The timer tests block or run the event loop on purpose, since the unlock timer can fire
// just while events are processed.
const QString lockfileName = u"lockfile"_s;
const QString dotlockName = u"mutt_dotlock"_s;

const QByteArray firstMessage = "Subject: one\n\nbody one\n";
const QByteArray secondMessage = "Subject: two\n\nbody two\n";
// The separators have 44 bytes and the first message 23, so with the blank line the second
// separator starts at 68. The blank line before a separator is not part of the message: a raw read
// gives back exactly firstMessage.
const QByteArray twoMessages = "From a@example.org Mon Jan  1 00:00:00 2024\n" + firstMessage +
                               "\nFrom b@example.org Mon Jan  1 00:00:01 2024\n" + secondMessage +
                               "\n";

// Both dotlock types run the same program and differ in the -p argument. Any type other than
// LockfileTool ends up as mutt_dotlock here, so pass just types that run a program.
QString programFor(MBox::LockType type)
{
    return type == MBox::LockfileTool ? lockfileName : dotlockName;
}

// Stand-ins for the locking programs: shell scripts of the same names that
// append their name, their arguments (one a line) and an end marker to a
// log, and exit with the code the test wrote into "<name>.rc" ("crash" makes
// them die of a signal). The fake lockfile creates the lock file it was
// given, as the real one does, so that unlock() has a file to remove, and
// the fake mutt_dotlock creates FILE.lock, so that the mailbox finds the lock
// file it checks before every write (it cannot remove it again with shell
// builtins alone; the next lock reuses it). Only shell builtins are used, so
// the scripts work with nothing else on PATH.
class FakePrograms
{
public:
    // The first failing step stops the rest and leaves isValid() false; a test must check that
    // before it relies on the scripts.
    explicit FakePrograms(const QString &dir) : m_dir(dir)
    {
        m_valid = QDir().mkpath(dir) && write(lockfileName, true) && write(dotlockName, false);
    }

    bool isValid() const { return m_valid; }
    QString dir() const { return m_dir; }

    // The code stays in force for all later runs of that program until it is set again. With no
    // such file the script exits with 0.
    bool setExitCode(const QString &program, const QByteArray &code)
    {
        return writeFile(m_dir + u'/' + program + u".rc"_s, code + '\n');
    }

    // Every run since the last call, each as the program name followed by
    // its arguments.
    Calls takeCalls()
    {
        QFile log(logPath());
        Calls calls;
        // The scripts create the log on their first run, so a log that is not there means that
        // nothing ran.
        if (!log.open(QIODevice::ReadOnly))
            return calls;
        QStringList call;
        // The log "lockfile", "-l20", "-r5", "/t/inbox.lock", "<end>", one per line, becomes one
        // call of four strings. An argument that contains a newline would come out as two.
        for (const QByteArray &line : log.readAll().split('\n')) {
            if (line == "<end>") {
                // Moves the finished call into the list and leaves an empty one behind for the
                // next run.
                calls.append(std::exchange(call, {}));
            } else if (!line.isEmpty() || !call.isEmpty()) {
                // An empty line inside a call is an empty argument and is kept. The empty piece
                // that split() yields after the last newline is dropped, because no call has begun
                // there.
                call.append(QString::fromLocal8Bit(line));
            }
        }
        log.close();
        // Removing the log is what makes the next takeCalls() report later runs alone. Tests also
        // call it just to discard what earlier steps logged.
        log.remove();
        return calls;
    }

private:
    QString logPath() const { return m_dir + u"/calls.log"_s; }

    bool write(const QString &program, bool createsLockFile)
    {
        const QString rcPath = m_dir + u'/' + program + u".rc"_s;
        // The call is logged before the exit code is looked at, so a run that fails or crashes is
        // counted too. All three values go into one arg() call, so a percent sign in a path is not
        // taken for a place marker. The script puts the paths between single quotes, so the
        // directory name must not contain one.
        QString script =
            u"#!/bin/sh\n"
            "{ printf '%s\\n' %1; for a in \"$@\"; do printf '%s\\n' \"$a\"; done;"
            " printf '<end>\\n'; } >> '%2'\n"
            "rc=0\n"
            "if [ -f '%3' ]; then read -r rc < '%3'; fi\n"
            "if [ \"$rc\" = crash ]; then kill -9 $$; fi\n"_s.arg(program, logPath(), rcPath);
        // The lock file is the last argument, which the loop finds by overwriting "last" until the
        // arguments run out. Redirecting the empty command ":" then creates the file without an
        // outside program.
        if (createsLockFile)
            script += u"if [ \"$rc\" = 0 ]; then for a in \"$@\"; do last=$a; done; : > \"$last\"; "
                      "fi\n"_s;
        else
            script += u"if [ \"$rc\" = 0 ] && [ \"$1\" != -u ]; then for a in \"$@\"; do last=$a; "
                      "done; : > \"$last.lock\"; fi\n"_s;
        // Reached with the code from the file or with 0; a run told to crash has killed itself
        // before this.
        script += u"exit \"$rc\"\n"_s;
        QFile file(m_dir + u'/' + program);
        // The owner's execute bit is needed for the script to be found on PATH and started.
        return file.open(QIODevice::WriteOnly) && file.write(script.toLocal8Bit()) > 0 &&
               file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                   QFileDevice::ExeOwner);
    }

    QString m_dir;
    bool m_valid = false;
};

// Replaces the executable search path for one test.
class PathGuard
{
public:
    // The old value is saved before set() replaces it, and later calls of set() leave the saved
    // one alone, so the destructor goes back to the original PATH however often a test changed it.
    explicit PathGuard(const QString &path) : m_saved(qgetenv("PATH")) { set(path); }
    ~PathGuard() { qputenv("PATH", m_saved); }
    void set(const QString &path) { qputenv("PATH", QFile::encodeName(path)); }

private:
    QByteArray m_saved;
};

// What most tests start from: a temporary directory with the fake programs
// in "bin", which alone make up PATH while the object lives, and the
// mailbox file "inbox" beside them.
struct FakeSetup
{
    // The order of these members matters: the scripts are written into the directory and PATH is
    // pointed at the scripts. Destruction runs backwards, so PATH is restored before the directory
    // goes away.
    QTemporaryDir dir;
    FakePrograms fakes{dir.filePath(u"bin"_s)};
    PathGuard path{fakes.dir()};
    const QString mailbox = dir.filePath(u"inbox"_s);

    // Writing the mailbox is a separate step, because some tests choose its name themselves.
    bool isValid() const { return dir.isValid() && fakes.isValid(); }
    // Whether the mailbox file now holds twoMessages.
    bool writeMailbox() const { return writeFile(mailbox, twoMessages); }
};

// Whether a write lock on `path` can be had through a descriptor of its
// own, as another process would try it: open-file-description locks of two
// descriptions conflict also within one process. The mailbox may keep its
// file open between locks; what must go is the record lock.
bool kernelLockFree(const QString &path)
{
    // Opened for writing too, since a write lock needs a writable descriptor.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    // A file that cannot be opened counts as not free, so a missing mailbox fails the test instead
    // of passing it.
    if (fd < 0)
        return false;
    // Zeroing sets start and length to 0, which covers the whole file however long it grows, and
    // the process id to 0, which open-file-description locks require.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_OFD_SETLK returns at once when another lock is in the way. If the probe succeeds, closing
    // the descriptor gives its own lock back.
    const bool free = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    ::close(fd);
    return free;
}

// Keeps the thread busy without running its event loop, so no timer fires.
void spin(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (!clock.hasExpired(milliseconds)) {
    }
}

// Text without "<dir>" comes back unchanged. That keeps names such as "-inbox" relative, which the
// rows with a leading dash need.
QString expand(QString text, const QString &dir)
{
    return text.replace(u"<dir>"_s, dir);
}

QStringList expand(QStringList list, const QString &dir)
{
    // The list was passed by value, so the items are rewritten in the function's own copy.
    for (QString &item : list)
        item = expand(item, dir);
    return list;
}

} // namespace

// Slots ending in _data supply the rows for the slot they are named after. Every test makes its
// own directory and mailbox, so their order does not matter; initTestCase() is the one that has to
// come first, and QtTest runs it before the others.
class TestLock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void programArguments_data();
    void programArguments();
    void failingProgram_data();
    void failingProgram();
    void repeatedCallsRunNothing_data();
    void repeatedCallsRunNothing();
    void setLockTypeWhileLocked_data();
    void setLockTypeWhileLocked();
    void setLockTypeMissingProgram_data();
    void setLockTypeMissingProgram();
    void lockFileChangedWhileHeld();
    void lockTypeOutsideEnum();
    void vanishedLockFile();
    void lockFileNotRegular_data();
    void lockFileNotRegular();
    void lockTypeNames_data();
    void lockTypeNames();

    void realLockKeepsOthersOut_data();
    void realLockKeepsOthersOut();
    void realLockRefusesSecondMailbox();

    void unlockTimerReleasesLock_data();
    void unlockTimerReleasesLock();
    void readSharesTimedLock();
    void readReleasesAtOnce_data();
    void readReleasesAtOnce();
    void unlockTimerWaitsForOwnWork_data();
    void unlockTimerWaitsForOwnWork();
};

void TestLock::initTestCase()
{
    enableDebugLog();
    // A failure here keeps QtTest from running the tests, so none of them reports on open files
    // from a check that cannot work.
    QVERIFY2(QDir(u"/proc/self/fd"_s).exists(), "the open-file checks need /proc/self/fd");
}

void TestLock::programArguments_data()
{
    QTest::addColumn<MBox::LockType>("type");
    // "<dir>" stands for the test's directory, which is also the current one.
    QTest::addColumn<QString>("mailbox");
    QTest::addColumn<QString>("lockFile");
    QTest::addColumn<QStringList>("lockCall");
    QTest::addColumn<QStringList>("unlockCall"); // empty: releasing runs nothing
    QTest::addColumn<QString>("madeLockFile");   // made by lock(), removed by unlock()

    // A shell would split this name at the spaces and run "touch pwned" after the semicolon. The
    // test looks for that file at its end.
    const QString odd = u"<dir>/in box 'q' \"d\"; touch pwned"_s;

    // With no lock file set, the expected name is the mailbox name plus ".lock". Releasing runs no
    // program: the mailbox removes the file itself, so the column for the unlock call is empty.
    QTest::newRow("lockfile-default-lock-file")
        << MBox::LockfileTool << u"<dir>/inbox"_s << QString()
        << QStringList{lockfileName, u"-l20"_s, u"-r5"_s, u"<dir>/inbox.lock"_s} << QStringList()
        << u"<dir>/inbox.lock"_s;
    QTest::newRow("lockfile-set-lock-file")
        << MBox::LockfileTool << u"<dir>/inbox"_s << u"<dir>/my.lock"_s
        << QStringList{lockfileName, u"-l20"_s, u"-r5"_s, u"<dir>/my.lock"_s} << QStringList()
        << u"<dir>/my.lock"_s;
    // mutt_dotlock is given the mailbox and not the lock file. The last column stays empty because
    // the fake script cannot remove FILE.lock on -u, so the test has no removal to check.
    QTest::newRow("dotlock") << MBox::DotlockTool << u"<dir>/inbox"_s << QString()
                             << QStringList{dotlockName, u"<dir>/inbox"_s}
                             << QStringList{dotlockName, u"-u"_s, u"<dir>/inbox"_s} << QString();
    // The release puts -u before -p, and the comparison is exact, so a change of that order fails
    // here.
    QTest::newRow("dotlock-privileged")
        << MBox::DotlockToolPrivileged << u"<dir>/inbox"_s << QString()
        << QStringList{dotlockName, u"-p"_s, u"<dir>/inbox"_s}
        << QStringList{dotlockName, u"-u"_s, u"-p"_s, u"<dir>/inbox"_s} << QString();

    // A name that begins with a dash would be read as an option, so the program must get it with
    // "./" in front. The made file is given by its full path because the current directory is the
    // test's own.
    QTest::newRow("lockfile-dash-mailbox")
        << MBox::LockfileTool << u"-inbox"_s << QString()
        << QStringList{lockfileName, u"-l20"_s, u"-r5"_s, u"./-inbox.lock"_s} << QStringList()
        << u"<dir>/-inbox.lock"_s;
    // Here the mailbox name is ordinary and the chosen lock file has the dash, which shows that
    // the prefix is applied to that name as well.
    QTest::newRow("lockfile-dash-lock-file")
        << MBox::LockfileTool << u"<dir>/inbox"_s << u"-my.lock"_s
        << QStringList{lockfileName, u"-l20"_s, u"-r5"_s, u"./-my.lock"_s} << QStringList()
        << u"<dir>/-my.lock"_s;
    QTest::newRow("dotlock-dash-mailbox")
        << MBox::DotlockTool << u"-inbox"_s << QString() << QStringList{dotlockName, u"./-inbox"_s}
        << QStringList{dotlockName, u"-u"_s, u"./-inbox"_s} << QString();
    QTest::newRow("dotlock-privileged-dash-mailbox")
        << MBox::DotlockToolPrivileged << u"-inbox"_s << QString()
        << QStringList{dotlockName, u"-p"_s, u"./-inbox"_s}
        << QStringList{dotlockName, u"-u"_s, u"-p"_s, u"./-inbox"_s} << QString();

    // The whole odd name has to arrive as a single argument, with its quotes and spaces untouched.
    QTest::newRow("lockfile-shell-characters-one-argument")
        << MBox::LockfileTool << odd << QString()
        << QStringList{lockfileName, u"-l20"_s, u"-r5"_s, odd + u".lock"_s} << QStringList()
        << odd + u".lock"_s;
    QTest::newRow("dotlock-shell-characters-one-argument")
        << MBox::DotlockTool << odd << QString() << QStringList{dotlockName, odd}
        << QStringList{dotlockName, u"-u"_s, odd} << QString();
}

void TestLock::programArguments()
{
    QFETCH(MBox::LockType, type);
    QFETCH(QString, mailbox);
    QFETCH(QString, lockFile);
    QFETCH(QStringList, lockCall);
    QFETCH(QStringList, unlockCall);
    QFETCH(QString, madeLockFile);

    FakeSetup env;
    QVERIFY2(env.isValid(), "cannot write the fake locking programs");
    // Entered before the mailbox is written, since the names with a leading dash are relative to
    // the current directory.
    CurrentDir cwd(env.dir.path());
    QVERIFY(cwd.isValid());
    mailbox = expand(mailbox, env.dir.path());
    lockFile = expand(lockFile, env.dir.path());
    lockCall = expand(lockCall, env.dir.path());
    unlockCall = expand(unlockCall, env.dir.path());
    madeLockFile = expand(madeLockFile, env.dir.path());
    QVERIFY(writeFile(mailbox, twoMessages));

    MBox mbox;
    QVERIFY2(mbox.setLockType(type), "the fake program on PATH was not found");
    mbox.setLockFile(lockFile);
    QVERIFY2(mbox.load(mailbox), "load() failed under a succeeding locking program");
    // load() takes the lock and gives it back, so it accounts for one locking call and, for the
    // dotlock types, one release.
    Calls expected{lockCall};
    if (!unlockCall.isEmpty())
        expected.append(unlockCall);
    QCOMPARE(env.fakes.takeCalls(), expected);

    QVERIFY(mbox.lock());
    // The log was emptied by the check before, so this sees the run of lock() alone.
    QCOMPARE(env.fakes.takeCalls(), Calls{lockCall});
    if (!madeLockFile.isEmpty())
        QVERIFY2(QFile::exists(madeLockFile), "the lock file is missing while the lock is held");

    QVERIFY2(mbox.unlock(), "releasing the lock failed");
    // An empty unlock column means no call at all, which is not the same as one call with an empty
    // list.
    QCOMPARE(env.fakes.takeCalls(), unlockCall.isEmpty() ? Calls() : Calls{unlockCall});
    if (!madeLockFile.isEmpty())
        QVERIFY2(!QFile::exists(madeLockFile), "unlock() left the lock file behind");
    QVERIFY2(!QFile::exists(env.dir.filePath(u"pwned"_s)), "a file name was run through a shell");
}

// The expected messages are exact, down to the double space before the mailbox name and, in the
// privileged form, the second colon.
void TestLock::failingProgram_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::addColumn<QString>("mailbox");
    QTest::addColumn<QByteArray>("exitCode");
    QTest::addColumn<QString>("message");
    // What the failure says about the lock: no program holds anything here.
    QTest::addColumn<QString>("survey");

    QTest::newRow("lockfile-exit-73")
        << MBox::LockfileTool << u"<dir>/inbox"_s << QByteArray("73")
        << uR"(lockfile -l20 -r5  "<dir>/inbox" : Failed ( 73 ) switching to read only mode)"_s
        << u"Cannot lock <dir>/inbox: no lock file <dir>/inbox.lock; no process holds the mailbox"_s;
    // A program that dies of a signal has no exit code of its own, and the message shows -1 in its
    // place.
    QTest::newRow("lockfile-crash")
        << MBox::LockfileTool << u"<dir>/inbox"_s << QByteArray("crash")
        << uR"(lockfile -l20 -r5  "<dir>/inbox" : Failed ( -1 ) switching to read only mode)"_s
        << u"Cannot lock <dir>/inbox: no lock file <dir>/inbox.lock; no process holds the mailbox"_s;
    QTest::newRow("dotlock-exit-3")
        << MBox::DotlockTool << u"<dir>/inbox"_s << QByteArray("3")
        << uR"(mutt_dotlock  "<dir>/inbox" : Failed ( 3 ) switching to read only mode)"_s
        << u"Cannot lock <dir>/inbox: no lock file <dir>/inbox.lock; no process holds the mailbox"_s;
    QTest::newRow("dotlock-privileged-exit-1")
        << MBox::DotlockToolPrivileged << u"<dir>/inbox"_s << QByteArray("1")
        << uR"(mutt_dotlock -p  "<dir>/inbox" : : Failed ( 1 ) switching to read only mode)"_s
        << u"Cannot lock <dir>/inbox: no lock file <dir>/inbox.lock; no process holds the mailbox"_s;
    // The program is handed "./-inbox", but the messages to the user keep the name as it was
    // given. The lock file is named by its full path.
    QTest::newRow("dash-mailbox-message-keeps-own-name")
        << MBox::DotlockTool << u"-inbox"_s << QByteArray("1")
        << uR"(mutt_dotlock  "-inbox" : Failed ( 1 ) switching to read only mode)"_s
        << u"Cannot lock -inbox: no lock file <dir>/-inbox.lock; no process holds the mailbox"_s;
}

void TestLock::failingProgram()
{
    QFETCH(MBox::LockType, type);
    QFETCH(QString, mailbox);
    QFETCH(QByteArray, exitCode);
    QFETCH(QString, message);
    QFETCH(QString, survey);

    FakeSetup env;
    QVERIFY(env.isValid());
    CurrentDir cwd(env.dir.path());
    QVERIFY(cwd.isValid());
    mailbox = expand(mailbox, env.dir.path());
    message = expand(message, env.dir.path());
    survey = expand(survey, env.dir.path());
    QVERIFY(writeFile(mailbox, twoMessages));
    // Must be set before load(), which already runs the locking program.
    QVERIFY(env.fakes.setExitCode(programFor(type), exitCode));

    MBox mbox;
    QVERIFY(mbox.setLockType(type));
    LogCapture messages;
    QVERIFY2(!mbox.load(mailbox), "load() succeeded although the lock failed");
    // Built after the failed load from what the mailbox itself reports, so the log line,
    // errorString() and lockError() are checked against each other.
    const QString said =
        u"Cannot lock mbox file %1: %2"_s.arg(mbox.fileName(), mbox.lockError());
    // The order is part of the test: the program's failure, the state of the lock, the error as
    // stored, and last the line that load() adds when it could not lock.
    QCOMPARE(messages.take(), QStringList({message, survey, said, u"Failed to lock"_s}));
    QCOMPARE(mbox.error(), MBox::LockBusyError);
    QCOMPARE(mbox.errorString(), said);
    QVERIFY2(mbox.isReadOnly(), "a failed lock did not make the mailbox read-only");
    // Takes what follows the first ": " in the survey, here "no lock file <dir>/inbox.lock; no
    // process holds the mailbox", and expects lockError() to end with it.
    QVERIFY2(mbox.lockError().endsWith(survey.section(u": "_s, 1)),
             qPrintable(u"lockError() is: "_s + mbox.lockError()));
    QVERIFY2(!mbox.locked(), "a failed lock counts as held");
    QCOMPARE(env.fakes.takeCalls().size(), 1); // no release of a lock never taken

    QVERIFY2(!mbox.lock(), "lock() succeeded under a failing program");
    // Called directly, lock() gives the first three messages; "Failed to lock" is missing because
    // it comes from load().
    QCOMPARE(messages.take(), QStringList({message, survey, said}));
    QVERIFY2(!isOpenInProcess(mailbox), "a failed lock left the mailbox file open");

    // Read-only came from the failure alone: once the program succeeds and
    // the flag is cleared, the same mailbox loads writable.
    QVERIFY(env.fakes.setExitCode(programFor(type), "0"));
    // Needed because the read-only flag set by the failure would otherwise still be there after
    // the successful load.
    mbox.setReadOnly(false);
    QVERIFY2(mbox.load(mailbox), "the mailbox did not recover once the program succeeded");
    QVERIFY2(!mbox.isReadOnly(), "the mailbox turned read-only without a failure");
}

void TestLock::repeatedCallsRunNothing_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::newRow("lockfile") << MBox::LockfileTool;
    QTest::newRow("dotlock") << MBox::DotlockTool;
    QTest::newRow("dotlock-privileged") << MBox::DotlockToolPrivileged;
}

void TestLock::repeatedCallsRunNothing()
{
    QFETCH(MBox::LockType, type);

    FakeSetup env;
    QVERIFY(env.isValid());
    QVERIFY(env.writeMailbox());

    MBox mbox;
    QVERIFY(mbox.setLockType(type));
    // Nothing has been loaded or locked yet, and unlock() still reports success.
    QVERIFY(mbox.unlock());
    QVERIFY(mbox.load(env.mailbox));
    // lockfile runs once for the load, since its release removes a file without a program.
    // mutt_dotlock runs a second time, with -u.
    QCOMPARE(env.fakes.takeCalls().size(), type == MBox::LockfileTool ? 1 : 2);

    QVERIFY(mbox.unlock());
    QVERIFY2(env.fakes.takeCalls().isEmpty(), "unlock() of an unlocked mailbox ran a program");

    QVERIFY(mbox.lock());
    QCOMPARE(env.fakes.takeCalls().size(), 1);
    // The second lock() succeeds because the lock is already held. Locks are not counted: the
    // single unlock() below releases it.
    QVERIFY(mbox.lock());
    QVERIFY2(env.fakes.takeCalls().isEmpty(), "a second lock() ran the locking program again");

    QVERIFY(mbox.unlock());
    (void)env.fakes.takeCalls();
    // For lockfile a second release would fail, its lock file being gone.
    QVERIFY2(mbox.unlock(), "a second unlock() tried to release again");
    QVERIFY2(env.fakes.takeCalls().isEmpty(), "a second unlock() ran a program");
}

void TestLock::setLockTypeWhileLocked_data()
{
    QTest::addColumn<MBox::LockType>("held");
    QTest::addColumn<MBox::LockType>("requested");
    QTest::addColumn<QString>("nextProgram"); // what the next lock() runs; empty: nothing

    // The third column names the program of the held type, not of the requested one, because the
    // refused change must leave the old type in place.
    QTest::newRow("no-lock-held-refuses-dotlock") << MBox::NoLock << MBox::DotlockTool << QString();
    QTest::newRow("dotlock-held-refuses-lockfile")
        << MBox::DotlockTool << MBox::LockfileTool << dotlockName;
    QTest::newRow("lockfile-held-refuses-no-lock")
        << MBox::LockfileTool << MBox::NoLock << lockfileName;
}

void TestLock::setLockTypeWhileLocked()
{
    QFETCH(MBox::LockType, held);
    QFETCH(MBox::LockType, requested);
    QFETCH(QString, nextProgram);

    FakeSetup env;
    QVERIFY(env.isValid());
    QVERIFY(env.writeMailbox());

    MBox mbox;
    QVERIFY(mbox.setLockType(held));
    QVERIFY(mbox.load(env.mailbox));
    QVERIFY(mbox.lock());
    LogCapture messages;
    // The fakes for both programs are on PATH, so a missing program cannot be the reason for the
    // refusal.
    QVERIFY2(!mbox.setLockType(requested), "the lock type changed while locked");
    QCOMPARE(messages.take(), QStringList{u"File is currently locked."_s});
    QVERIFY(mbox.unlock());

    (void)env.fakes.takeCalls();
    // Locking again reveals which type is in force. The log was cleared just before, so the runs
    // of load() and the first lock() do not count.
    QVERIFY(mbox.lock());
    const Calls calls = env.fakes.takeCalls();
    // With NoLock the list stays empty, so the first element may be read just when a program was
    // expected.
    QCOMPARE(calls.size(), nextProgram.isEmpty() ? 0 : 1);
    if (!nextProgram.isEmpty())
        QCOMPARE(calls.constFirst().constFirst(), nextProgram);
}

void TestLock::setLockTypeMissingProgram_data()
{
    QTest::addColumn<MBox::LockType>("current");
    QTest::addColumn<MBox::LockType>("requested");
    QTest::addColumn<QString>("message");

    // The current type uses a different program from the requested one in all three rows, so the
    // next lock shows which of them is in force.
    QTest::newRow("lockfile") << MBox::DotlockTool << MBox::LockfileTool
                              << u"Could not find the lockfile executable"_s;
    QTest::newRow("dotlock") << MBox::LockfileTool << MBox::DotlockTool
                             << u"Could not find the mutt_dotlock executable"_s;
    QTest::newRow("dotlock-privileged") << MBox::LockfileTool << MBox::DotlockToolPrivileged
                                        << u"Could not find the mutt_dotlock executable"_s;
}

void TestLock::setLockTypeMissingProgram()
{
    QFETCH(MBox::LockType, current);
    QFETCH(MBox::LockType, requested);
    QFETCH(QString, message);

    FakeSetup env;
    QVERIFY(env.isValid());
    const QString emptyDir = env.dir.filePath(u"empty"_s);
    QVERIFY(QDir().mkpath(emptyDir));
    QVERIFY(env.writeMailbox());

    MBox mbox;
    QVERIFY(mbox.setLockType(current));
    QVERIFY(mbox.load(env.mailbox));

    // PATH changes after the first type was accepted and the mailbox loaded, because both need the
    // fake programs. From here setLockType() finds neither of them.
    env.path.set(emptyDir);
    LogCapture messages;
    QVERIFY2(!mbox.setLockType(requested), "a lock type without its program was accepted");
    QCOMPARE(messages.take(), QStringList{message});

    // The previous type is still in force: the next lock runs its program.
    env.path.set(env.fakes.dir());
    (void)env.fakes.takeCalls();
    // The earlier calls were discarded, so exactly one run is expected, and its first string tells
    // the program.
    QVERIFY(mbox.lock());
    const Calls calls = env.fakes.takeCalls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.constFirst().constFirst(), programFor(current));
}

void TestLock::lockFileChangedWhileHeld()
{
    FakeSetup env;
    QVERIFY(env.isValid());
    const QString ownLock = env.mailbox + u".lock"_s;
    const QString otherLock = env.dir.filePath(u"other.lock"_s);
    QVERIFY(env.writeMailbox());

    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::LockfileTool));
    QVERIFY(mbox.load(env.mailbox));
    QVERIFY(mbox.lock());
    QVERIFY(QFile::exists(ownLock));

    // Another program holds the lock file of the new name.
    QVERIFY(writeFile(otherLock, "another program's lock"));
    // The new name is accepted while the lock is held, but the held lock stays tied to the file it
    // was taken with.
    mbox.setLockFile(otherLock);
    QVERIFY2(mbox.unlock(), "releasing the lock taken with the old name failed");
    QVERIFY2(!QFile::exists(ownLock), "unlock() left the lock file it created");
    QVERIFY2(QFile::exists(otherLock), "unlock() removed a lock file it did not create");

    // The new name counts from the next lock on.
    QVERIFY(QFile::remove(otherLock));
    (void)env.fakes.takeCalls();
    QVERIFY(mbox.lock());
    // Just the last argument differs from the earlier runs; options and program stay the same.
    const Calls expected{{lockfileName, u"-l20"_s, u"-r5"_s, otherLock}};
    QCOMPARE(env.fakes.takeCalls(), expected);
    QVERIFY(mbox.unlock());
    QVERIFY2(!QFile::exists(otherLock), "unlock() left the lock file of the new name");
}

void TestLock::lockTypeOutsideEnum()
{
    FakeSetup env;
    QVERIFY(env.isValid());
    QVERIFY(env.writeMailbox());

    MBox mbox;
    LogCapture messages;
    // setLockType() accepts the value, so the failure has to come from lock(), which finds no
    // method for it.
    QVERIFY(mbox.setLockType(static_cast<MBox::LockType>(7)));
    QVERIFY2(!mbox.load(env.mailbox), "a lock type that names no method locked the mailbox");
    // One line and not four: with no program run there is no program failure and no survey to
    // report, just what load() adds.
    QCOMPARE(messages.take(), QStringList{u"Failed to lock"_s});
    QVERIFY2(!mbox.lock(), "lock() succeeded with a type that names no method");
    QVERIFY(!mbox.locked());
    QVERIFY2(!mbox.isReadOnly(), "no program failed, yet the mailbox became read-only");
    // Nothing is held after the failed lock(), so there is nothing to release and unlock()
    // succeeds.
    QVERIFY(mbox.unlock());
    // The earlier messages were taken after load(), so this covers lock() and unlock() alone.
    QVERIFY2(messages.take().isEmpty(), "lock() of an unknown type wrote a message");
    QVERIFY2(env.fakes.takeCalls().isEmpty(), "a lock type outside the enum ran a program");
    QVERIFY2(!isOpenInProcess(env.mailbox), "a failed lock() left the file open");
}

void TestLock::vanishedLockFile()
{
    FakeSetup env;
    QVERIFY(env.isValid());
    const QString lockFile = env.mailbox + u".lock"_s;
    QVERIFY(env.writeMailbox());

    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::LockfileTool));
    QVERIFY(mbox.load(env.mailbox));
    QVERIFY(mbox.lock());
    QVERIFY(isOpenInProcess(env.mailbox));

    // Deletes the lock file behind the mailbox's back, as another program that thinks it stale
    // might do.
    QVERIFY(QFile::remove(lockFile));
    LogCapture messages;
    QVERIFY2(!mbox.unlock(), "unlock() succeeded without a lock file to remove");
    // The lost lock has an error of its own, apart from LockBusyError, which stands for a lock
    // that could not be taken.
    QCOMPARE(mbox.error(), MBox::LockLostError);
    QVERIFY2(!mbox.locked(), "a lost lock is still held after unlock()");
    QVERIFY2(!isOpenInProcess(env.mailbox), "a failed release left the file open");
    // Two lines are expected: what was found in place of the lock file, then the error that the
    // mailbox stored.
    QCOMPARE(messages.take(),
             QStringList({u"Lock file "_s + lockFile +
                              u" is no longer ours: found no lock file: it was removed; left in "
                              "place"_s,
                          mbox.errorString()}));
    QVERIFY2(mbox.errorString().contains(lockFile), qPrintable(mbox.errorString()));
    // The failed unlock() gave the lock up, so this call finds nothing held and succeeds.
    QVERIFY2(mbox.unlock(), "unlock() failed once more after the lost lock was given up");

    // A lock file of the same name is another program's, not ours back:
    // unlock() leaves it alone, and lock() waits for it like for any other.
    (void)env.fakes.takeCalls();
    QVERIFY(mbox.lock());
    QVERIFY(QFile::remove(lockFile));
    QVERIFY(writeFile(lockFile, "another program's lock"));
    // The name matches but the file is not the one that lock() left, so unlock() must not delete
    // it on the name alone.
    QVERIFY2(!mbox.unlock(), "unlock() took another program's lock file for its own");
    QCOMPARE(readFile(lockFile), QByteArray("another program's lock"));
    QVERIFY2(!mbox.locked(), "a lost lock is still held after unlock()");
    // The test clears the foreign file away itself, because the load below needs the lock to be
    // free.
    QVERIFY(QFile::remove(lockFile));
    QVERIFY2(mbox.load(env.mailbox), "the mailbox did not lock again once the lock was free");
    QVERIFY2(!QFile::exists(lockFile), "the new lock was not released");
}

void TestLock::lockFileNotRegular_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::addColumn<QString>("lockFile"); // relative to the test's directory; empty: FILE.lock
    // An empty name leaves the default in force, so the directory is put at FILE.lock. The next
    // row covers a lock file that the caller chose.
    QTest::newRow("lockfile-directory-beside-mailbox") << MBox::LockfileTool << QString();
    QTest::newRow("lockfile-chosen-directory") << MBox::LockfileTool << u"locks"_s;
    QTest::newRow("dotlock-directory-beside-mailbox") << MBox::DotlockTool << QString();
}

// lockfile would wait for ever to make a lock file where a directory is.
void TestLock::lockFileNotRegular()
{
    QFETCH(MBox::LockType, type);
    QFETCH(QString, lockFile);

    FakeSetup env;
    QVERIFY(env.isValid());
    QVERIFY(env.writeMailbox());
    const QString directory =
        lockFile.isEmpty() ? env.mailbox + u".lock"_s : env.dir.filePath(lockFile);
    // The directory stands where the lock file belongs before the mailbox does anything, so load()
    // has to notice it when it locks.
    QVERIFY(QDir().mkpath(directory));

    MBox mbox;
    QVERIFY(mbox.setLockType(type));
    if (!lockFile.isEmpty())
        mbox.setLockFile(directory);
    LogCapture messages;
    QVERIFY2(!mbox.load(env.mailbox), "a directory served as lock file");
    // There is no exit code in the messages because the mailbox turns the lock down before it
    // starts a program. The mailbox still falls back to read-only, as after a program that failed.
    QCOMPARE(messages.take(),
             QStringList({u"Lock file %1 is a directory and not a regular file: switching to read "
                          "only mode"_s.arg(directory),
                          u"Cannot lock mbox file %1: the lock file %2 is a directory, not a "
                          "regular file"_s.arg(env.mailbox, directory),
                          u"Failed to lock"_s}));
    QVERIFY2(env.fakes.takeCalls().isEmpty(), "the locking program ran on a directory");
    QVERIFY(mbox.isReadOnly());
    QCOMPARE(mbox.lockError(),
             u"the lock file %1 is a directory, not a regular file"_s.arg(directory));
    // The refused lock must not have removed or replaced the directory.
    QVERIFY(QFileInfo(directory).isDir());
}

void TestLock::lockTypeNames_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::addColumn<QString>("name");
    QTest::newRow("lockfile") << MBox::LockfileTool << u"lockfile"_s;
    QTest::newRow("dotlock") << MBox::DotlockTool << u"dotlock"_s;
    QTest::newRow("dotlock-privileged") << MBox::DotlockToolPrivileged << u"dotlock-privileged"_s;
    QTest::newRow("none") << MBox::NoLock << u"none"_s;
    QTest::newRow("kernel") << MBox::KernelLock << u"kernel"_s;
    QTest::newRow("native") << MBox::NativeLockFile << u"native"_s;
}

void TestLock::lockTypeNames()
{
    QFETCH(MBox::LockType, type);
    QFETCH(QString, name);
    QCOMPARE(MBox::lockTypeName(type), name);
    bool ok = false;
    // Name and type must convert both ways. The flag is needed besides the result, because NoLock
    // is returned both for "none" and for an unknown name.
    QCOMPARE(MBox::lockTypeFromName(name, &ok), type);
    QVERIFY(ok);
    QVERIFY(MBox::lockTypeNames().contains(name));
    // Tied to the six rows above: a new lock type needs a row there and a new count here.
    QCOMPARE(MBox::lockTypeNames().size(), 6);
    // Upper case plus an "x", such as "LOCKFILEx", matches no name in either case. The flag was
    // true before, so the call has to clear it.
    QCOMPARE(MBox::lockTypeFromName(name.toUpper() + u"x"_s, &ok), MBox::NoLock);
    QVERIFY2(!ok, "an unknown name was taken for a lock type");
    QVERIFY(MBox::lockTypeName(static_cast<MBox::LockType>(7)).isEmpty());
}

void TestLock::realLockKeepsOthersOut_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::newRow("lockfile") << MBox::LockfileTool;
    QTest::newRow("dotlock") << MBox::DotlockTool;
    QTest::newRow("dotlock-privileged") << MBox::DotlockToolPrivileged;
    QTest::newRow("native") << MBox::NativeLockFile;
}

// Every lock type makes the dot-lock "<mailbox>.lock" that both programs
// respect, so each is probed with both.
void TestLock::realLockKeepsOthersOut()
{
    QFETCH(MBox::LockType, type);

    // Looked up on the normal PATH, since this test has no FakeSetup. Both programs are needed in
    // every row, because each lock is probed with both.
    const QString lockfile = QStandardPaths::findExecutable(lockfileName);
    if (lockfile.isEmpty())
        QSKIP("lockfile is not installed (Debian package procmail)");
    const QString dotlock = QStandardPaths::findExecutable(dotlockName);
    if (dotlock.isEmpty())
        QSKIP("mutt_dotlock is not installed (Debian package mutt)");

    MailboxDir dir;
    const QString mailbox = dir.path();
    const QString lockFile = mailbox + u".lock"_s;
    QVERIFY(dir.write(twoMessages));

    MBox mbox;
    QVERIFY(mbox.setLockType(type));
    QVERIFY2(mbox.load(mailbox), "load() failed with the real locking program");
    // A lock file left by load() would make the lock() below fail or wait for a reason of its own.
    QVERIFY2(!QFile::exists(lockFile), "load() left its lock behind");

    QVERIFY2(mbox.lock(), "the real locking program failed on a free mailbox");
    QVERIFY2(QFile::exists(lockFile), "the lock left no lock file");
    // No retries, so the probe returns at once.
    int rc = QProcess::execute(lockfile, {u"-r0"_s, lockFile});
    // QProcess::execute() gives negative values when the program could not start or crashed. A
    // code above 0 shows that it ran and refused.
    QVERIFY2(rc > 0, qPrintable(u"lockfile took the held lock (exit %1)"_s.arg(rc)));
    rc = QProcess::execute(dotlock, {u"-r"_s, u"0"_s, mailbox});
    QVERIFY2(rc > 0, qPrintable(u"mutt_dotlock took the held lock (exit %1)"_s.arg(rc)));

    QVERIFY2(mbox.unlock(), "the real release failed");
    QVERIFY2(!QFile::exists(lockFile), "unlock() left the lock file behind");
    // The same probes must succeed now, which shows that the refusals above came from the
    // mailbox's lock.
    rc = QProcess::execute(lockfile, {u"-r0"_s, lockFile});
    QVERIFY2(rc == 0, qPrintable(u"lockfile failed after the release (exit %1)"_s.arg(rc)));
    // The successful probe created the lock file itself; left in place, it would keep mutt_dotlock
    // out in the next probe.
    QVERIFY(QFile::remove(lockFile));
    rc = QProcess::execute(dotlock, {u"-r"_s, u"0"_s, mailbox});
    QVERIFY2(rc == 0, qPrintable(u"mutt_dotlock failed after the release (exit %1)"_s.arg(rc)));
    // Gives back the lock that the last probe took.
    QCOMPARE(QProcess::execute(dotlock, {u"-u"_s, mailbox}), 0);
}

// A mailbox that locks with the other program is kept out too, and falls
// back to read-only. (Not the other way round: lockfile -l20 -r5 would wait
// about 40 s before giving up.)
void TestLock::realLockRefusesSecondMailbox()
{
    if (QStandardPaths::findExecutable(lockfileName).isEmpty())
        QSKIP("lockfile is not installed (Debian package procmail)");
    if (QStandardPaths::findExecutable(dotlockName).isEmpty())
        QSKIP("mutt_dotlock is not installed (Debian package mutt)");

    MailboxDir dir;
    const QString mailbox = dir.path();
    QVERIFY(dir.write(twoMessages));

    MBox first;
    // The two mailboxes use different programs, so what keeps the second one out is the lock file
    // that both programs respect.
    QVERIFY(first.setLockType(MBox::LockfileTool));
    QVERIFY(first.load(mailbox));
    QVERIFY(first.lock());

    MBox second;
    QVERIFY(second.setLockType(MBox::DotlockTool));
    LogCapture messages;
    QVERIFY2(!second.load(mailbox), "a second mailbox took a lock that was held");
    // mutt_dotlock reports a lock that stays taken through all its retries
    // with 3. The first mailbox's kernel lock shows that the lock lives.
    const QStringList said = messages.take();
    // Checked before the single lines are read, so that at(0) to at(3) are valid.
    QCOMPARE(said.size(), 4);
    QCOMPARE(said.at(0),
             u"mutt_dotlock  \"%1\" : Failed ( 3 ) switching to read only mode"_s.arg(mailbox));
    // One arg() call fills both places marked %1, the mailbox and the start of the lock file's
    // name.
    const QString survey = u"Cannot lock %1: lock file %1.lock, "_s.arg(mailbox);
    // The age of the lock file varies from run to run, so the text before and after it is compared
    // and the number is left out.
    QVERIFY2(said.at(1).startsWith(survey) &&
                 said.at(1).endsWith(u" s old; held by a running process"_s),
             qPrintable(said.at(1)));
    QCOMPARE(said.at(2), second.errorString());
    QCOMPARE(second.error(), MBox::LockBusyError);
    QCOMPARE(said.at(3), u"Failed to lock"_s);
    QVERIFY2(second.isReadOnly(), "the refused mailbox did not turn read-only");

    QVERIFY(first.unlock());
    // The refusal made the second mailbox read-only, and the flag has to be cleared by hand before
    // the load can show that it stays writable.
    second.setReadOnly(false);
    QVERIFY2(second.load(mailbox), "the second mailbox could not lock after the release");
    QVERIFY(!second.isReadOnly());
}

void TestLock::unlockTimerReleasesLock_data()
{
    QTest::addColumn<MBox::LockType>("type");
    QTest::newRow("no-lock") << MBox::NoLock;
    QTest::newRow("lockfile-removes-lock-file") << MBox::LockfileTool;
}

void TestLock::unlockTimerReleasesLock()
{
    QFETCH(MBox::LockType, type);

    FakeSetup env;
    QVERIFY(env.isValid());
    const QString lockFile = env.mailbox + u".lock"_s;
    QVERIFY(env.writeMailbox());

    MBox mbox;
    QVERIFY(mbox.setLockType(type));
    QVERIFY(mbox.load(env.mailbox));
    // Set after the load, so the timer belongs to the lock() that follows.
    mbox.setUnlockTimeout(500);
    QVERIFY(mbox.lock());

    // 600 ms is longer than the timeout of 500 ms, so the timer is overdue here and is held back
    // just by the event loop not running.
    spin(600);
    QVERIFY2(mbox.locked(), "the lock went away without the event loop running");
    QVERIFY2(isOpenInProcess(env.mailbox), "the file is closed while the lock is held");
    // The lock file is there for lockfile and absent for NoLock, so one comparison serves both
    // rows.
    QCOMPARE(QFile::exists(lockFile), type == MBox::LockfileTool);

    // This macro processes events while it waits, which gives the overdue timer its chance. The 10
    // s are an upper limit, not a delay.
    QTRY_VERIFY_WITH_TIMEOUT(!mbox.locked(), 10000);
    QVERIFY2(kernelLockFree(env.mailbox), "the timer released the lock but kept the record lock");
    QVERIFY2(!QFile::exists(lockFile), "the timer left the lock file behind");
}

void TestLock::readSharesTimedLock()
{
    MailboxDir dir;
    const QString mailbox = dir.path();
    QVERIFY(dir.write(twoMessages));

    MBox mbox;
    QVERIFY(mbox.load(mailbox));
    const QList<Morvane::MBoxEntry> entries = mbox.entries();
    QCOMPARE(entries.size(), 2);
    // Long enough, against the 1500 ms between the reads, that a restart by
    // the second read shows in when the lock goes.
    constexpr int timeout = 2000;
    mbox.setUnlockTimeout(timeout);

    QElapsedTimer clock;
    // Started before the first read, and so before the timer. The time measured below therefore
    // cannot come out shorter than the time the timer ran.
    clock.start();
    QCOMPARE(mbox.readRawMessage(entries.at(0)), firstMessage);
    QVERIFY2(mbox.locked() && isOpenInProcess(mailbox), "a timed read did not keep the lock");

    // No events are processed during the wait, so the timer cannot fire between the two reads.
    spin(1500);
    QCOMPARE(mbox.readRawMessage(entries.at(1)), secondMessage);
    QVERIFY2(mbox.locked(), "the lock went away before its timeout");

    QTRY_VERIFY_WITH_TIMEOUT(!mbox.locked(), 10000);
    const qint64 releasedAfter = clock.elapsed();
    // The first read sets the timer to about 2000 ms. Had the second read, at 1500 ms or later,
    // started it again, the lock could not go before 3500 ms, which is the limit here.
    QVERIFY2(
        releasedAfter < 1500 + timeout,
        qPrintable(u"released after %1 ms: the read made while locked restarted the timer"_s.arg(
            releasedAfter)));
    QVERIFY2(kernelLockFree(mailbox), "the timer released the lock but kept the record lock");
}

void TestLock::readReleasesAtOnce_data()
{
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("headersOnly");

    // With a timeout of 0 or below, no timer holds the lock and the raw read gives it back before
    // it returns.
    QTest::newRow("raw-read-zero-timeout") << 0 << false;
    QTest::newRow("raw-read-negative-timeout") << -1 << false;
    // Reading headers gives the lock back at once even with a long timeout. The 10 s make sure
    // that a timer cannot be what released it.
    QTest::newRow("headers-read-despite-timeout") << 10000 << true;
}

void TestLock::readReleasesAtOnce()
{
    QFETCH(int, timeout);
    QFETCH(bool, headersOnly);

    MailboxDir dir;
    const QString mailbox = dir.path();
    QVERIFY(dir.write(twoMessages));

    MBox mbox;
    QVERIFY(mbox.load(mailbox));
    QCOMPARE(mbox.entries().size(), 2);
    mbox.setUnlockTimeout(timeout);
    const Morvane::MBoxEntry entry = mbox.entries().constFirst();
    const QByteArray read =
        headersOnly ? mbox.readMessageHeaders(entry) : mbox.readRawMessage(entry);
    QVERIFY2(!read.isEmpty(), "the read failed");
    // No events have been processed since the read, so the lock was released by the read itself.
    QVERIFY2(!mbox.locked(), "the read kept the lock");
    QVERIFY2(kernelLockFree(mailbox), "the read kept the record lock");
}

void TestLock::unlockTimerWaitsForOwnWork_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("callerLocks");
    QTest::newRow("load") << u"load"_s << false;
    QTest::newRow("purge") << u"purge"_s << false;
    QTest::newRow("purge-under-caller-lock") << u"purge"_s << true;
}

// A progress handler that runs the event loop, as a progress dialog does,
// lets the unlock timer come due in the middle of the library's own work:
// the lock and the file must stay until the work is done, and go then.
void TestLock::unlockTimerWaitsForOwnWork()
{
    QFETCH(QString, operation);
    QFETCH(bool, callerLocks);
    MailboxDir dir;
    const QString mailbox = dir.path();
    const PurgeCase purgeCase = makePurgeCase(u"every-other"_s, 400, 4000);
    QVERIFY(dir.write(purgeCase.file));

    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::KernelLock));
    // A purge needs the index that a load makes. In the load row the load is the work under test,
    // so it must not happen before the handler is set.
    if (operation != u"load"_s)
        QVERIFY(mbox.load(mailbox));
    // Half of the 40 ms that the handler sleeps, so a timer that is running comes due within a
    // single progress call.
    mbox.setUnlockTimeout(20);
    int calls = 0;
    int unlockedCalls = 0;
    mbox.setProgressHandler([&](quint64, quint64) {
        ++calls;
        QThread::msleep(40);
        // Lets the due timer fire in the middle of the work. The checks come after it, since they
        // are to see what the timer did.
        QCoreApplication::processEvents();
        if (!mbox.locked() || !isOpenInProcess(mailbox))
            ++unlockedCalls;
    });
    // In this row the lock belongs to the caller and its timer is running before the purge begins.
    if (callerLocks)
        QVERIFY(mbox.lock());
    bool ok = false;
    // Right for the load, which must not change the file. The purge replaces it with the messages
    // that were kept.
    QByteArray expected = purgeCase.file;
    if (operation == u"load"_s) {
        ok = mbox.load(mailbox);
    } else {
        ok = mbox.purge(purgeCase.toDelete(mbox));
        expected = purgeCase.survivors();
    }
    QVERIFY(ok);
    // Without a single progress call the count below would be zero for the wrong reason.
    QVERIFY(calls > 0);
    QCOMPARE(unlockedCalls, 0);
    QCOMPARE(readFile(mailbox), expected);
    // Checked at once, with no waiting: the release put off during the work has to be made up by
    // the time the call returns, also where the caller took the lock.
    QVERIFY2(!mbox.locked() && kernelLockFree(mailbox),
             "the lock outlived its timeout after the work was done");
}

// The unlock timer and processEvents() need an application object, and a QCoreApplication is
// enough for both.
QTEST_GUILESS_MAIN(TestLock)

#include "tst_lock.moc"
