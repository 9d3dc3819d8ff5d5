// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Loading: the index a file gives, checked against golden mailboxes, and
// what load() does with files it cannot use or while the mailbox is busy.

#include <morvane/mbox.h>

#include "faultio.h"
#include "fileio.h"
#include "testhooks.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

class TestLoad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void goldenMailbox_data();
    void goldenMailbox();

    void missingFileIsCreated();
    void unusableFile_data();
    void unusableFile();
    void readOnlyFile();
    void loadTwiceGivesSameIndex();
    void loadWhileLockedIsRefused();
    void entriesWithoutDeleted_data();
    void entriesWithoutDeleted();
    void readErrorFailsTheLoad_data();
    void readErrorFailsTheLoad();
};

void TestLoad::initTestCase()
{
    enableDebugLog();
}

void TestLoad::goldenMailbox_data()
{
    QTest::addColumn<QString>("mailbox");
    QTest::addColumn<QByteArray>("expectedSummary");
    QTest::addColumn<bool>("expectedResult");
    QTest::addColumn<QString>("firstMessage");

    const QDir dir(QStringLiteral(MORVANE_TEST_DATA "/mbox"));
    // Sorted by name, so the rows run in the same order on every machine. Adding a case needs no
    // code: a new .mbox file with its .summary is picked up here.
    const QStringList cases = dir.entryList({u"*.mbox"_s}, QDir::Files, QDir::Name);
    // Without this check a wrong data path or an empty directory would leave the golden test with
    // no rows and nothing compared.
    QVERIFY2(!cases.isEmpty(), qPrintable(u"no golden mailboxes in "_s + dir.path()));
    for (const QString &file : cases) {
        // Five characters are the length of ".mbox", so "a.mbox" gives the base "a" to which the
        // other suffixes are added.
        const QString base = dir.filePath(file.chopped(5));
        QVERIFY2(QFile::exists(base + u".summary"_s),
                 qPrintable(u"missing summary beside "_s + file));
        // Options, one per line: "load false" when load() must report failure.
        const QByteArray options = readFile(base + u".options"_s);
        // A whole line must equal "load false"; with trailing blanks or other text on that line
        // the case still expects load() to succeed.
        const bool result = !options.split('\n').contains("load false");
        // What message 1 reads as, where the case says.
        QTest::newRow(qPrintable(file.chopped(5)))
            << dir.filePath(file) << readFile(base + u".summary"_s) << result
            << (QFile::exists(base + u".message1"_s) ? base + u".message1"_s : QString());
    }
}

void TestLoad::goldenMailbox()
{
    QFETCH(QString, mailbox);
    QFETCH(QByteArray, expectedSummary);
    QFETCH(bool, expectedResult);
    QFETCH(QString, firstMessage);

    // A copy: load() may create or lock what it is given, the sources stay clean.
    MailboxDir dir;
    // The data row carries the source path, and the test works on the path inside this directory
    // from here on.
    QVERIFY(dir.isValid());
    const QString path = dir.path();
    QVERIFY(QFile::copy(mailbox, path));

    MBox mbox;
    // The index is compared below whatever load() returned, so a case marked "load false" still
    // pins down which entries are left after the failure.
    QCOMPARE(mbox.load(path), expectedResult);
    QVERIFY2(!mbox.locked(), "load() left the mailbox locked");
    const QByteArray got = summary(mbox.entries());
    QVERIFY2(got == expectedSummary,
             qPrintable(u"index differs\n got:\n"_s + QString::fromLatin1(got) + u" expected:\n"_s +
                        QString::fromLatin1(expectedSummary)));
    // An empty path means that the case has no .message1 file. The entry check has to come first
    // because first() must not be called on an empty list.
    if (!firstMessage.isEmpty()) {
        QVERIFY(!mbox.entries().isEmpty());
        QCOMPARE(show(mbox.readRawMessage(mbox.entries().first())), show(readFile(firstMessage)));
        // Checked after the read, so an error the read recorded shows up even when the bytes
        // happen to match.
        QCOMPARE(mbox.error(), MBox::NoError);
    }
}

void TestLoad::missingFileIsCreated()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"new-inbox"_s);

    MBox mbox;
    // The mailbox is not read-only here, which is what lets load() create the file. The row
    // "missing-file-read-only" of unusableFile() covers the opposite case.
    QVERIFY2(mbox.load(path), "load() of a missing file in a writable directory failed");
    QVERIFY2(QFile::exists(path), "load() did not create the missing file");
    QCOMPARE(QFileInfo(path).size(), 0);
    QVERIFY(mbox.entries().isEmpty());
    QVERIFY(!mbox.locked());
    QCOMPARE(mbox.fileName(), path);
}

void TestLoad::unusableFile_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<bool>("readOnly");

    // Creating the file would need its parent directories too; the test expects load() to fail
    // rather than make them.
    QTest::newRow("missing-directory") << u"no/such/dir/inbox"_s << false;
    // The directory exists and is writable, so the read-only flag alone has to stop the file from
    // being created.
    QTest::newRow("missing-file-read-only") << u"inbox"_s << true;
}

void TestLoad::unusableFile()
{
    QFETCH(QString, relativePath);
    QFETCH(bool, readOnly);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(relativePath);

    MBox mbox;
    mbox.setReadOnly(readOnly);
    LogCapture log;
    QVERIFY2(!mbox.load(path), "load() of a file it can neither open nor create succeeded");
    QVERIFY2(!QFile::exists(path), "load() created a file it was not allowed to");
    // The name is taken over even though the load failed, while the index stays empty and no lock
    // remains.
    QCOMPARE(mbox.fileName(), path);
    QVERIFY(mbox.entries().isEmpty());
    QVERIFY(!mbox.locked());

    const QString openFailure = u"Cannot open mbox file ` \""_s + path + u"\" ' FileError:"_s;
    // The size is tested first so that at(0) and at(1) are valid. The first line is matched by its
    // beginning because the file error after "FileError:" is left open; the second must match
    // exactly.
    QVERIFY2(log.lines().size() == 2 && log.lines().at(0).startsWith(openFailure) &&
                 log.lines().at(1) == u"Failed to lock"_s,
             qPrintable(u"unexpected debug messages: "_s + log.joined()));
}

void TestLoad::readOnlyFile()
{
    // Root passes the permission check, so the file would open for writing and the flag tested
    // below would not be set.
    if (geteuid() == 0)
        QSKIP("root can write any file, so a read-only file cannot be made");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString locked = dir.filePath(u"locked"_s);
    const QString writable = dir.filePath(u"writable"_s);
    QVERIFY(writeFile(locked, separator1 + "abc\n\n" + separator2 + "de\n"));
    QVERIFY(writeFile(writable, separator1 + "abc\n"));
    // Permissions are dropped after the content is written; the other way round writeFile() could
    // not open the file.
    QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner));

    MBox mbox;
    QVERIFY2(mbox.load(locked), "a file that can be read did not load");
    QVERIFY2(mbox.isReadOnly(), "a file that cannot be written left the mailbox writable");
    // The second entry starts at 53 because separator1 has 48 bytes and "abc\n\n" has 5. The last
    // number is two less than the bytes after the separator: 5 gives 3, and the 3 bytes of "de\n"
    // give 1.
    QCOMPARE(summary(mbox.entries()), QByteArray("0 48 3\n53 46 1\n"));

    // The flag sticks until the caller clears it.
    QVERIFY(mbox.load(writable));
    QVERIFY2(mbox.isReadOnly(), "loading a writable file cleared the read-only flag");
}

void TestLoad::loadTwiceGivesSameIndex()
{
    MailboxDir dir;
    const QString path = dir.path();
    // Text before the first separator and two separators in a row make the scan take its less
    // usual paths. The test fixes no numbers for them and asks just that both loads agree.
    QVERIFY(dir.write("junk\n" + separator1 + "abc\n\n" + separator2 + separator3 + "x\n"));

    MBox mbox;
    QVERIFY(mbox.load(path));
    const QByteArray first = summary(mbox.entries());
    // A load that added to the old index instead of replacing it would show here as extra entries.
    QVERIFY(mbox.load(path));
    QVERIFY2(summary(mbox.entries()) == first,
             qPrintable(u"second load gave "_s + QString::fromLatin1(summary(mbox.entries())) +
                        u"first gave "_s + QString::fromLatin1(first)));
}

void TestLoad::loadWhileLockedIsRefused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString first = dir.filePath(u"first"_s);
    const QString second = dir.filePath(u"second"_s);
    QVERIFY(writeFile(first, separator1 + "abc\n\n"));
    QVERIFY(writeFile(second, separator2 + "de\n\n" + separator3 + "x\n"));

    MBox mbox;
    QVERIFY(mbox.load(first));
    // The message is appended but not yet written to the file, so an accepted load() would have
    // nowhere to get it back from.
    const MBoxEntry pending = mbox.appendMessage(makeMessage("Subject: pending\n\nstill here\n"));
    QVERIFY(pending.isValid());
    // Taken after the append and before the lock, so that any difference found later comes from
    // the refused load().
    const QByteArray before = summary(mbox.entries());

    QVERIFY(mbox.lock());
    // The second file is a valid mailbox that would load on its own, so the held lock is the
    // reason for the refusal. File name, index and pending message must all stay those of the
    // first.
    QVERIFY2(!mbox.load(second), "load() while locked was accepted");
    QCOMPARE(mbox.fileName(), first);
    QVERIFY2(summary(mbox.entries()) == before, "load() while locked changed the index");
    QVERIFY2(mbox.readRawMessage(pending) == "Subject: pending\n\nstill here\n",
             "load() while locked dropped the pending message");
    QVERIFY(mbox.unlock());
}

void TestLoad::entriesWithoutDeleted_data()
{
    QTest::addColumn<QList<quint64>>("deleted");
    QTest::addColumn<QList<quint64>>("expected");

    // The mailbox below has entries at 0, 53 and 105.
    QTest::newRow("nothing-deleted") << QList<quint64>{} << QList<quint64>{0, 53, 105};
    QTest::newRow("middle-by-offset") << QList<quint64>{53} << QList<quint64>{0, 105};
    // Offset 7 lies inside the first separator line, where no entry starts, so nothing is dropped.
    QTest::newRow("unknown-offset") << QList<quint64>{7} << QList<quint64>{0, 53, 105};
    // The offsets are given in descending order to show that the list of deleted entries need not
    // be sorted.
    QTest::newRow("first-and-last") << QList<quint64>{105, 0} << QList<quint64>{53};
    QTest::newRow("all") << QList<quint64>{0, 53, 105} << QList<quint64>{};
}

void TestLoad::entriesWithoutDeleted()
{
    QFETCH(QList<quint64>, deleted);
    QFETCH(QList<quint64>, expected);

    MailboxDir dir;
    // Offsets follow from the 48 bytes of separator1: 48 + 5 puts the second entry at 53, and 48 +
    // 4 more puts the third at 105.
    QVERIFY(dir.write(separator1 + "abc\n\n" + separator1 + "de\n\n" + separator2 + "f\n"));

    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    QList<MBoxEntry> deletedEntries;
    // These entries are built from an offset alone, with no sizes, so the filter has to recognise
    // them by offset.
    for (quint64 offset : deleted)
        deletedEntries.append(MBoxEntry(offset));
    const QList<MBoxEntry> all = mbox.entries();
    const QList<MBoxEntry> kept = mbox.entries(deletedEntries);
    QList<quint64> offsets;
    for (const MBoxEntry &entry : kept) {
        offsets.append(entry.messageOffset());
        // The entries handed out are the index's own, sizes included.
        const qsizetype index = all.indexOf(entry);
        QVERIFY(index >= 0);
        QCOMPARE(entry.messageSize(), all.at(index).messageSize());
    }
    // Compared as lists, so the kept entries must also come in file order.
    QCOMPARE(offsets, expected);
}

void TestLoad::readErrorFailsTheLoad_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("honorContentLength");
    QTest::addColumn<int>("goodReads");
    // 0: the read finds the end of the file early, as after another
    // program cut it.
    QTest::addColumn<int>("error");

    // The second message declares Content-Length: 5, which is the length of "body\n". That header
    // gives the load something to read separately when Content-Length is honoured.
    const QByteArray small = separator1 + "Subject: one\n\nbody\n\n" + separator2 +
                             "Subject: two\nContent-Length: 5\n\nbody\n\n" + separator3 +
                             "Subject: three\n\nbody\n";
    // Past the first block of the scan, so that the error comes after an
    // index of the first part is already made.
    QByteArray large;
    // One filler message takes 48 + 17 + 1000 + 2 = 1067 bytes, so the loop stops after 2949 of
    // them, at 3146583 bytes.
    while (large.size() < 3 * 1024 * 1024)
        large += separator1 + "Subject: filler\n\n" + QByteArray(1000, 'x') + "\n\n";

    QTest::newRow("first-read") << small << false << 0 << 5;
    QTest::newRow("after-the-first-block") << large << false << 1 << 5;
    // One good read lets the scan of the small file through, and the fault then hits the read of
    // the header. This row therefore needs honorContentLength set.
    QTest::newRow("content-length-header-read") << small << true << 1 << 5;
    QTest::newRow("file-ends-early") << small << false << 0 << 0;
    QTest::newRow("file-ends-after-the-first-block") << large << false << 1 << 0;
    QTest::newRow("content-length-header-past-the-end") << small << true << 1 << 0;
}

void TestLoad::readErrorFailsTheLoad()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, honorContentLength);
    QFETCH(int, goodReads);
    QFETCH(int, error);

    MailboxDir dir;
    QVERIFY(dir.write(content));
    {
        // The same load without the fault indexes the file: what fails
        // below is the read.
        MBox mbox;
        mbox.setHonorContentLength(honorContentLength);
        QVERIFY(mbox.load(dir.path()));
        QVERIFY(!mbox.entries().isEmpty());
    }
    // Declared before the mailbox so that it is destroyed after it; the mailbox is given a pointer
    // to this object.
    FaultIo io;
    MBox mbox;
    Morvane::setFileIo(mbox, &io);
    mbox.setHonorContentLength(honorContentLength);
    // Armed for this path after the control load above, so the reads counted in goodReads are
    // those of the load under test.
    io.failReadsAfter(dir.path(), goodReads, error);
    LogCapture log;
    QVERIFY2(!mbox.load(dir.path()), "a load that could not read the file reported success");
    // In the rows with a good first read, part of the index may exist when the fault strikes. It
    // must be thrown away, since a partial index would look like a shorter mailbox.
    QVERIFY2(mbox.entries().isEmpty(),
             qPrintable(u"%1 entries survived the failed load"_s.arg(mbox.entries().size())));
    QVERIFY(!mbox.locked());
    QVERIFY2(!log.lines().isEmpty(), "the failure was not reported");
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestLoad)
#include "tst_load.moc"
