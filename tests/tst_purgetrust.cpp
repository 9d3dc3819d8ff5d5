// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Journals that another local user planted or tampered with, beside root's
// 0600 mailbox in a sticky, world-writable spool: none is ever carried out
// and the mailbox is not changed by it; deliveries go on; purges go on where
// the planted thing's owner could not write the mailbox, and are refused
// with a message where it could. And a journal of root's beside a user's
// mailbox: the user's commands read on, the user's delete names root as the
// one to finish it.

#include "faultio.h"
#include "purgefixture.h"
#include "testhooks.h"
#include "testutil.h"
#include "toolrun.h"

#include <morvane/mbox.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

namespace {

// An empty path means the tool was not built. `planted` then leaves out its append and repair
// steps, and `pendingForAnotherUser` skips altogether.
const QString toolPath = QStringLiteral(MORVANE_MBOXTOOL);
// `asNobody` spells the same ids out as text, so a change here has to be made there too.
constexpr uid_t nobodyUid = 65534;
constexpr gid_t nogroupGid = 65534;

const QByteArray delivered = "From late@example.org Fri Feb 02 08:00:00 2024\nSubject: late\n\n"
                             "delivered beside a planted journal\n";

QStringList asNobody(const QStringList &command)
{
    // The supplementary groups are cleared as well as the uid and gid; otherwise the command would
    // keep root's groups and could reach files that user nobody cannot.
    return QStringList{u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s} + command;
}

bool runAsNobody(const QString &shell)
{
    // The whole script travels as one argument to `sh -c`, so the shell splits it again and each
    // path in it has to pass through `quoted` first.
    const RunResult result = runProgram(u"setpriv"_s, asNobody({u"sh"_s, u"-c"_s, shell}));
    if (!result.finished || result.exitCode != 0)
        qWarning() << "as nobody:" << shell << describe(result);
    return result.finished && result.exitCode == 0;
}

QString quoted(const QString &path)
{
    // Inside single quotes the shell expands nothing, so spaces and `$` are harmless. The path
    // must not hold a single quote itself, since that would end the quoting.
    return QLatin1Char('\'') + path + QLatin1Char('\'');
}

bool setMode(const QString &path, mode_t mode)
{
    // chmod sets the exact bits whatever the umask is, which a mode given at creation would not.
    // It follows symbolic links.
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool giveToNobody(const QString &path)
{
    // lchown changes a symbolic link itself and not what it points to. Giving files away needs
    // root, which `initTestCase` has made sure of.
    return ::lchown(QFile::encodeName(path).constData(), nobodyUid, nogroupGid) == 0;
}

// A spool as /tmp or /var/mail may be: sticky and world-writable, below a
// folder everybody may enter.
struct Spool
{
    // Deletes the whole tree when the Spool goes out of scope, including what user nobody put
    // there.
    QTemporaryDir temp;
    QString dir;
    QString mailbox;
    QString journal;

    bool make()
    {
        dir = temp.filePath(u"spool"_s);
        mailbox = dir + u"/inbox"_s;
        journal = journalBeside(mailbox);
        // QTemporaryDir makes its folder for the owner alone, so it is opened to 0755 to let
        // nobody pass through. The spool gets its mode after mkdir because the umask would cut
        // 01777 down. With the sticky bit set, nobody may create names here but cannot remove or
        // rename root's files, which is why the tests clear root's journal away as root.
        return temp.isValid() && setMode(temp.path(), 0755) && QDir().mkdir(dir) &&
               setMode(dir, 01777);
    }
};

// Interrupts a purge of `c` in `mailbox` half way: the file is half moved,
// and the journal beside it is the genuine one that would finish it.
bool interruptPurge(const QString &mailbox, const PurgeCase &c)
{
    // The purge runs twice. The first run goes through to the end and only counts the I/O calls;
    // the second is set to crash at half that count, for example at 20 when the first run made 41.
    // Both runs need the same file, deletions and tuning, or the count from one would not fit the
    // other.
    int total = 0;
    {
        // Declared before the MBox that is given its address, so it is destroyed after it. The
        // same order is kept in the second run.
        FaultIo counting;
        MBox mbox;
        setFileIo(mbox, &counting);
        setPurgeTuning(mbox, true, 512, 200, 512);
        if (!writeFile(mailbox, c.file) || !mbox.load(mailbox) || !mbox.purge(c.toDelete(mbox)))
            return false;
        total = counting.calls();
    }
    FaultIo io;
    MBox mbox;
    setFileIo(mbox, &io);
    setPurgeTuning(mbox, true, 512, 200, 512);
    // The counting run has already purged the file, so it is written afresh. Mode 0600 keeps other
    // users from writing the mailbox, which the planted cases rely on.
    if (!writeFile(mailbox, c.file) || !setMode(mailbox, 0600) || !mbox.load(mailbox))
        return false;
    io.setFault(total / 2, FaultIo::Fault::Crash);
    (void)mbox.purge(c.toDelete(mbox));
    // The return value of the purge is not what counts: the crash must have happened and the
    // journal must have been left behind. A crash before the journal existed would give a test
    // nothing to tamper with.
    return io.crashed() && QFileInfo::exists(journalBeside(mailbox));
}

} // namespace

class TestPurgeTrust : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void planted_data();
    void planted();
    void pendingForAnotherUser();

private:
    // Stands in for the user's state directory during the whole run, so `planted` can look there
    // for journals left behind by a purge.
    QTemporaryDir m_state;
};

void TestPurgeTrust::initTestCase()
{
    // A skip in initTestCase skips every test of the class, so the tests themselves need not check
    // for root or setpriv again.
    if (::geteuid() != 0)
        QSKIP("The attacker rows need root to act as user nobody");
    if (QStandardPaths::findExecutable(u"setpriv"_s).isEmpty())
        QSKIP("setpriv (util-linux) is not installed");
    QVERIFY(m_state.isValid());
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_state.path()));
    enableDebugLog();
}

void TestPurgeTrust::planted_data()
{
    // `plant` selects the branch in `planted` that tampers with the journal. `recovery` is what
    // load must report, and `purgeError` is the error a later purge must give, with 0 meaning that
    // the purge must succeed.
    QTest::addColumn<QString>("plant");
    QTest::addColumn<int>("recovery");
    QTest::addColumn<int>("purgeError");

    // In the ignored rows, what lies at the journal path belongs to user nobody. In the refused
    // rows it belongs to root, but is writable by others, has a second link or is no regular file.
    // Both are held as int so that they fit the column type.
    const int ignored = MBox::UntrustedPurgeJournalIgnored;
    const int refused = MBox::UntrustedPurgeJournalRefused;
    QTest::newRow("genuine-journal-chowned-to-attacker") << "chown" << ignored << 0;
    QTest::newRow("symlink-to-attacker-copy") << "symlink" << ignored << 0;
    QTest::newRow("attacker-directory") << "directory" << ignored << 0;
    QTest::newRow("attacker-random-file") << "random" << ignored << 0;
    QTest::newRow("attacker-journal-of-another-mailbox") << "other-mailbox" << ignored << 0;
    QTest::newRow("genuine-journal-made-0666")
        << "mode-0666" << refused << int(MBox::JournalRefusedError);
    QTest::newRow("genuine-journal-hard-linked")
        << "hardlink" << refused << int(MBox::JournalRefusedError);
    QTest::newRow("one-byte-changed-by-attacker-in-0666-journal")
        << "byte-changed" << refused << int(MBox::JournalRefusedError);
    QTest::newRow("root-directory-at-journal-path")
        << "root-directory" << refused << int(MBox::JournalRefusedError);
}

void TestPurgeTrust::planted()
{
    QFETCH(QString, plant);
    QFETCH(int, recovery);
    QFETCH(int, purgeError);

    Spool spool;
    QVERIFY(spool.make());
    const PurgeCase c = makePurgeCase(u"every-other"_s, 12);
    QVERIFY2(interruptPurge(spool.mailbox, c), "the purge was not interrupted");
    // Read before the plant, because several branches remove the journal and the symlink row needs
    // its bytes for the copy.
    const QByteArray genuine = readFile(spool.journal);
    const QString copy = spool.dir + u"/copy"_s;

    if (plant == u"chown"_s) {
        QVERIFY(giveToNobody(spool.journal));
    } else if (plant == u"symlink"_s) {
        QVERIFY(QFile::remove(spool.journal));
        QVERIFY(writeFile(copy, genuine) && setMode(copy, 0600) && giveToNobody(copy));
        // The link is made by nobody, so the link and the copy it leads to both belong to that
        // user, while the bytes are those of the genuine journal.
        QVERIFY(runAsNobody(u"ln -s "_s + quoted(copy) + u" "_s + quoted(spool.journal)));
    } else if (plant == u"directory"_s) {
        QVERIFY(QFile::remove(spool.journal));
        QVERIFY(runAsNobody(u"mkdir "_s + quoted(spool.journal)));
    } else if (plant == u"random"_s) {
        QVERIFY(QFile::remove(spool.journal));
        QVERIFY(runAsNobody(u"head -c 40000 /dev/urandom > "_s + quoted(spool.journal)));
    } else if (plant == u"other-mailbox"_s) {
        // A genuine journal of the attacker's own mailbox, moved beside ours.
        QVERIFY(QFile::remove(spool.journal));
        const QString theirs = spool.dir + u"/theirs"_s;
        // The second mailbox is built from the same case, so the two hold the same messages and
        // the journal is out of place only by the mailbox it was made for.
        QVERIFY(interruptPurge(theirs, c));
        // In a sticky folder nobody can only rename its own files, so the journal has to change
        // owner before the mv.
        QVERIFY(giveToNobody(journalBeside(theirs)));
        QVERIFY(
            runAsNobody(u"mv "_s + quoted(journalBeside(theirs)) + u" "_s + quoted(spool.journal)));
    } else if (plant == u"mode-0666"_s) {
        QVERIFY(setMode(spool.journal, 0666));
    } else if (plant == u"hardlink"_s) {
        // The second name lies outside the spool but below the same temporary folder, as a hard
        // link cannot cross file systems. Owner, mode and content stay as they were; only the link
        // count rises to 2.
        QCOMPARE(::link(QFile::encodeName(spool.journal).constData(),
                        QFile::encodeName(spool.temp.filePath(u"second"_s)).constData()),
                 0);
    } else if (plant == u"byte-changed"_s) {
        QVERIFY(setMode(spool.journal, 0666));
        // Overwrites the single byte at offset 100. Without conv=notrunc, dd would cut the file
        // off there, and the row would test a truncated journal instead.
        QVERIFY(runAsNobody(u"printf X | dd of="_s + quoted(spool.journal) +
                            u" bs=1 seek=100 conv=notrunc 2>/dev/null"_s));
    } else if (plant == u"root-directory"_s) {
        QVERIFY(QFile::remove(spool.journal));
        QVERIFY(QDir().mkdir(spool.journal));
    }
    // Taken after the plant and before any command, so each later difference comes from the code
    // under test. The mailbox is still half moved at this point.
    const QByteArray mailboxBefore = readFile(spool.mailbox);
    const QByteArray journalBefore = readFile(spool.journal);

    // A read: the mailbox is looked at, never written after the plant.
    {
        MBox mbox;
        LogCapture log;
        // Loading must succeed although the interrupted purge is not finished; the outcome is
        // reported through purgeRecovery and the log, which has to name the journal's path.
        QVERIFY2(mbox.load(spool.mailbox), qPrintable(log.joined()));
        QCOMPARE(int(mbox.purgeRecovery()), recovery);
        QVERIFY2(readFile(spool.mailbox) == mailboxBefore, "the planted journal was carried out");
        QVERIFY2(readFile(spool.journal) == journalBefore, "the planted thing was changed");
        QVERIFY2(log.joined().contains(spool.journal), qPrintable(log.joined()));
    }

    // A delivery goes on.
    if (!toolPath.isEmpty()) {
        RunOptions options;
        options.input = delivered;
        const RunResult result = runProgram(toolPath, {u"append"_s, spool.mailbox}, options);
        QVERIFY2(result.finished && result.exitCode == 0, qPrintable(describe(result)));
        // The old bytes must be an untouched prefix, so the delivery may only append and must not
        // settle the half-moved part first.
        QVERIFY2(readFile(spool.mailbox).startsWith(mailboxBefore),
                 "the delivery changed what was there");
        QVERIFY2(readFile(spool.mailbox).contains("delivered beside a planted journal"),
                 "the delivery is missing");
    }
    // repair carries nothing out, and says why.
    if (!toolPath.isEmpty()) {
        // A new snapshot is needed, since the delivery has made the file longer than
        // `mailboxBefore`.
        const QByteArray beforeRepair = readFile(spool.mailbox);
        const RunResult repair = runProgram(toolPath, {u"repair"_s, spool.mailbox});
        QVERIFY2(repair.finished, qPrintable(describe(repair)));
        if (purgeError == 0) {
            QCOMPARE(repair.exitCode, 0);
            QVERIFY2(repair.out.startsWith("nothing to repair") && repair.out.contains("ignored"),
                     qPrintable(describe(repair)));
        } else {
            QCOMPARE(repair.exitCode, 75); // EX_TEMPFAIL: its owner can finish it
            QVERIFY2(repair.out.startsWith("refused: ") && repair.out.contains("root"),
                     qPrintable(describe(repair)));
        }
        QVERIFY2(readFile(spool.mailbox) == beforeRepair, "repair changed the mailbox");
        QVERIFY2(readFile(spool.journal) == journalBefore, "repair changed the planted thing");
    }
    const QByteArray beforePurge = readFile(spool.mailbox);

    // A purge goes on, journaled elsewhere, or is refused without a change.
    MBox mbox;
    QVERIFY(mbox.load(spool.mailbox));
    // Makes sure that messages remain after the first one is purged.
    QVERIFY(mbox.entries().size() > 2);
    const MBoxEntry first = mbox.entries().constFirst();
    const bool purged = mbox.purge({first});
    QCOMPARE(purged, purgeError == 0);
    if (purged) {
        QVERIFY2(readFile(spool.mailbox) != beforePurge, "the purge did nothing");
        // A folder that was never created also lists as empty, so this asks only that no journal
        // remains there.
        QVERIFY2(
            QDir(m_state.filePath(u"morvane/purge-journals"_s)).entryList(QDir::Files).isEmpty(),
            "the purge left its journal in the state directory");
    } else {
        QCOMPARE(int(mbox.error()), purgeError);
        QVERIFY2(mbox.errorString().contains(spool.journal), qPrintable(mbox.errorString()));
        QVERIFY2(mbox.errorString().contains(u"root"_s), qPrintable(mbox.errorString()));
        QVERIFY2(readFile(spool.mailbox) == beforePurge, "the refused purge changed the mailbox");
    }
    // Holds for both outcomes: a purge that succeeds must also leave the thing at the journal path
    // alone.
    QVERIFY2(readFile(spool.journal) == journalBefore, "the planted thing was changed");
}

void TestPurgeTrust::pendingForAnotherUser()
{
    if (toolPath.isEmpty())
        QSKIP("mboxtool is not built");
    // A user's mailbox, whose purge root interrupted: root's 0600 journal
    // is beside it, which the user cannot read.
    Spool spool;
    QVERIFY(spool.make());
    const PurgeCase c = makePurgeCase(u"every-other"_s, 12);
    QVERIFY2(interruptPurge(spool.mailbox, c), "the purge was not interrupted");
    // Only the mailbox changes hands. The journal stays root's, which makes the purge one that the
    // mailbox's owner cannot finish.
    QVERIFY(giveToNobody(spool.mailbox));
    const QByteArray halfway = readFile(spool.mailbox);
    const QByteArray journal = readFile(spool.journal);

    RunOptions options;
    // The variable names a folder that belongs to root, so the commands run as nobody must not
    // inherit it.
    options.environment.remove(u"XDG_STATE_HOME"_s);
    const RunResult count =
        runProgram(u"setpriv"_s, asNobody({toolPath, u"count"_s, spool.mailbox}), options);
    QVERIFY2(count.finished && count.exitCode == 0, qPrintable(describe(count)));

    // Deliveries go on beside the pending purge.
    RunOptions delivery = options;
    delivery.input = delivered;
    const RunResult append =
        runProgram(u"setpriv"_s, asNobody({toolPath, u"append"_s, spool.mailbox}), delivery);
    QVERIFY2(append.finished && append.exitCode == 0, qPrintable(describe(append)));
    QVERIFY2(readFile(spool.mailbox).startsWith(halfway), "the delivery changed what was there");
    // From here on the delivery is part of what the refused delete has to preserve, so `halfway`
    // no longer serves for the comparison.
    const QByteArray withDelivery = readFile(spool.mailbox);
    QVERIFY2(withDelivery.size() > halfway.size(), "nothing was delivered");

    const RunResult removal =
        runProgram(u"setpriv"_s, asNobody({toolPath, u"delete"_s, spool.mailbox, u"1"_s}), options);
    QVERIFY2(removal.finished && removal.exitCode != 0, qPrintable(describe(removal)));
    QVERIFY2(removal.err.contains("as root"), qPrintable(describe(removal)));
    QVERIFY2(readFile(spool.mailbox) == withDelivery, "the user's delete changed the mailbox");
    QVERIFY2(readFile(spool.journal) == journal, "the user's commands changed the journal");

    // Root finishes it, the delivery kept behind the survivors.
    const RunResult repair = runProgram(toolPath, {u"repair"_s, spool.mailbox});
    QVERIFY2(repair.finished && repair.exitCode == 0, qPrintable(describe(repair)));
    QVERIFY2(repair.out.startsWith("finished"), qPrintable(describe(repair)));
    const QByteArray now = readFile(spool.mailbox);
    // The survivors must stand at the very start, which shows that the half-done move was
    // completed; the message delivered meanwhile follows them.
    QVERIFY2(now.startsWith(c.survivors()) && now.contains("delivered beside a planted journal"),
             qPrintable(show(now.right(200))));
    const QString problem = checkRecovered(spool.mailbox, c.file, now, false);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestPurgeTrust)
#include "tst_purgetrust.moc"
