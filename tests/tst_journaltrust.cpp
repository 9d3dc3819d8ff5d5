// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "journaltrust.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Morvane;

namespace {

// Tests which purge journals and state directories JournalTrust accepts when another local user
// could have made or changed them. The cases build files and folders with chosen owners, modes and
// types below a fresh temporary directory, ask the library, and compare its answer and its stated
// reason. Entries of the second user are made by a child process running as nobody, or handed over
// with chown; one test instead lowers this process's own effective ids while the library runs. The
// process must therefore start as root, which initTestCase() checks before the other tests.
constexpr uid_t nobodyUid = 65534;
constexpr gid_t nogroupGid = 65534;

// Runs a shell command as user nobody, as a second local user would.
bool runAsNobody(const QString &command)
{
    // The child gets nobody's real and effective ids, and --clear-groups drops root's
    // supplementary groups, which could otherwise still grant it access. The numbers repeat
    // nobodyUid and nogroupGid as text, so both places must change together.
    const TestUtil::RunResult result = TestUtil::runProgram(
        QStringLiteral("setpriv"),
        {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
         QStringLiteral("--clear-groups"), QStringLiteral("sh"), QStringLiteral("-c"), command});
    if (!result.finished || result.exitCode != 0)
        qWarning() << "as nobody:" << command << TestUtil::describe(result);
    return result.finished && result.exitCode == 0;
}

bool writeFile(const QString &path, const QByteArray &data, mode_t mode)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return false;
    file.close();
    // The mode is set after creation because open() is subject to the umask and chmod() is not:
    // under umask 022 a wanted 0666 would end up as 0644.
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Becomes another user for a scope, in this process: for what the library
// does when it runs as that user.
class EffectiveUser
{
public:
    explicit EffectiveUser(uid_t uid, gid_t gid)
    {
        // The group goes first: once the effective user is no longer root, the process may not
        // change to an arbitrary group. If setegid() fails, seteuid() is not tried and ok() gives
        // false.
        m_ok = ::setegid(gid) == 0 && ::seteuid(uid) == 0;
    }
    // Undone in the reverse order, since root's effective uid is needed before the group can be
    // set back. This works because only the effective ids were changed; the real uid is still 0.
    ~EffectiveUser()
    {
        (void)::seteuid(0);
        (void)::setegid(0);
    }
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
};

} // namespace

// QtTest runs a slot once per row of the slot with the same name plus _data, so every row of
// verdicts() and stateDirectory() starts with its own temporary directory.
class TestJournalTrust : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void verdicts_data();
    void verdicts();
    void unreadableForAnotherUser();
    void stateDirectory_data();
    void stateDirectory();
    void noGuessedHome();
};

void TestJournalTrust::initTestCase()
{
    // A skip in initTestCase() skips the whole test class, so the chown() and seteuid() calls
    // further down can count on root.
    if (::geteuid() != 0)
        QSKIP("The second-user rows need root to act as user nobody");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("setpriv (util-linux) is not installed");
}

void TestJournalTrust::verdicts_data()
{
    // "plant" names what lies at the journal's path; a "file-" prefix carries an octal mode.
    // "mailboxOwner" is a user, or user:group:mode for the rows about group access. The verdict
    // travels as int, which QtTest can store and print without registering the enum.
    QTest::addColumn<QString>("plant");
    QTest::addColumn<bool>("byAttacker");
    QTest::addColumn<QString>("mailboxOwner");
    QTest::addColumn<int>("verdict");

    const QString root = QStringLiteral("root");
    QTest::newRow("nothing-there") << QString() << false << root << int(JournalTrust::Absent);
    QTest::newRow("own-private-file") << "file" << false << root << int(JournalTrust::Trusted);
    QTest::newRow("attacker-file") << "file" << true << root << int(JournalTrust::Foreign);
    QTest::newRow("attacker-symlink-to-own-file")
        << "symlink" << true << root << int(JournalTrust::Foreign);
    QTest::newRow("attacker-directory")
        << "directory" << true << root << int(JournalTrust::Foreign);
    QTest::newRow("own-file-writable-by-others")
        << "file-0666" << false << root << int(JournalTrust::Suspect);
    QTest::newRow("own-file-group-writable")
        << "file-0660" << false << root << int(JournalTrust::Suspect);
    QTest::newRow("own-file-hard-linked")
        << "hardlink" << false << root << int(JournalTrust::Suspect);
    QTest::newRow("own-symlink-to-own-file")
        << "symlink" << false << root << int(JournalTrust::Suspect);
    QTest::newRow("own-directory") << "directory" << false << root << int(JournalTrust::Suspect);
    QTest::newRow("own-fifo") << "fifo" << false << root << int(JournalTrust::Suspect);
    QTest::newRow("mailbox-owner-file") << "file" << true << "nobody" << int(JournalTrust::Trusted);
    // These two rows plant the same file of nobody and differ only in the mailbox's mode: with
    // 0660 the group nogroup may write the mailbox, so its member's journal is believed; with 0600
    // it is not.
    QTest::newRow("group-member-file-group-writable-mailbox")
        << "file" << true << "root:nogroup:0660" << int(JournalTrust::Trusted);
    QTest::newRow("group-member-file-private-mailbox")
        << "file" << true << "root:nogroup:0600" << int(JournalTrust::Foreign);
}

void TestJournalTrust::verdicts()
{
    QFETCH(QString, plant);
    QFETCH(bool, byAttacker);
    QFETCH(QString, mailboxOwner);
    QFETCH(int, verdict);

    // A shared spool: sticky and world-writable, as /tmp is.
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString spool = temp.filePath(QStringLiteral("spool"));
    QVERIFY(QDir().mkdir(spool));
    QCOMPARE(::chmod(QFile::encodeName(spool).constData(), 01777), 0);
    // QTemporaryDir makes its folder private to the owner; without this, nobody could not even
    // reach the spool inside it.
    QCOMPARE(::chmod(QFile::encodeName(temp.path()).constData(), 0755), 0);

    const QString mailbox = spool + QStringLiteral("/inbox");
    QVERIFY(writeFile(mailbox, "From a@b Thu Jan  1 00:00:00 2026\n\nx\n", 0600));
    const QStringList owner = mailboxOwner.split(QLatin1Char(':'));
    if (owner.at(0) == QStringLiteral("nobody"))
        QCOMPARE(::chown(QFile::encodeName(mailbox).constData(), nobodyUid, nogroupGid), 0);
    // For "root:nogroup:0660" the split gives three parts, and the last, read as octal, becomes
    // the mailbox's mode. The group part is not read: nogroup is fixed here.
    if (owner.size() > 1) {
        QCOMPARE(::chown(QFile::encodeName(mailbox).constData(), 0, nogroupGid), 0);
        QCOMPARE(::chmod(QFile::encodeName(mailbox).constData(), owner.at(2).toUInt(nullptr, 8)),
                 0);
    }

    const QString journal = spool + QStringLiteral("/.inbox.purge-journal");
    // The target of the symlink rows. It is root's private file, so a check that followed the link
    // would see a file in perfect order; the verdict has to come from the link itself.
    const QString own = temp.filePath(QStringLiteral("own-copy"));
    QVERIFY(writeFile(own, "journal bytes", 0600));
    if (byAttacker) {
        const QString q = QLatin1Char('\'') + journal + QLatin1Char('\'');
        // The umask makes the planted file 0600, so that its owner, not a loose mode, decides the
        // verdict.
        if (plant == QStringLiteral("file"))
            QVERIFY(runAsNobody(QStringLiteral("umask 077; echo planted > ") + q));
        else if (plant == QStringLiteral("symlink"))
            QVERIFY(runAsNobody(QStringLiteral("ln -s '%1' %2").arg(own, q)));
        else if (plant == QStringLiteral("directory"))
            QVERIFY(runAsNobody(QStringLiteral("mkdir ") + q));
    } else if (plant == QStringLiteral("file")) {
        QVERIFY(writeFile(journal, "journal bytes", 0600));
    } else if (plant.startsWith(QStringLiteral("file-"))) {
        // "file-0666" leaves "0666" after the five-character prefix, read as octal.
        QVERIFY(writeFile(journal, "journal bytes", plant.mid(5).toUInt(nullptr, 8)));
    } else if (plant == QStringLiteral("hardlink")) {
        QVERIFY(writeFile(journal, "journal bytes", 0600));
        // The second name raises the file's link count to 2 while owner and mode stay as in the
        // accepted row.
        QCOMPARE(::link(QFile::encodeName(journal).constData(),
                        QFile::encodeName(temp.filePath(QStringLiteral("second"))).constData()),
                 0);
    } else if (plant == QStringLiteral("symlink")) {
        QCOMPARE(
            ::symlink(QFile::encodeName(own).constData(), QFile::encodeName(journal).constData()),
            0);
    } else if (plant == QStringLiteral("directory")) {
        QVERIFY(QDir().mkdir(journal));
    } else if (plant == QStringLiteral("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(journal).constData(), 0600), 0);
    }

    const int mailboxFd = ::open(QFile::encodeName(mailbox).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(mailboxFd >= 0);
    MailboxWriters writers;
    // The writers are taken from the open mailbox, not from its name, and the descriptor can be
    // closed before examine() uses them.
    QVERIFY(MailboxWriters::fromFile(mailboxFd, &writers));
    ::close(mailboxFd);

    const JournalTrust::Result result = JournalTrust::examine(journal, writers, true);
    QVERIFY2(result.verdict == verdict, qPrintable(QStringLiteral("verdict %1, wanted %2 (%3)")
                                                       .arg(result.verdict)
                                                       .arg(verdict)
                                                       .arg(result.reason)));
    // Only what is believed is opened, and then it is the file itself.
    QCOMPARE(result.fd >= 0, verdict == JournalTrust::Trusted);
    // A refusal has to say why; an accepted or absent journal gives no reason.
    QCOMPARE(result.reason.isEmpty(),
             verdict == JournalTrust::Trusted || verdict == JournalTrust::Absent);
    // The caller owns the returned descriptor and closes it. lstat() does not follow links, so
    // equal inode numbers show that the entry at the journal's own path was opened.
    if (result.fd >= 0) {
        struct stat opened;
        struct stat named;
        QCOMPARE(::fstat(result.fd, &opened), 0);
        QCOMPARE(::lstat(QFile::encodeName(journal).constData(), &named), 0);
        QCOMPARE(opened.st_ino, named.st_ino);
        ::close(result.fd);
    }
    if (verdict == JournalTrust::Foreign)
        QVERIFY2(result.reason.contains(QStringLiteral("nobody")), qPrintable(result.reason));
}

void TestJournalTrust::unreadableForAnotherUser()
{
    // Root's private journal beside a user's mailbox: the user cannot tell
    // what it holds, but must not take it for absent either.
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QCOMPARE(::chmod(QFile::encodeName(temp.path()).constData(), 0755), 0);
    const QString mailbox = temp.filePath(QStringLiteral("inbox"));
    const QString journal = temp.filePath(QStringLiteral(".inbox.purge-journal"));
    QVERIFY(writeFile(mailbox, "mail", 0600));
    QCOMPARE(::chown(QFile::encodeName(mailbox).constData(), nobodyUid, nogroupGid), 0);
    QVERIFY(writeFile(journal, "journal", 0600));

    // Declared outside the scope so that the comparisons, and later the removal of the temporary
    // directory, run as root again.
    JournalTrust::Result result;
    {
        const EffectiveUser user(nobodyUid, nogroupGid);
        QVERIFY(user.ok());
        const int fd = ::open(QFile::encodeName(mailbox).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        MailboxWriters writers;
        QVERIFY(MailboxWriters::fromFile(fd, &writers));
        ::close(fd);
        result = JournalTrust::examine(journal, writers, false);
    }
    // The folder's 0755 lets nobody look up the journal's owner, while its 0600 bars opening it:
    // hence owner 0 but no descriptor.
    QCOMPARE(int(result.verdict), int(JournalTrust::Unreadable));
    QCOMPARE(result.owner, uid_t(0));
    QCOMPARE(result.fd, -1);
}

void TestJournalTrust::stateDirectory_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("trusted");

    // "a/b/c": folders below the temporary directory, each
    // name[:mode][:nobody]; the last is the state directory.
    QTest::newRow("private-folders") << "a:0700/b:0700" << true;
    // The sticky bit stops other users from renaming or removing "b", which is why 1777 passes on
    // the way where 0777 does not. As the state directory's own mode, 1777 is refused too, since
    // others could still create files in it.
    QTest::newRow("sticky-shared-folder-on-the-way") << "a:1777/b:0700" << true;
    QTest::newRow("shared-folder-on-the-way") << "a:0777/b:0700" << false;
    QTest::newRow("group-writable-folder-on-the-way") << "a:0770/b:0700" << false;
    QTest::newRow("folder-on-the-way-of-another-user") << "a:0755:nobody/b:0700" << false;
    QTest::newRow("state-directory-sticky-shared") << "a:0755/b:1777" << false;
    QTest::newRow("state-directory-of-another-user") << "a:0755/b:0700:nobody" << false;
    // A leading "-" marks a folder that is not created; the answer then depends on the folders
    // above it.
    QTest::newRow("not-yet-made-below-private") << "a:0700/-missing" << true;
    QTest::newRow("not-yet-made-below-shared") << "a:0777/-missing" << false;
}

void TestJournalTrust::stateDirectory()
{
    QFETCH(QString, layout);
    QFETCH(bool, trusted);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QCOMPARE(::chmod(QFile::encodeName(temp.path()).constData(), 0755), 0);
    QString at = temp.path();
    bool made = true;
    // "a:0755/b:0700:nobody" makes a with 0755, then a/b with 0700, and gives a/b to nobody.
    // Afterwards "at" names the last folder, even one that was not made.
    for (const QString &folder : layout.split(QLatin1Char('/'))) {
        const QStringList parts = folder.split(QLatin1Char(':'));
        at += QLatin1Char('/') + parts.at(0);
        if (parts.at(0).startsWith(QLatin1Char('-'))) {
            made = false;
            continue;
        }
        QVERIFY(QDir().mkdir(at));
        QCOMPARE(::chmod(QFile::encodeName(at).constData(), parts.at(1).toUInt(nullptr, 8)), 0);
        if (parts.size() > 2)
            QCOMPARE(::chown(QFile::encodeName(at).constData(), nobodyUid, nogroupGid), 0);
    }
    bool exists = false;
    QString why;
    QCOMPARE(JournalTrust::checkDirectory(at, &exists, &why), trusted);
    QCOMPARE(why.isEmpty(), trusted);
    // Whether the directory exists is compared only for accepted layouts; after a refusal the test
    // expects nothing of it.
    if (trusted)
        QCOMPARE(exists, made);
}

void TestJournalTrust::noGuessedHome()
{
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedState = qgetenv("XDG_STATE_HOME");
    // A failing QVERIFY returns from the function at once, so a guard puts the environment back. A
    // null value means the variable was unset, which differs from set but empty.
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", savedHome);
        if (savedState.isNull())
            qunsetenv("XDG_STATE_HOME");
        else
            qputenv("XDG_STATE_HOME", savedState);
    });
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QString why;

    qunsetenv("XDG_STATE_HOME");
    qunsetenv("HOME");
    // With neither variable set, the answer is an empty path and a reason, not a fallback folder.
    QVERIFY(JournalTrust::stateDirectory(&why).isEmpty());
    QVERIFY(!why.isEmpty());

    // A HOME left over from another user (su without a login).
    const QString theirs = temp.filePath(QStringLiteral("theirs"));
    QVERIFY(QDir().mkdir(theirs));
    QCOMPARE(::chown(QFile::encodeName(theirs).constData(), nobodyUid, nogroupGid), 0);
    qputenv("HOME", QFile::encodeName(theirs));
    // Cleared so that the name found below cannot come from the earlier message.
    why.clear();
    QVERIFY(JournalTrust::stateDirectory(&why).isEmpty());
    QVERIFY2(why.contains(QStringLiteral("nobody")), qPrintable(why));

    qputenv("HOME", "relative/home");
    QVERIFY(JournalTrust::stateDirectory(&why).isEmpty());

    qputenv("HOME", QFile::encodeName(temp.path()));
    // The folder .local/state was never made here: the path is composed from HOME without having
    // to exist.
    QCOMPARE(JournalTrust::stateDirectory(&why), temp.path() + QStringLiteral("/.local/state"));
    qputenv("XDG_STATE_HOME", QFile::encodeName(theirs));
    // XDG_STATE_HOME wins over HOME and is returned even though nobody owns the folder, so a path
    // from stateDirectory() still has to pass checkDirectory().
    QCOMPARE(JournalTrust::stateDirectory(&why), theirs);
    // ...which the folder check then refuses.
    bool exists = false;
    QVERIFY(!JournalTrust::checkDirectory(theirs, &exists, &why));
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestJournalTrust)
#include "tst_journaltrust.moc"
