// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Refreshing: after every kind of change another program makes to the file,
// the index that refresh() leaves equals the one a fresh load() builds from
// the same file, and the result says what happened.

#include <morvane/mbox.h>

#include "testutil.h"
#include "toolrun.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

using Result = MBox::RefreshResult;

namespace {

// How another program changes the mailbox between load() and refresh().
enum class Change {
    Nothing,
    // Only the modification time moves on.
    Touch,
    // Another MBox appends `bytes` as a message and saves.
    AppendByMBox,
    // procmail delivers `bytes` as two messages.
    DeliverByProcmail,
    // `bytes` are written behind the end, as a writer without a lock does.
    AppendBytes,
    // The file is cut to the size `bytes` holds as a number.
    Truncate,
    // Python's mailbox removes the first message and flushes: a new file
    // renamed over the old one.
    RemoveByPython,
    // The file is overwritten in place with `bytes`, its time moved on.
    Rewrite,
    // The same, its modification time put back to the whole second it was
    // set to before the load, as some mail programs do.
    RewriteKeepingTime,
};

// A modification time that can be put back exactly.
const QDateTime wholeSecond = QDateTime::fromSecsSinceEpoch(1700000000);

bool setWholeSecond(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(wholeSecond, QFileDevice::FileModificationTime);
}

QByteArray stored(const QByteArray &separator, const QByteArray &subject)
{
    return separator + "Subject: " + subject + "\nStatus: O\n\nbody of " + subject + "\n\n";
}

const QByteArray twoMessages = stored(separator1, "one") + stored(separator2, "two");

QByteArray content(const QByteArray &subject)
{
    return "From: Writer <w@example.org>\nDate: Thu, 01 Feb 2024 10:20:30 +0000\nSubject: " +
           subject + "\n\nbody of " + subject + "\n";
}

quint64 inodeOf(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

// Moves the file's modification time a second on, so that a rewrite within
// one tick of the clock still shows.
bool moveTimeOn(const QString &path)
{
    QFile file(path);
    const QDateTime modified = QFileInfo(path).lastModified();
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(modified.addSecs(1), QFileDevice::FileModificationTime);
}

// What load() builds from `path` now.
QByteArray freshIndex(const QString &path)
{
    MBox fresh;
    fresh.setReadOnly(true);
    // A look from outside, also while a test's mailbox holds the lock.
    (void)fresh.setLockType(MBox::NoLock);
    (void)fresh.load(path);
    return summary(fresh.entries());
}

} // namespace

class TestRefresh : public QObject
{
    Q_OBJECT

private:
    void applyChange(Change change, const QByteArray &bytes, const MailboxDir &dir);

private Q_SLOTS:
    void initTestCase();

    void refresh_data();
    void refresh();
    void growingByteByByte();
    void partialMessageThenCompletion_data();
    void partialMessageThenCompletion();
    void pendingMessagesStayPending();
    void readsAfterRewriteUnderHeldLock();
    void lockHeldByCaller();
    void notLoaded();
    void removedFileIsNotCreated();
};

void TestRefresh::initTestCase()
{
    enableDebugLog();
}

void TestRefresh::applyChange(Change change, const QByteArray &bytes, const MailboxDir &dir)
{
    const QString &path = dir.path();
    QByteArray errors;
    switch (change) {
    case Change::Nothing:
        break;
    case Change::Touch:
        QVERIFY2(moveTimeOn(path), "cannot set the file's time");
        break;
    case Change::AppendByMBox: {
        MBox other;
        QVERIFY2(other.load(path), "the other mailbox cannot load the file");
        QVERIFY(other.appendMessage(makeMessage(bytes)).isValid());
        QVERIFY2(other.save(), "the other mailbox cannot save");
        break;
    }
    case Change::DeliverByProcmail: {
        const QString rc = dir.filePath(u"procmailrc"_s);
        // The second colon of ":0:" makes procmail lock with FILE.lock.
        QVERIFY(writeFile(rc, "LOGFILE=" + QFile::encodeName(dir.filePath(u"procmail.log"_s)) +
                                  "\nDEFAULT=" + QFile::encodeName(path) + "\n:0:\n" +
                                  QFile::encodeName(path) + '\n'));
        for (const QByteArray &subject : {bytes + " 1", bytes + " 2"}) {
            QVERIFY2(runsCleanly(u"procmail"_s, {u"-m"_s, rc},
                                 "From procmail@example.org Thu Feb 01 10:20:30 2024\n" +
                                     content(subject),
                                 &errors),
                     errors.constData());
        }
        break;
    }
    case Change::AppendBytes: {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write(bytes), bytes.size());
        break;
    }
    case Change::Truncate:
        QVERIFY(QFile::resize(path, bytes.toLongLong()));
        break;
    case Change::RemoveByPython: {
        const QString interpreter = python3();
        const quint64 before = inodeOf(path);
        const QByteArray script = "import mailbox, sys\n"
                                  "box = mailbox.mbox(sys.argv[1], create=False)\n"
                                  "box.lock()\n"
                                  "box.remove(next(iter(box.keys())))\n"
                                  "box.flush()\n"
                                  "box.unlock()\n"
                                  "box.close()\n";
        QVERIFY2(runsCleanly(interpreter, {u"-c"_s, QString::fromUtf8(script), path}, {}, &errors),
                 errors.constData());
        QVERIFY2(inodeOf(path) != before, "Python's flush did not replace the file");
        break;
    }
    case Change::Rewrite:
    case Change::RewriteKeepingTime: {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write(bytes), bytes.size());
        QVERIFY(file.resize(bytes.size()));
        file.close();
        if (change == Change::Rewrite)
            QVERIFY2(moveTimeOn(path), "cannot set the file's time");
        else
            QVERIFY2(setWholeSecond(path), "cannot set the file's time");
        break;
    }
    }
}

void TestRefresh::refresh_data()
{
    QTest::addColumn<QByteArray>("initial");
    QTest::addColumn<Change>("change");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Result>("expected");
    QTest::addColumn<int>("firstNew");

    const QByteArray noFinalLf = stored(separator1, "one") + separator2 + "Subject: two\n\nbody";
    const QByteArray sameSizeMoved =
        stored(separator1, "one") + separator3 + "Subject: x\n\n" +
        QByteArray(twoMessages.size() - stored(separator1, "one").size() - separator3.size() - 14,
                   'x') +
        "\n\n";
    QByteArray flagFlipped = twoMessages;
    flagFlipped.replace("Status: O", "Status: R");
    QByteArray grownInFront = twoMessages;
    grownInFront.replace("Status: O", "Status: RO");
    grownInFront += stored(separator3, "three");

    QTest::newRow("nothing-changed")
        << twoMessages << Change::Nothing << QByteArray() << Result::Unchanged << 2;
    QTest::newRow("only-the-time-changed")
        << twoMessages << Change::Touch << QByteArray() << Result::Unchanged << 2;
    QTest::newRow("one-message-appended-by-another-mbox")
        << twoMessages << Change::AppendByMBox << content("three") << Result::Appended << 2;
    QTest::newRow("two-messages-delivered-by-procmail")
        << twoMessages << Change::DeliverByProcmail << QByteArray("delivered") << Result::Appended
        << 2;
    QTest::newRow("delivery-into-an-empty-file")
        << QByteArray() << Change::AppendByMBox << content("first") << Result::Appended << 0;
    QTest::newRow("delivery-behind-a-last-line-without-lf")
        << noFinalLf << Change::AppendByMBox << content("three") << Result::Appended << 2;
    QTest::newRow("more-bytes-for-a-last-line-without-lf")
        << noFinalLf << Change::AppendBytes << QByteArray(" goes on\nand on\n") << Result::Appended
        << 2;
    QTest::newRow("only-message-grows") << stored(separator1, "one") << Change::AppendBytes
                                        << QByteArray("more body\n") << Result::Appended << 1;
    QTest::newRow("separator-line-at-the-end-gets-its-message")
        << twoMessages + separator3 << Change::AppendBytes << QByteArray("Subject: c\n\nbody\n")
        << Result::Appended << 2;
    QTest::newRow("separator-line-completed")
        << twoMessages + "From carol@example.com Sat Apr 13 23:" << Change::AppendBytes
        << QByteArray("59:59 2024\nSubject: c\n\nbody\n") << Result::Appended << 2;
    QTest::newRow("messages-written-by-hand")
        << twoMessages << Change::AppendBytes
        << stored(separator3, "three") + stored(separator1, "four") << Result::Appended << 2;
    QTest::newRow("file-without-separator-grows")
        << QByteArray("no mail here\n") << Change::AppendBytes << QByteArray("nor here\n")
        << Result::Unchanged << 0;
    QTest::newRow("file-without-separator-gets-mail")
        << QByteArray("no mail here\n") << Change::AppendBytes << stored(separator1, "one")
        << Result::Appended << 0;
    QTest::newRow("truncated-to-the-first-message")
        << twoMessages << Change::Truncate << QByteArray::number(stored(separator1, "one").size())
        << Result::Rewritten << 0;
    QTest::newRow("cut-in-the-last-message")
        << twoMessages << Change::Truncate << QByteArray::number(twoMessages.size() - 5)
        << Result::Rewritten << 0;
    QTest::newRow("cut-to-nothing")
        << twoMessages << Change::Truncate << QByteArray("0") << Result::Rewritten << 0;
    QTest::newRow("replaced-by-rename-after-a-removal")
        << twoMessages << Change::RemoveByPython << QByteArray() << Result::Rewritten << 0;
    QTest::newRow("rewritten-in-place-same-size-other-messages")
        << twoMessages << Change::Rewrite << sameSizeMoved << Result::Rewritten << 0;
    QTest::newRow("rewritten-in-place-same-size-nothing-moved")
        << twoMessages << Change::Rewrite << flagFlipped << Result::Unchanged << 2;
    QTest::newRow("rewritten-in-place-same-size-time-put-back")
        << twoMessages << Change::RewriteKeepingTime << sameSizeMoved << Result::Rewritten << 0;
    QTest::newRow("rewritten-in-front-and-grown")
        << twoMessages << Change::Rewrite << grownInFront << Result::Rewritten << 0;
}

void TestRefresh::refresh()
{
    QFETCH(QByteArray, initial);
    QFETCH(Change, change);
    QFETCH(QByteArray, bytes);
    QFETCH(Result, expected);
    QFETCH(int, firstNew);

    if (change == Change::DeliverByProcmail &&
        QStandardPaths::findExecutable(u"procmail"_s).isEmpty())
        QSKIP("procmail is not installed (package procmail)");
    if (change == Change::RemoveByPython && python3().isEmpty())
        QSKIP("python3 is not installed");

    MailboxDir dir;
    QVERIFY(dir.write(initial));
    if (change == Change::RewriteKeepingTime)
        QVERIFY(setWholeSecond(dir.path()));
    MBox mbox;
    (void)mbox.load(dir.path());
    QCOMPARE(summary(mbox.entries()), freshIndex(dir.path()));

    applyChange(change, bytes, dir);
    if (QTest::currentTestFailed())
        return;
    qsizetype first = -1;
    QCOMPARE(mbox.refresh(&first), expected);
    QCOMPARE(summary(mbox.entries()), freshIndex(dir.path()));
    QCOMPARE(first, qsizetype(firstNew));
    QVERIFY2(!mbox.locked(), "refresh() left the lock held");

    // The index now describes the file as it is.
    QCOMPARE(mbox.refresh(&first), Result::Unchanged);
    QCOMPARE(first, mbox.entries().size());
}

void TestRefresh::growingByteByByte()
{
    // A writer that gets one byte out at a time: every state of a delivery
    // in progress, a separator line cut anywhere included.
    MailboxDir dir;
    const QByteArray start = stored(separator1, "one");
    const QByteArray added = stored(separator2, "two") + "From x 10\n" + separator3 +
                             "Subject: three\n\nlast line without lf";
    QVERIFY(dir.write(start));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    QFile file(dir.path());
    QVERIFY(file.open(QIODevice::Append | QIODevice::Unbuffered));
    for (qsizetype i = 0; i < added.size(); ++i) {
        QCOMPARE(file.write(added.constData() + i, 1), 1);
        const QByteArray before = summary(mbox.entries());
        const Result result = mbox.refresh();
        const QByteArray after = summary(mbox.entries());
        // The first bytes behind a separator line do not count in the size.
        const Result expected = after == before ? Result::Unchanged : Result::Appended;
        QVERIFY2(
            result == expected,
            qPrintable(
                u"byte %1: result %2 instead of %3"_s.arg(i).arg(int(result)).arg(int(expected))));
        QVERIFY2(after == freshIndex(dir.path()),
                 qPrintable(u"byte %1: %2 instead of %3"_s.arg(i).arg(
                     show(after), show(freshIndex(dir.path())))));
    }
}

void TestRefresh::partialMessageThenCompletion_data()
{
    QTest::addColumn<qsizetype>("cut");
    const QByteArray message = stored(separator3, "three");
    for (qsizetype cut = 1; cut < message.size(); ++cut)
        QTest::addRow("cut-after-%lld-bytes", qint64(cut)) << cut;
}

void TestRefresh::partialMessageThenCompletion()
{
    // A delivery caught in the middle: what is there is indexed as it is,
    // and the next refresh extends it.
    QFETCH(qsizetype, cut);
    const QByteArray message = stored(separator3, "three");
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    QFile file(dir.path());
    QVERIFY(file.open(QIODevice::Append | QIODevice::Unbuffered));

    QCOMPARE(file.write(message.first(cut)), cut);
    QCOMPARE(mbox.refresh(), Result::Appended);
    QCOMPARE(summary(mbox.entries()), freshIndex(dir.path()));

    QCOMPARE(file.write(message.sliced(cut)), message.size() - cut);
    qsizetype first = -1;
    QCOMPARE(mbox.refresh(&first), Result::Appended);
    QCOMPARE(summary(mbox.entries()), freshIndex(dir.path()));
    QCOMPARE(mbox.entries().size(), 3);
    // Once the separator line was complete, the third message was known
    // before; until then it is new now.
    QCOMPARE(first, cut > separator3.size() ? 3 : 2);
    QCOMPARE(mbox.readRawMessage(mbox.entries().at(2)),
             message.sliced(separator3.size()).chopped(1));
}

void TestRefresh::pendingMessagesStayPending()
{
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    const QByteArray mine1 = content("mine 1");
    const QByteArray mine2 = content("mine 2");
    QVERIFY(mbox.appendMessage(makeMessage(mine1)).isValid());
    QVERIFY(mbox.appendMessage(makeMessage(mine2)).isValid());

    // Another program delivers, leaving the file without its final LF.
    QFile file(dir.path());
    QVERIFY(file.open(QIODevice::Append));
    const QByteArray delivered = stored(separator3, "three") + "From x 10:00\nSubject: y\n\nno lf";
    QCOMPARE(file.write(delivered), delivered.size());
    file.close();

    qsizetype first = -1;
    QCOMPARE(mbox.refresh(&first), Result::Appended);
    QCOMPARE(first, 2);
    const QList<MBoxEntry> entries = mbox.entries();
    QCOMPARE(entries.size(), 6);
    QCOMPARE(summary(entries.first(4)), freshIndex(dir.path()));
    QCOMPARE(mbox.readRawMessage(entries.at(4)), mine1);
    QCOMPARE(mbox.readRawMessage(entries.at(5)), mine2);

    // They land where their entries said.
    QVERIFY(mbox.save());
    MBox fresh;
    QVERIFY(fresh.load(dir.path()));
    const QList<MBoxEntry> saved = fresh.entries();
    QCOMPARE(saved.size(), 6);
    QCOMPARE(saved.at(4).messageOffset(), entries.at(4).messageOffset());
    QCOMPARE(saved.at(5).messageOffset(), entries.at(5).messageOffset());
    QCOMPARE(fresh.readRawMessage(saved.at(5)), mine2);
    QCOMPARE(mbox.refresh(), Result::Unchanged);
}

void TestRefresh::readsAfterRewriteUnderHeldLock()
{
    // Reads under a held lock keep bytes of the file; after a rewrite in
    // place they must not be handed out again.
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    MBox mbox;
    mbox.setUnlockTimeout(60000);
    QVERIFY(mbox.load(dir.path()));
    QCOMPARE(mbox.readRawMessage(mbox.entries().at(0)), "Subject: one\nStatus: O\n\nbody of one\n");
    QVERIFY(mbox.locked());
    QByteArray rewritten = twoMessages;
    rewritten.replace("body of one", "BODY OF ONE");
    QFile file(dir.path());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QCOMPARE(file.write(rewritten), rewritten.size());
    file.close();
    QVERIFY(moveTimeOn(dir.path()));
    QCOMPARE(mbox.refresh(), Result::Unchanged);
    QVERIFY(mbox.locked());
    QCOMPARE(mbox.readRawMessage(mbox.entries().at(0)), "Subject: one\nStatus: O\n\nBODY OF ONE\n");
}

void TestRefresh::lockHeldByCaller()
{
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    MBox mbox;
    QVERIFY(mbox.load(dir.path(), MBox::KeepLock));
    QVERIFY(mbox.locked());
    QFile file(dir.path());
    QVERIFY(file.open(QIODevice::Append));
    const QByteArray third = stored(separator3, "three");
    QCOMPARE(file.write(third), third.size());
    file.close();
    QCOMPARE(mbox.refresh(), Result::Appended);
    QVERIFY2(mbox.locked(), "refresh() released a lock the caller held");
    QCOMPARE(summary(mbox.entries()), freshIndex(dir.path()));
    QVERIFY(mbox.unlock());
}

void TestRefresh::notLoaded()
{
    MBox mbox;
    LogCapture log;
    qsizetype first = -7;
    QCOMPARE(mbox.refresh(&first), Result::Failed);
    QCOMPARE(first, -7);
    QVERIFY2(!log.lines().isEmpty(), "a failed refresh() says nothing");
}

void TestRefresh::removedFileIsNotCreated()
{
    MailboxDir dir;
    QVERIFY(dir.write(twoMessages));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    const QByteArray before = summary(mbox.entries());
    QVERIFY(QFile::remove(dir.path()));
    QCOMPARE(mbox.refresh(), Result::Failed);
    QVERIFY2(!QFile::exists(dir.path()), "refresh() created the removed file");
    QCOMPARE(summary(mbox.entries()), before);

    // It comes back as another file.
    QVERIFY(dir.write(stored(separator3, "three")));
    QCOMPARE(mbox.refresh(), Result::Rewritten);
    QCOMPARE(summary(mbox.entries()), freshIndex(dir.path()));
}

QTEST_GUILESS_MAIN(TestRefresh)
#include "tst_refresh.moc"
