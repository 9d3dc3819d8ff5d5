// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Saving: in place behind the file's end, or as a copy under another name;
// what a file changed by another program since the load gets; and that a
// failed write leaves no half message behind.

#include <morvane/mbox.h>

#include "faultio.h"
#include "fileio.h"
#include "filesizelimit.h"
#include "testhooks.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <sys/wait.h>
#include <unistd.h>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

namespace {

// The text ends in a single LF, so it has no empty line at its end. Whatever is saved behind these
// 71 bytes therefore needs one more LF first, and a save that only tidied up the end would show as
// a difference.
const QByteArray existingMailbox = "From alice@example.org Thu Feb 01 10:20:30 2024\n"
                                   "Subject: old\n\nold body\n";

// A message whose separator line is known: sender and date are fixed.
struct Mail
{
    // Headers and body without the separator line and the closing empty line. This is also what
    // the tests expect readRawMessage() to return, whether the message is still pending or already
    // in the file.
    QByteArray content;
    QByteArray separator;
    // How the message is stored: separator line, content, empty line.
    QByteArray stored() const { return separator + content + '\n'; }
};

// The address and the date stand both in the headers and in the separator line, because the tests
// expect MBox to build that line from the message's From and Date headers. Changing the date in
// one of the two strings breaks every comparison with stored(). The content ends in one LF, and
// the LF that stored() adds turns it into an empty line.
Mail mail(const char *sender, const char *body)
{
    const QByteArray address = sender;
    return {"From: " + address + "\nDate: Thu, 01 Feb 2024 10:20:30 +0000\nSubject: s\n\n" + body +
                '\n',
            "From " + address + " Thu Feb 01 10:20:30 2024\n"};
}

std::shared_ptr<Parvex::Message> message(const Mail &mail)
{
    return makeMessage(mail.content);
}

// What saving `mail` behind a file holding `file` gives.
// What keeps exactly one empty line between the last message and the next.
QByteArray separatingLead(const QByteArray &file)
{
    // "a" gets two LFs, "a\n" gets one, and "a\n\n" and an empty file get none. For
    // existingMailbox the result is one LF, so a message appended to it has its separator line at
    // offset 72.
    if (file.isEmpty() || file.endsWith("\n\n"))
        return {};
    return file.endsWith('\n') ? QByteArray("\n") : QByteArray("\n\n");
}

// The expected bytes of a file after a successful save. Since stored() ends in an empty line, a
// second message appended to the result needs no lead, and calls can be chained.
QByteArray appended(const QByteArray &file, const Mail &mail)
{
    return file + separatingLead(file) + mail.stored();
}

} // namespace

// Qt Test runs the private slots in turn, and a slot with a matching _data slot once per row. The
// tests share one pattern: write a file, load it, append a message, save, then compare the raw
// bytes on disk with appended(), which computes them without using MBox. Each test function makes
// its own temporary directory, so none depends on what another left behind.
class TestSave : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void nothingPending();
    void readOnlyInPlace_data();
    void readOnlyInPlace();
    void copyOfReadOnlyMailbox();
    void copyRefusesExistingFile();
    void copyKeepsPending();
    void afterSaveReadsFromFile();
    void ownFileByAnotherName_data();
    void ownFileByAnotherName();
    void fileChangedSinceLoad_data();
    void fileChangedSinceLoad();
    void failedWrite_data();
    void failedWrite();
    void copyWithUnreadableSource_data();
    void copyWithUnreadableSource();
};

// Qt Test calls this once before the first test function, so the log setting holds for all of
// them.
void TestSave::initTestCase()
{
    enableDebugLog();
}

void TestSave::nothingPending()
{
    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(existingMailbox));
    MBox mbox;
    QVERIFY(mbox.load(path));
    QVERIFY2(mbox.save(), "save() with nothing pending failed");
    QVERIFY(!mbox.locked());
    // Byte equality also rules out that the save added the missing empty line at the end, which is
    // due only when a message follows.
    QCOMPARE(readFile(path), existingMailbox);
}

void TestSave::readOnlyInPlace_data()
{
    QTest::addColumn<bool>("pending");

    QTest::newRow("nothing-pending") << false;
    QTest::newRow("message-pending") << true;
}

// Read-only has to refuse a save in place even when there is nothing to write, both without a name
// and with the mailbox's own name. The pending message must survive both refusals, which the last
// block proves by lifting the flag and saving for real.
void TestSave::readOnlyInPlace()
{
    QFETCH(bool, pending);

    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(existingMailbox));
    MBox mbox;
    QVERIFY(mbox.load(path));
    mbox.setReadOnly(true);
    const Mail m = mail("bob@example.net", "new");
    MBoxEntry entry;
    // In the row without a pending message the entry stays default-constructed, so it may be used
    // only under the same condition further down.
    if (pending)
        entry = mbox.appendMessage(message(m));

    QVERIFY2(!mbox.save(), "save() in place on a read-only mailbox succeeded");
    QVERIFY2(!mbox.save(path), "save() under its own name on a read-only mailbox succeeded");
    QCOMPARE(readFile(path), existingMailbox);
    QVERIFY(!mbox.locked());
    if (pending) {
        // Reading through the entry shows that the message is still held, although nothing of it
        // has reached the file.
        QVERIFY2(mbox.readRawMessage(entry) == m.content, "the refused save dropped the message");
        mbox.setReadOnly(false);
        QVERIFY(mbox.save());
        QCOMPARE(readFile(path), appended(existingMailbox, m));
    }
}

// Read-only protects the mailbox's own file, not a new one. The copy has to hold the old content
// and the pending message, while the source keeps its bytes.
void TestSave::copyOfReadOnlyMailbox()
{
    MailboxDir dir;
    const QString path = dir.path();
    const QString copy = dir.filePath(u"copy"_s);
    QVERIFY(dir.write(existingMailbox));
    // The source gets mode 0440, so a copy that simply took over the source's permissions would
    // end up unwritable and fail the check on the owner's write bit below.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup));
    MBox mbox;
    QVERIFY(mbox.load(path));
    mbox.setReadOnly(true);
    const Mail m = mail("bob@example.net", "new");
    QVERIFY(mbox.appendMessage(message(m)).isValid());

    QVERIFY2(mbox.save(copy), "save() to a new name on a read-only mailbox failed");
    QVERIFY2(readFile(copy) == appended(existingMailbox, m),
             qPrintable(u"the copy holds "_s + show(readFile(copy))));
    QCOMPARE(readFile(path), existingMailbox);
    QVERIFY2(QFileInfo(copy).permissions().testFlag(QFile::WriteOwner),
             "the copy is not writable by its owner");
    QVERIFY(!QFileInfo(copy).permissions().testFlag(QFile::WriteGroup));
}

// A save under another name creates a file and never replaces one. The pending message gives the
// save something to write, so leaving both files untouched is a real result here.
void TestSave::copyRefusesExistingFile()
{
    MailboxDir dir;
    const QString path = dir.path();
    const QString other = dir.filePath(u"other"_s);
    QVERIFY(dir.write(existingMailbox));
    QVERIFY(writeFile(other, "keep me\n"));
    MBox mbox;
    QVERIFY(mbox.load(path));
    QVERIFY(mbox.appendMessage(message(mail("bob@example.net", "new"))).isValid());

    QVERIFY2(!mbox.save(other), "save() over an existing file succeeded");
    QCOMPARE(readFile(other), QByteArray("keep me\n"));
    QCOMPARE(readFile(path), existingMailbox);
}

// Saving a copy leaves the mailbox tied to its own file: the message stays pending until it is
// saved there. Both saves start from the same content, so the copy and the mailbox must end up
// byte for byte equal.
void TestSave::copyKeepsPending()
{
    MailboxDir dir;
    const QString path = dir.path();
    const QString copy = dir.filePath(u"copy"_s);
    QVERIFY(dir.write(existingMailbox));
    MBox mbox;
    QVERIFY(mbox.load(path));
    const Mail m = mail("bob@example.net", "new");
    const MBoxEntry entry = mbox.appendMessage(message(m));

    QVERIFY(mbox.save(copy));
    QCOMPARE(readFile(path), existingMailbox);
    QVERIFY2(mbox.readRawMessage(entry) == m.content, "saving a copy dropped the pending message");
    QVERIFY(mbox.hasPendingMessages());
    QVERIFY(mbox.save());
    QVERIFY2(!mbox.hasPendingMessages(), "a saved message is still pending");
    QVERIFY2(readFile(path) == readFile(copy), qPrintable(u"in place "_s + show(readFile(path)) +
                                                          u"\ncopy "_s + show(readFile(copy))));
    QCOMPARE(readFile(path), appended(existingMailbox, m));
}

// Once saved, a message has to be read from disk through the entry that appendMessage() returned
// before the save. Editing the file behind the mailbox's back tells the two sources apart: a
// message still served from memory would show "xxx".
void TestSave::afterSaveReadsFromFile()
{
    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(existingMailbox));
    MBox mbox;
    QVERIFY(mbox.load(path));
    const Mail m = mail("bob@example.net", "xxx");
    const MBoxEntry entry = mbox.appendMessage(message(m));
    QVERIFY(mbox.save());
    QVERIFY2(!mbox.locked(), "save() left the mailbox locked");

    // Change the saved body on disk: a read from the file sees it.
    QByteArray file = readFile(path);
    const qsizetype body = file.lastIndexOf("xxx");
    // The entry's offset is that of the separator line, here 72. A hit behind it lies within the
    // saved message and not in the old one.
    QVERIFY(body > qsizetype(entry.messageOffset()));
    // The replacement has the same length, so the offsets and sizes the mailbox already holds stay
    // right.
    file.replace(body, 3, "yyy");
    QVERIFY(writeFile(path, file));
    QByteArray expected = m.content;
    expected.replace("xxx", "yyy");
    QVERIFY2(mbox.readRawMessage(entry) == expected,
             "the saved message was not read from the file at its entry's offset");

    // And the next append goes behind what is now the file's end.
    const Mail next = mail("carol@example.com", "next");
    const MBoxEntry nextEntry = mbox.appendMessage(message(next));
    // The file now ends in an empty line, so no lead is needed and the next separator line starts
    // exactly at the file's size.
    QCOMPARE(nextEntry.messageOffset(), quint64(file.size()));
    QVERIFY(mbox.save());
    QCOMPARE(readFile(path), appended(file, next));
}

void TestSave::ownFileByAnotherName_data()
{
    QTest::addColumn<QString>("name");

    QTest::newRow("same-relative-name") << u"inbox"_s;
    QTest::newRow("dot-slash") << u"./inbox"_s;
    QTest::newRow("through-parent") << u"sub/../inbox"_s;
    QTest::newRow("absolute") << u"@/inbox"_s;
    QTest::newRow("symbolic-link") << u"link"_s;
}

// The mailbox is loaded as the relative name "inbox" and saved under other spellings of the same
// file. Comparing names as text would take most of them for a copy, which is refused because the
// file exists.
void TestSave::ownFileByAnotherName()
{
    QFETCH(QString, name);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The directory has to exist, since the system resolves "sub/../inbox" by walking through it.
    QVERIFY(QDir(dir.path()).mkdir(u"sub"_s));
    QVERIFY(writeFile(dir.filePath(u"inbox"_s), existingMailbox));
    QVERIFY(QFile::link(u"inbox"_s, dir.filePath(u"link"_s)));
    // The temporary directory is known only at run time, so the row marks its place with an @ that
    // is filled in here.
    name.replace(u"@"_s, dir.path());
    CurrentDir current(dir.path());
    // Without the change of directory the relative names would point into wherever the test was
    // started.
    QVERIFY(current.isValid());

    MBox mbox;
    QVERIFY(mbox.load(u"inbox"_s));
    const Mail m = mail("bob@example.net", "new");
    QVERIFY(mbox.appendMessage(message(m)).isValid());
    // A copy would be refused: the file exists.
    QVERIFY2(mbox.save(name), "save() under another name of the mailbox's own file failed");
    QCOMPARE(readFile(dir.filePath(u"inbox"_s)), appended(existingMailbox, m));
    // Saved in place, so nothing is pending any more.
    QVERIFY(mbox.save());
    QCOMPARE(readFile(dir.filePath(u"inbox"_s)), appended(existingMailbox, m));
    // A save that replaced the name it was given with a new file would have turned the link into a
    // regular file.
    QVERIFY(QFileInfo(dir.filePath(u"link"_s)).isSymLink());
}

void TestSave::fileChangedSinceLoad_data()
{
    QTest::addColumn<QByteArray>("initial");
    QTest::addColumn<QString>("change");

    // "before": another program appends before we append, "after": between
    // our append and our save, "emptied": the file is emptied meanwhile.
    QTest::newRow("grew-before-append") << existingMailbox << u"before"_s;
    QTest::newRow("grew-after-append") << existingMailbox << u"after"_s;
    QTest::newRow("empty-file-grew-after-append") << QByteArray() << u"after"_s;
    QTest::newRow("empty-file-grew-before-append") << QByteArray() << u"before"_s;
    QTest::newRow("emptied-after-append") << existingMailbox << u"emptied"_s;
}

// The offset given out by appendMessage() rests on the file's size at that time, so save() has to
// place the message by the size it finds then. With "theirs" taking 130 bytes, our separator line
// belongs at 72 + 130 = 202 behind the existing mailbox, at 130 in a file that was empty, and at 0
// in one that was emptied.
void TestSave::fileChangedSinceLoad()
{
    QFETCH(QByteArray, initial);
    QFETCH(QString, change);

    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(initial));
    const Mail theirs = mail("other@example.net", "theirs");
    const Mail ours = mail("ours@example.org", "ours");
    // The other program is played by a second MBox on the same path. It returns a bool because
    // QVERIFY leaves the function with a plain return, which a lambda with a result cannot do.
    const auto otherProgram = [&] {
        if (change == u"emptied"_s)
            return writeFile(path, QByteArray());
        MBox other;
        return other.load(path) && other.appendMessage(message(theirs)).isValid() && other.save();
    };

    MBox mbox;
    QVERIFY(mbox.load(path));
    if (change == u"before"_s)
        QVERIFY(otherProgram());
    const MBoxEntry entry = mbox.appendMessage(message(ours));
    if (change != u"before"_s)
        QVERIFY(otherProgram());
    // Taken after the other program's change and just before our save, so it is exactly what our
    // message must be appended to.
    const QByteArray base = readFile(path);
    QVERIFY2(mbox.save(), "save() behind a file changed by another program failed");

    const QByteArray file = readFile(path);
    QVERIFY2(file == appended(base, ours), qPrintable(u"file holds "_s + show(file)));
    // The index's entry moved with the message; the value handed out earlier did not.
    const MBoxEntry moved = mbox.entries().constLast();
    QCOMPARE(moved.messageSize(), entry.messageSize());
    QCOMPARE(moved.messageOffset(), quint64(base.size() + separatingLead(base).size()));
    QVERIFY2(mbox.readRawMessage(moved) == ours.content,
             qPrintable(u"our entry now reads "_s + show(mbox.readRawMessage(moved))));

    // The mailbox counts from the file's new size from now on.
    const Mail later = mail("later@example.org", "later");
    const MBoxEntry laterEntry = mbox.appendMessage(message(later));
    QVERIFY(mbox.save());
    QCOMPARE(readFile(path), appended(file, later));
    QCOMPARE(mbox.readRawMessage(laterEntry), later.content);

    // A fresh load finds the messages by scanning the file, independent of what the first mailbox
    // remembers. It looks for the moved entry, because the one handed out at the append can hold
    // an outdated offset.
    MBox reloaded;
    QVERIFY(reloaded.load(path));
    QVERIFY2(reloaded.entries().contains(moved) && reloaded.entries().contains(laterEntry),
             "after reloading, our messages are not at their entries' offsets");
}

void TestSave::failedWrite_data()
{
    QTest::addColumn<bool>("toCopy");
    QTest::addColumn<qint64>("room");

    // `room`: how many bytes the file size limit leaves behind the existing file.
    QTest::newRow("in-place-nothing-written") << false << qint64(0);
    QTest::newRow("in-place-part-written") << false << qint64(40);
    QTest::newRow("copy-nothing-written") << true << qint64(0);
    QTest::newRow("copy-part-written") << true << qint64(40);
}

// The save runs in a child process so that the lowered limit cannot touch the test program itself.
// The child first lets a save fail and checks what is left, then lifts the limit and saves again.
// The parent turns the exit code into text and examines the file that the second save wrote.
void TestSave::failedWrite()
{
    QFETCH(bool, toCopy);
    QFETCH(qint64, room);

    MailboxDir dir;
    const QString path = dir.path();
    const QString copy = dir.filePath(u"copy"_s);
    QVERIFY(dir.write(existingMailbox));
    // A body of 8000 bytes cannot fit into either room. The temporary array lives until the end of
    // the statement, and mail() has copied the text by then.
    const Mail m = mail("bob@example.net", QByteArray(8000, 'x').constData());
    const QString target = toCopy ? copy : QString();

    // The child sees writes fail with EFBIG, as on a full disk; it reports
    // what it found through its exit code, one bit per broken promise.
    enum : int {
        // Powers of two, so that several findings can be combined. Together they make 255, the
        // largest value an exit status can carry to the parent.
        LoadFailed = 1,
        SaveSucceeded = 2,
        LeftLocked = 4,
        PendingLost = 8,
        FileChanged = 16,
        CopyLeft = 32,
        RetryFailed = 64,
        LimitRefused = 128,
    };
    // Output still in the stdio buffers would exist in both processes after the fork and could be
    // printed twice.
    fflush(nullptr);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        std::optional<FileSizeLimit> limit(std::in_place, rlim_t(existingMailbox.size() + room));
        // The child leaves through _exit() throughout. A return, as QVERIFY would do, would
        // destroy its copies of the parent's objects and go on with the remaining tests in a
        // second process.
        if (!limit->isValid())
            _exit(LimitRefused);
        int result = 0;
        MBox mbox;
        if (!mbox.load(path))
            _exit(LoadFailed);
        const MBoxEntry entry = mbox.appendMessage(message(m));
        if (mbox.save(target))
            result |= SaveSucceeded;
        if (mbox.locked())
            result |= LeftLocked;
        // Two entries are expected, the old message and the pending one. A failed save must
        // neither drop the message from the index nor mark it as saved.
        if (mbox.readRawMessage(entry) != m.content || mbox.entries().size() != 2 ||
            !mbox.hasPendingMessages())
            result |= PendingLost;
        if (readFile(path) != existingMailbox)
            result |= FileChanged;
        if (QFile::exists(copy))
            result |= CopyLeft;
        // With room again, the kept message is saved after all.
        limit.reset();
        if (!mbox.save(target) || mbox.readRawMessage(entry) != m.content)
            result |= RetryFailed;
        _exit(result);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // False when a signal ended the child, in which case there is no exit code to decode.
    QVERIFY2(WIFEXITED(status), "the saving child process crashed");
    const int result = WEXITSTATUS(status);
    QStringList broken;
    const std::pair<int, const char *> names[] = {
        {LoadFailed, "load failed"},
        {SaveSucceeded, "the failed save returned true"},
        {LeftLocked, "the mailbox stayed locked"},
        {PendingLost, "the pending message was lost"},
        {FileChanged, "the mailbox file was not cut back"},
        {CopyLeft, "the incomplete copy was left behind"},
        {RetryFailed, "saving again with room failed"},
        {LimitRefused, "the file size limit could not be lowered"},
    };
    for (const auto &[bit, text] : names) {
        if (result & bit)
            broken.append(QString::fromLatin1(text));
    }
    QVERIFY2(result == 0, qPrintable(broken.join(u"; "_s)));

    // The child's second save wrote this file, so it has to be complete, with no bytes of the
    // failed attempt in between.
    QCOMPARE(readFile(toCopy ? copy : path), appended(existingMailbox, m));
    if (toCopy)
        QCOMPARE(readFile(path), existingMailbox);
    MBox reloaded;
    QVERIFY(reloaded.load(toCopy ? copy : path));
    QCOMPARE(reloaded.entries().size(), 2);
    QCOMPARE(reloaded.readRawMessage(reloaded.entries().at(1)), m.content);
}

void TestSave::copyWithUnreadableSource_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("withPending");

    QTest::newRow("read-error") << 5 /* EIO */ << false;
    QTest::newRow("read-error-with-pending") << 5 << true;
    QTest::newRow("file-ends-early") << 0 << false;
    QTest::newRow("file-ends-early-with-pending") << 0 << true;
}

// A copy takes the old messages from the mailbox file, so it fails when that file cannot be read
// in full, even if the pending message could be written. An early end of file counts as a failure
// just like a read error, since the copy would be missing messages.
void TestSave::copyWithUnreadableSource()
{
    QFETCH(int, error);
    QFETCH(bool, withPending);

    MailboxDir dir;
    QVERIFY(
        dir.write(separator1 + "Subject: one\n\nbody\n\n" + separator2 + "Subject: two\n\nbody\n"));
    const QString copy = dir.filePath(u"copy"_s);
    // Declared before the mailbox, and so destroyed after it, because the mailbox is given a
    // pointer to it.
    FaultIo io;
    MBox mbox;
    Morvane::setFileIo(mbox, &io);
    QVERIFY(mbox.load(dir.path()));
    if (withPending)
        QVERIFY(mbox.appendMessage(makeMessage("Subject: new\n\nbody\n")).isValid());
    // The copy's first read of the mailbox fails or finds the file's end.
    io.failReadsAfter(dir.path(), 0, error);
    // The capture starts right before the save, so that a line logged while loading cannot satisfy
    // the last check.
    LogCapture log;
    QVERIFY2(!mbox.save(copy), "a copy that could not read the mailbox reported success");
    QVERIFY2(!QFileInfo::exists(copy), "the failed copy left a file behind");
    QVERIFY2(!log.lines().isEmpty(), "the failure was not reported");
}

QTEST_GUILESS_MAIN(TestSave)
#include "tst_save.moc"
