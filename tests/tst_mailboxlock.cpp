// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

// The lock's states and transitions, one row per path through them: the
// lock alone on a real file, with faults through the file seam and a
// second open file description of the mailbox standing in for another
// process that holds the kernel lock.

#include "faultio.h"
#include "mailboxlock.h"
#include "testutil.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace TestUtil;
using Morvane::MailboxLock;
using Morvane::MBox;
using State = Morvane::MailboxLock::State;

namespace {

// Names the path that transitions() drives for a row. LostThenRelease and ReleaseFailedThenRelease
// share a case with a shorter scenario and go one release further, so the state they start from is
// checked too. A new value needs a row and a case: with no case, `last` stays false and the lock
// is left untaken.
enum class Scenario {
    TakeRelease,
    TakeWriteRelease,
    LockFileRemovedWhileHeld,
    LostThenRelease,
    RemovalFailsAtRelease,
    ReleaseFailedThenRelease,
    KernelLockBusy,
    KernelLockBusyRemovalFails,
    KernelLockBusyLockFileTakenOver,
    KeptFileRenamedOver,
};

// Another open file description of the mailbox holding a write lock: it
// conflicts with ours as another process's would.
class KernelLockHolder
{
public:
    bool hold(const QString &path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        // The zeroed start and length cover the whole file, however far it grows, and the open
        // file description commands need l_pid to be 0. A lock held by this second description
        // conflicts with one taken elsewhere in the same process, which two plain fcntl locks of
        // one process would not do.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        return m_fd >= 0 && ::fcntl(m_fd, F_OFD_SETLK, &lock) == 0;
    }
    ~KernelLockHolder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    int m_fd = -1;
};

// Asks the system's file layer and not the test's FaultIo, so that the check stays out of reach of
// the faults and hooks set there.
Morvane::FileIdentity identityOf(const QString &path)
{
    Morvane::FileIdentity identity;
    (void)Morvane::FileIo::system()->identifyPath(path, &identity, true);
    return identity;
}

} // namespace

Q_DECLARE_METATYPE(Scenario)
Q_DECLARE_METATYPE(MailboxLock::State)

class TestMailboxLock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void transitions_data();
    void transitions();
};

void TestMailboxLock::initTestCase()
{
    enableDebugLog();
}

void TestMailboxLock::transitions_data()
{
    QTest::addColumn<Scenario>("scenario");
    // The result of the scenario's last call, the state afterwards, and
    // what is true of the files then.
    QTest::addColumn<bool>("result");
    QTest::addColumn<State>("state");
    QTest::addColumn<bool>("lockFileThere");
    QTest::addColumn<bool>("fileOpen");
    QTest::addColumn<MBox::Error>("error");

    // The library's own mapping gives the expected code, so the rows hold whatever error it makes
    // of EACCES.
    const MBox::Error refused = Morvane::errorFromErrno(EACCES);
    QTest::newRow("held-release-unlocked-file-kept")
        << Scenario::TakeRelease << true << State::Unlocked << false << true << MBox::NoError;
    QTest::newRow("held-written-release-unlocked-file-closed")
        << Scenario::TakeWriteRelease << true << State::Unlocked << false << false << MBox::NoError;
    QTest::newRow("held-lock-file-removed-lost")
        << Scenario::LockFileRemovedWhileHeld << false << State::Lost << false << true
        << MBox::LockLostError;
    QTest::newRow("lost-release-unlocked-false-once")
        << Scenario::LostThenRelease << false << State::Unlocked << false << false
        << MBox::LockLostError;
    QTest::newRow("held-removal-fails-release-failed")
        << Scenario::RemovalFailsAtRelease << false << State::ReleaseFailed << true << false
        << refused;
    QTest::newRow("release-failed-release-unlocked")
        << Scenario::ReleaseFailedThenRelease << true << State::Unlocked << false << false
        << MBox::NoError;
    QTest::newRow("kernel-lock-busy-refused-unlocked")
        << Scenario::KernelLockBusy << false << State::Unlocked << false << false
        << MBox::LockBusyError;
    QTest::newRow("kernel-lock-wait-removal-fails-release-failed")
        << Scenario::KernelLockBusyRemovalFails << false << State::ReleaseFailed << true << false
        << refused;
    // A lock file is left although the state is Unlocked: by then it is another program's, and the
    // take must not remove it.
    QTest::newRow("kernel-lock-wait-lock-file-taken-over-busy-not-lost")
        << Scenario::KernelLockBusyLockFileTakenOver << false << State::Unlocked << true << false
        << MBox::LockBusyError;
    QTest::newRow("kept-file-renamed-over-take-opens-new-file")
        << Scenario::KeptFileRenamedOver << true << State::Held << true << true << MBox::NoError;
}

void TestMailboxLock::transitions()
{
    QFETCH(Scenario, scenario);
    QFETCH(bool, result);
    QFETCH(State, state);
    QFETCH(bool, lockFileThere);
    QFETCH(bool, fileOpen);
    QFETCH(MBox::Error, error);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"inbox"_s);
    const QString lockFile = path + u".lock"_s;
    QVERIFY(writeFile(path, separator1 + "Subject: one\n\nbody\n\n"));

    FaultIo faults;
    Morvane::FileIo *io = &faults;
    Morvane::MailFile file(io);
    file.setFileName(path);
    Morvane::ErrorState errors;
    MailboxLock lock(io, file, errors);
    // Two tries 20 ms apart: a busy kernel lock is given up at once.
    lock.timings.kernelLockTries = 2;
    lock.timings.kernelLockPause = 20;
    // For a file that is still open this opens nothing. In KeptFileRenamedOver the file is open
    // from the first take, so this callback by itself would leave the lock on the replaced file.
    const auto open = [&] { return file.isOpen() || file.open(true, true) == file.Opened; };
    // Each call of the library's is a call of the error state's.
    const auto call = [&](const std::function<bool()> &step) {
        const Morvane::ErrorState::Call scope(errors);
        return step();
    };
    const auto take = [&] {
        return call([&] {
            return lock.take(MBox::NativeLockFile, QString(), open) ==
                   MailboxLock::TakeResult::Taken;
        });
    };
    const auto release = [&] { return call([&] { return lock.release(); }); };

    KernelLockHolder holder;
    bool last = false;
    switch (scenario) {
    case Scenario::TakeRelease:
        QVERIFY(take());
        QCOMPARE(lock.state(), State::Held);
        QVERIFY(QFile::exists(lockFile));
        last = release();
        break;
    case Scenario::TakeWriteRelease: {
        QVERIFY(take());
        quint64 at = 0;
        // The byte goes straight to the handle, with no call here that tells the lock of it; the
        // row still expects release() to close the file, where TakeRelease keeps it open.
        QCOMPARE(io->append(file.handle(), "x", 1, &at), 1);
        last = release();
        break;
    }
    case Scenario::LockFileRemovedWhileHeld:
    case Scenario::LostThenRelease:
        QVERIFY(take());
        QVERIFY(QFile::remove(lockFile));
        last = call([&] { return lock.checkStillOurs(); });
        if (scenario == Scenario::LostThenRelease) {
            QVERIFY2(!last, "the removed lock file went unseen");
            last = release();
        }
        break;
    case Scenario::RemovalFailsAtRelease:
    case Scenario::ReleaseFailedThenRelease:
        QVERIFY(take());
        // The next counted call is the removal of the lock file.
        faults.setFault(1, FaultIo::Fault::Fail, EACCES);
        last = release();
        // Fault number 0 hits no call, so the removal works again, for the second release here as
        // for the one after the common checks.
        faults.setFault(0, FaultIo::Fault::Fail);
        if (scenario == Scenario::ReleaseFailedThenRelease) {
            QVERIFY2(!last && lock.state() == State::ReleaseFailed, "the removal did not fail");
            last = release();
        }
        break;
    case Scenario::KernelLockBusy:
        QVERIFY(holder.hold(path));
        last = take();
        break;
    case Scenario::KernelLockBusyRemovalFails:
        QVERIFY(holder.hold(path));
        // Set when the kernel lock is about to be tried: by then the lock file is there and its
        // removal is still to come. Set before take(), the count would start at the take's first
        // calls and hit one of those.
        faults.runBeforeNextLock([&] { faults.setFault(1, FaultIo::Fault::Fail, EACCES); });
        last = take();
        faults.setFault(0, FaultIo::Fault::Fail);
        QVERIFY2(lock.reason().contains(u"unlock() tries again"_s), qPrintable(lock.reason()));
        break;
    case Scenario::KernelLockBusyLockFileTakenOver:
        QVERIFY(holder.hold(path));
        faults.runBeforeNextLock([&] {
            QFile::remove(lockFile);
            (void)writeFile(lockFile, "another program's\n");
        });
        last = take();
        // That a lock file exists would not tell whose it is; its text does.
        QCOMPARE(readFile(lockFile), QByteArray("another program's\n"));
        break;
    case Scenario::KeptFileRenamedOver: {
        QVERIFY(take());
        QVERIFY(release());
        QVERIFY2(file.isOpen(), "the release closed a file it did not write");
        QVERIFY(writeFile(path + u".new"_s, separator2 + "Subject: two\n\nbody\n\n"));
        // QFile::rename() does not replace an existing file, so where `path` exists the second
        // half does the work: remove, then rename. The open descriptor keeps pointing at the
        // replaced file, which is what the next take has to notice.
        QVERIFY(QFile::rename(path + u".new"_s, path) ||
                (QFile::remove(path) && QFile::rename(path + u".new"_s, path)));
        last = take();
        Morvane::FileIdentity open;
        QVERIFY(file.identify(&open));
        QVERIFY2(open.isSameFile(identityOf(path)), "the lock was taken on the replaced file");
        break;
    }
    }

    QCOMPARE(last, result);
    QCOMPARE(lock.state(), state);
    // Lost and ReleaseFailed count as held just as Held does, since a release is still owed.
    QCOMPARE(lock.held(), state != State::Unlocked);
    QCOMPARE(QFile::exists(lockFile), lockFileThere);
    QCOMPARE(file.isOpen(), fileOpen);
    // Read before the calls below, which open error scopes of their own.
    QVERIFY2(errors.code == error,
             qPrintable(u"error %1: %2"_s.arg(int(errors.code)).arg(errors.text)));
    if (lock.state() == State::ReleaseFailed) {
        QVERIFY2(call([&] { return lock.refusesUse(); }), "a lock whose release failed was usable");
        QVERIFY2(release() && lock.state() == State::Unlocked && !QFile::exists(lockFile),
                 "the release after a failed one did not give up the lock file");
    }
    // What is left here is Held or Lost. The result is dropped because the release of a lost lock
    // reports false, as the LostThenRelease row expects.
    if (lock.state() != State::Unlocked)
        (void)release();
}

QTEST_GUILESS_MAIN(TestMailboxLock)

#include "tst_mailboxlock.moc"
