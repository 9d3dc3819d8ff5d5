// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Purging: the file after compaction is the surviving messages' bytes in
// order, the index and the moved pairs match it, and a purge that must not
// run changes nothing.

#include <morvane/mbox.h>

#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

using MovedList = QList<std::pair<MBoxEntry, MBoxEntry>>;

namespace {

// Four messages as another program writes them; the last lacks its empty line.
const QByteArray fourMessages =
    separator1 + "Subject: zero\n\nbody zero\n\n" + separator2 + "Subject: one\n\none\n\n" +
    separator3 + "Subject: two\n\n>From two 10:00\n\n" + separator1 + "Subject: three\n\nthree\n";

// What a purge should leave, worked out from the index before it: each
// message owns the bytes from its separator line to the next entry's.
struct Model
{
    // Grows by one surviving message at a time, so its size at any moment is the offset at which
    // the next survivor will land.
    QByteArray file;
    // New offsets of the survivors in file order; `raw` runs parallel to it, so entry i of one
    // belongs to entry i of the other.
    QList<quint64> offsets;
    QList<QByteArray> raw;
    // Holds just the survivors whose offset changes, as pairs of old and new offset. Messages in
    // front of the first deleted one stay where they are and have no pair.
    MovedList moved;
};

// Walks the index once and copies each surviving range behind the previous one. It reads the
// messages through `mbox`, so it must run before the purge changes the file and the index. An
// offset in `deleted` that matches no entry has no effect on the result.
Model predict(MBox &mbox, const QByteArray &file, const QSet<quint64> &deleted)
{
    Model model;
    const QList<MBoxEntry> entries = mbox.entries();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const quint64 offset = entries.at(i).messageOffset();
        if (deleted.contains(offset))
            continue;
        // The last entry has no successor and runs to the end of `file`. That is the caller's copy
        // of the bytes and not the file on disk, so bytes added since the load stay out of the
        // model.
        const quint64 end =
            i + 1 < entries.size() ? entries.at(i + 1).messageOffset() : quint64(file.size());
        const quint64 newOffset = quint64(model.file.size());
        // With messages at 0, 50 and 90 and the one at 50 deleted, the first stays at 0 and gets
        // no pair, while the third goes to 50 and gives the pair 90->50.
        if (newOffset != offset)
            model.moved.append({MBoxEntry(offset), MBoxEntry(newOffset)});
        model.offsets.append(newOffset);
        // The raw message is taken from the library as it reads before the purge; comparing with
        // it later shows that a message reads the same after it has moved.
        model.raw.append(mbox.readRawMessage(entries.at(i)));
        model.file += file.mid(qsizetype(offset), qsizetype(end - offset));
    }
    return model;
}

// Reduces entries to their offsets, so that an index can be compared with the model, which knows
// no separator or message sizes.
QList<quint64> offsetsOf(const QList<MBoxEntry> &entries)
{
    QList<quint64> offsets;
    for (const MBoxEntry &entry : entries)
        offsets.append(entry.messageOffset());
    return offsets;
}

// Used in failure messages only; two pairs come out as "[90->50, 130->90]".
QString describe(const MovedList &moved)
{
    QStringList pairs;
    for (const auto &[from, to] : moved)
        pairs.append(QString::number(from.messageOffset()) + u"->"_s +
                     QString::number(to.messageOffset()));
    return u"["_s + pairs.join(u", "_s) + u"]"_s;
}

} // namespace

// The tests share no mailbox: each writes its own file and loads its own MBox. Successful purges
// are mostly held against predict(), while the refused ones must leave the file's bytes and the
// index as they were and the mailbox unlocked.
class TestPurge : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void purge_data();
    void purge();
    void invalidSeparator_data();
    void invalidSeparator();
    void refused_data();
    void refused();
    void emptyListTakesNoLock();
    void fileOpenReadOnly_data();
    void fileOpenReadOnly();
    void fileShorterThanAtLoad();
    void fileGrownByAnotherProgram();
    void pendingEntriesStay();
    void appendAfterPurge();
    void randomMailboxes();
};

void TestPurge::initTestCase()
{
    // Qt Test calls this once before the other slots, so debug output is on by the time LogCapture
    // compares the library's messages line by line.
    enableDebugLog();
}

void TestPurge::purge_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QList<int>>("deleted");

    // Indices into the index; -1 names the trailing separator line, which
    // has no entry of its own.
    const QByteArray trailing = fourMessages + separator2;
    QTest::newRow("first") << fourMessages << QList<int>{0};
    QTest::newRow("middle") << fourMessages << QList<int>{1};
    QTest::newRow("last") << fourMessages << QList<int>{3};
    // Named out of file order: the caller need not sort the list.
    QTest::newRow("several") << fourMessages << QList<int>{2, 0};
    QTest::newRow("last-two") << fourMessages << QList<int>{2, 3};
    // The list given to purge() keeps the duplicate while the model's set folds it, so the message
    // must be removed once and nothing else with it.
    QTest::newRow("one-named-twice") << fourMessages << QList<int>{1, 1};
    QTest::newRow("all") << fourMessages << QList<int>{3, 1, 0, 2};
    // The trailing line's offset is accepted as a separator but matches no entry, so nothing is
    // deleted. The model counts the line among the last message's bytes, and the file is expected
    // to stay as it was.
    QTest::newRow("separator-not-in-index") << trailing << QList<int>{-1};
    QTest::newRow("separator-not-in-index-and-middle") << trailing << QList<int>{-1, 1};
}

void TestPurge::purge()
{
    QFETCH(QByteArray, file);
    QFETCH(QList<int>, deleted);

    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(file));
    MBox mbox;
    QVERIFY(mbox.load(path));
    const QList<MBoxEntry> before = mbox.entries();

    QList<MBoxEntry> toDelete;
    QSet<quint64> deletedOffsets;
    for (int index : deleted) {
        // In the rows that use -1 the file is fourMessages plus one separator line, so that line
        // begins at exactly fourMessages.size().
        const quint64 offset =
            index < 0 ? quint64(fourMessages.size()) : before.at(index).messageOffset();
        // Built from the offset alone, without the sizes an entry from the index carries: purge()
        // has to find the message by its offset.
        toDelete.append(MBoxEntry(offset));
        deletedOffsets.insert(offset);
    }
    // Has to come before the purge, since the model reads the survivors through this mailbox's
    // present index.
    const Model model = predict(mbox, file, deletedOffsets);
    const bool everything = model.offsets.isEmpty();

    // A recognisable pair that no purge here would report. If it survives, the list was not
    // touched; when pairs are expected, it must be gone, so purge() has to replace the list's
    // contents and not add to them.
    const MovedList untouched = {{MBoxEntry(1), MBoxEntry(2)}};
    MovedList moved = untouched;
    QVERIFY2(mbox.purge(toDelete, &moved), "purge failed");
    QVERIFY(!mbox.locked());

    QVERIFY2(readFile(path) == model.file, qPrintable(u"file holds\n"_s + show(readFile(path)) +
                                                      u"\nexpected\n"_s + show(model.file)));
    const QList<MBoxEntry> after = mbox.entries();
    // Equal lists of offsets also mean equal counts, which keeps model.raw.at(i) in range in the
    // loop below.
    QCOMPARE(offsetsOf(after), model.offsets);
    for (qsizetype i = 0; i < after.size(); ++i) {
        const QByteArray raw = mbox.readRawMessage(after.at(i));
        QVERIFY2(raw == model.raw.at(i),
                 qPrintable(u"survivor "_s + QString::number(i) + u" reads "_s + show(raw)));
    }
    // Emptying the whole file reports no pairs and leaves the list alone.
    const MovedList expectedMoved = everything ? untouched : model.moved;
    QVERIFY2(moved == expectedMoved, qPrintable(u"moved "_s + describe(moved) + u", expected "_s +
                                                describe(expectedMoved)));
    for (const auto &[from, to] : moved) {
        if (!everything)
            QVERIFY2(!from.isValid() && !to.isValid(), "a moved pair carries sizes");
    }

    // The purge rebuilds its index without a load, so a second mailbox reads the file from scratch
    // to check that both arrive at the same entries.
    MBox reloaded;
    QVERIFY(reloaded.load(path));
    QVERIFY2(summary(reloaded.entries()) == summary(after),
             qPrintable(u"the rebuilt index differs from a fresh load:\n"_s +
                        QString::fromLatin1(summary(after)) + u"load gives\n"_s +
                        QString::fromLatin1(summary(reloaded.entries()))));
}

void TestPurge::invalidSeparator_data()
{
    QTest::addColumn<quint64>("offset");

    // Three bytes behind the separator line is the "j" of the first Subject header.
    QTest::newRow("into-body") << quint64(separator1.size() + 3);
    QTest::newRow("inside-separator") << quint64(1);
    QTest::newRow("empty-line-behind-message") << quint64(separator1.size() + 25);
    // The same offset is valid in the purge() rows with a trailing separator line; here nothing
    // follows the fourth message, so there is no line to find.
    QTest::newRow("end-of-file") << quint64(fourMessages.size());
    QTest::newRow("beyond-end") << quint64(fourMessages.size() + 100);
}

void TestPurge::invalidSeparator()
{
    QFETCH(quint64, offset);

    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(fourMessages));
    MBox mbox;
    QVERIFY(mbox.load(path));
    const QByteArray index = summary(mbox.entries());
    // A good entry in front: the check covers the whole list before anything moves.
    const QList<MBoxEntry> toDelete = {mbox.entries().at(1), MBoxEntry(offset)};

    // Created after the load, so that it holds what purge() logs and nothing from loading. The
    // comparison below wants exactly one line.
    LogCapture log;
    MovedList moved = {{MBoxEntry(1), MBoxEntry(2)}};
    QVERIFY2(!mbox.purge(toDelete, &moved), "purge accepted an entry at no separator line");
    QVERIFY2(log.lines() ==
                 QStringList{u"Found invalid separator at: "_s + QString::number(offset)},
             qPrintable(u"debug messages: "_s + log.joined()));
    QCOMPARE(readFile(path), fourMessages);
    QCOMPARE(summary(mbox.entries()), index);
    // The pair put in beforehand is still the only one: a refused purge reports no moves.
    QCOMPARE(moved.size(), 1);
    QVERIFY(!mbox.locked());
}

void TestPurge::refused_data()
{
    QTest::addColumn<bool>("load");
    QTest::addColumn<bool>("readOnly");

    QTest::newRow("never-loaded") << false << false;
    QTest::newRow("read-only") << true << true;
}

void TestPurge::refused()
{
    QFETCH(bool, load);
    QFETCH(bool, readOnly);

    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(fourMessages));
    MBox mbox;
    if (load)
        QVERIFY(mbox.load(path));
    mbox.setReadOnly(readOnly);
    QVERIFY2(!mbox.purge({MBoxEntry(0)}), "purge ran on a mailbox it must not change");
    // On a loaded, writable mailbox an empty list succeeds, as emptyListTakesNoLock() shows. The
    // refusal must therefore be decided before the list is found to be empty.
    QVERIFY2(!mbox.purge({}), "an empty purge succeeded on a mailbox it must not change");
    QCOMPARE(readFile(path), fourMessages);
    QCOMPARE(mbox.entries().size(), load ? 4 : 0);
}

void TestPurge::emptyListTakesNoLock()
{
    // A stand-in for the locking program records every call.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString bin = dir.filePath(u"bin"_s);
    const QString calls = dir.filePath(u"calls"_s);
    QVERIFY(QDir(dir.path()).mkdir(u"bin"_s));
    const QString tool = bin + u"/lockfile"_s;
    QVERIFY(writeFile(tool, "#!/bin/sh\necho \"$*\" >> '" + calls.toUtf8() + "'\n: > \"$3\"\n"));
    QVERIFY(QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.toUtf8() + ':' + path);
    const auto restore = qScopeGuard([&] { qputenv("PATH", path); });

    const QString mailbox = dir.filePath(u"inbox"_s);
    QVERIFY(writeFile(mailbox, fourMessages));
    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::LockfileTool));
    QVERIFY(mbox.load(mailbox));
    QVERIFY(QFile::remove(calls));

    QVERIFY2(mbox.purge({}), "an empty purge failed");
    QVERIFY2(!QFile::exists(calls), "an empty purge ran the locking program");
    QCOMPARE(readFile(mailbox), fourMessages);

    // The stand-in does get called when there is work.
    QVERIFY(mbox.purge({mbox.entries().at(1)}));
    QVERIFY2(readFile(calls).startsWith("-l20 -r5 "), "the locking program was not run");
    QCOMPARE(mbox.entries().size(), 3);
}

void TestPurge::fileOpenReadOnly_data()
{
    QTest::addColumn<bool>("callerLocks");

    QTest::newRow("lock-taken-by-purge") << false;
    QTest::newRow("lock-held-by-caller") << true;
}

void TestPurge::fileOpenReadOnly()
{
    QFETCH(bool, callerLocks);
    if (geteuid() == 0)
        QSKIP("root can write any file, so a read-only file cannot be made");

    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(fourMessages));
    // Loading needs read access only, so it still succeeds; the purge is the first step that has
    // to write.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner));
    MBox mbox;
    QVERIFY(mbox.load(path));
    const QByteArray index = summary(mbox.entries());
    if (callerLocks)
        QVERIFY(mbox.lock());
    // The caller insists; the file still opens for reading only.
    mbox.setReadOnly(false);

    QVERIFY2(!mbox.purge({mbox.entries().at(0)}), "purge through a read-only file succeeded");
    QCOMPARE(readFile(path), fourMessages);
    QCOMPARE(summary(mbox.entries()), index);
    // Holds in both rows: a failed purge also gives up a lock that the caller had taken before it.
    QVERIFY(!mbox.locked());
}

void TestPurge::fileShorterThanAtLoad()
{
    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(fourMessages));
    MBox mbox;
    QVERIFY(mbox.load(path));
    const QByteArray index = summary(mbox.entries());
    // The last ten bytes reach back into the fourth Subject header, so all four separator lines
    // are still in place. The entry named below is valid, and only the file's length tells that
    // the index no longer fits.
    const QByteArray shorter = fourMessages.chopped(10);
    QVERIFY(writeFile(path, shorter));

    QVERIFY2(!mbox.purge({mbox.entries().at(0)}), "purge of a file shorter than its index ran");
    QCOMPARE(readFile(path), shorter);
    QCOMPARE(summary(mbox.entries()), index);
    QVERIFY(!mbox.locked());
}

void TestPurge::fileGrownByAnotherProgram()
{
    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(fourMessages));
    MBox mbox;
    QVERIFY(mbox.load(path));

    // Has a "From:" header as its first line, which must not be taken for a separator line when
    // the file is loaded again.
    const QByteArray theirs = "From: other@example.net\nSubject: theirs\n\nlate\n";
    {
        // A second mailbox plays the other program. The first one is not told, so its index still
        // ends at fourMessages.size() when it purges.
        MBox other;
        QVERIFY(other.load(path));
        QVERIFY(other.appendMessage(makeMessage(theirs)).isValid());
        QVERIFY(other.save());
    }
    const QByteArray grown = readFile(path);
    // Predicted for the four known messages only; what the other mailbox wrote behind them is
    // expected to follow unchanged, including any bytes put in front of its message.
    Model model = predict(mbox, fourMessages, {mbox.entries().at(1).messageOffset()});
    model.file += grown.mid(fourMessages.size());
    model.raw.append(theirs);

    QVERIFY(mbox.purge({mbox.entries().at(1)}));
    QVERIFY2(readFile(path) == model.file, qPrintable(u"file holds\n"_s + show(readFile(path)) +
                                                      u"\nexpected\n"_s + show(model.file)));
    MBox reloaded;
    QVERIFY(reloaded.load(path));
    const QList<MBoxEntry> entries = reloaded.entries();
    // Three of the four old messages plus the foreign one. The reload finds the latter although
    // the purging mailbox had no entry for it at its load.
    QCOMPARE(entries.size(), model.raw.size());
    for (qsizetype i = 0; i < entries.size(); ++i)
        QCOMPARE(reloaded.readRawMessage(entries.at(i)), model.raw.at(i));
}

void TestPurge::pendingEntriesStay()
{
    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(fourMessages));
    MBox mbox;
    QVERIFY(mbox.load(path));
    const QByteArray first = "Subject: pending one\n\nfirst\n";
    // Lacks its final line feed on purpose: it reads back with one added, both while it is pending
    // and after the save.
    const QByteArray second = "Subject: pending two\n\nsecond";
    const MBoxEntry pending1 = mbox.appendMessage(makeMessage(first));
    const MBoxEntry pending2 = mbox.appendMessage(makeMessage(second));

    // Naming a message that is not in the file yet changes nothing.
    {
        const QByteArray index = summary(mbox.entries());
        LogCapture log;
        QVERIFY2(!mbox.purge({pending1}), "purge of an unsaved message succeeded");
        // A pending entry has an offset behind the file's end, so it fails the same check as an
        // offset at no separator line.
        QCOMPARE(log.lines(), QStringList{u"Found invalid separator at: "_s +
                                          QString::number(pending1.messageOffset())});
        QCOMPARE(summary(mbox.entries()), index);
        QCOMPARE(readFile(path), fourMessages);
    }

    const MBoxEntry victim = mbox.entries().at(1);
    // The distance from the victim to the next entry is all that leaves the file: separator line,
    // message and closing empty line. The pending entries must move down by that same amount.
    const quint64 removed = mbox.entries().at(2).messageOffset() - victim.messageOffset();
    QVERIFY(mbox.purge({victim}));
    const QList<MBoxEntry> entries = mbox.entries();
    // Four in the file less the victim, plus two pending, which keep their places behind the
    // file's three.
    QCOMPARE(entries.size(), 5);
    QCOMPARE(entries.at(3).messageOffset(), pending1.messageOffset() - removed);
    QCOMPARE(entries.at(4).messageOffset(), pending2.messageOffset() - removed);
    QCOMPARE(mbox.readRawMessage(entries.at(3)), first);
    QCOMPARE(mbox.readRawMessage(entries.at(4)), second + '\n');

    // A later save writes them where their entries say.
    QVERIFY(mbox.save());
    // The entries from before the save are looked up in a fresh load, so the offsets given out
    // while the messages were pending must be the ones they are written at.
    MBox reloaded;
    QVERIFY(reloaded.load(path));
    QVERIFY2(reloaded.entries().size() == 5 && reloaded.entries().contains(entries.at(3)) &&
                 reloaded.entries().contains(entries.at(4)),
             qPrintable(u"after save the file's index is\n"_s +
                        QString::fromLatin1(summary(reloaded.entries()))));
    QCOMPARE(reloaded.readRawMessage(entries.at(3)), first);
    QCOMPARE(reloaded.readRawMessage(entries.at(4)), second + '\n');
}

void TestPurge::appendAfterPurge()
{
    MailboxDir dir;
    const QString path = dir.path();
    QVERIFY(dir.write(fourMessages));
    MBox mbox;
    QVERIFY(mbox.load(path));
    QVERIFY(mbox.purge({mbox.entries().at(0), mbox.entries().at(2)}));

    const QByteArray content = "Subject: after\n\nnew\n";
    const MBoxEntry entry = mbox.appendMessage(makeMessage(content));
    // The purged file ends with "three\n", a single line feed. One more is needed for the empty
    // line in front of the new separator, hence the extra byte.
    QCOMPARE(entry.messageOffset(), quint64(readFile(path).size() + 1));
    QVERIFY(mbox.save());
    MBox reloaded;
    QVERIFY(reloaded.load(path));
    QVERIFY2(reloaded.entries().contains(entry), "the message appended after a purge is elsewhere");
    QCOMPARE(reloaded.readRawMessage(entry), content);
}

// Builds small mailboxes from lines that are, or nearly are, separators and compares each purge
// with predict(). The model starts from the library's own index, so this test does not decide
// which "From" lines count as separators.
void TestPurge::randomMailboxes()
{
    const QByteArray separators[] = {separator1, separator2, separator3, "From x 00:00\n"};
    const QByteArray lines[] = {"Subject: s\n", "\n",  ">From a 10:00\n", "From: a 10:00\n",
                                "text\n",       ">\n", "From alice\n"};
    // The fixed seed gives the same mailboxes in every run, so the round number in a failure
    // message is enough to find the case again.
    QRandomGenerator random(20240201);
    for (int round = 0; round < 300; ++round) {
        QByteArray file = random.bounded(5) == 0 ? "junk\n" : "";
        const int messages = 1 + int(random.bounded(7));
        for (int m = 0; m < messages; ++m) {
            // The bounds 4 here and 7 below are the sizes of the two arrays and have to follow
            // them when a line is added.
            file += separators[random.bounded(4)];
            for (int l = int(random.bounded(5)); l > 0; --l)
                file += lines[random.bounded(7)];
            if (random.bounded(3) != 0)
                file += '\n';
        }
        // Cuts the final line feed, so that some files end in the middle of a line. There is at
        // least one message, so the cut never reaches the junk in front.
        if (random.bounded(4) == 0)
            file.chop(1);

        MailboxDir dir;
        const QString path = dir.path();
        QVERIFY(dir.write(file));
        MBox mbox;
        QVERIFY(mbox.load(path));
        QList<MBoxEntry> toDelete;
        QSet<quint64> deleted;
        for (const MBoxEntry &entry : mbox.entries()) {
            // The junk in front is no message and cannot be named.
            if (entry.separatorSize() != 0 && random.bounded(3) == 0) {
                // Passed on as the index gives it, with its sizes, unlike the bare offsets that
                // purge() builds.
                toDelete.append(entry);
                deleted.insert(entry.messageOffset());
            }
        }
        const Model model = predict(mbox, file, deleted);
        const QString where = u"round "_s + QString::number(round) + u", mailbox "_s + show(file) +
                              u", deleting "_s + QString::number(toDelete.size());

        MovedList moved;
        QVERIFY2(mbox.purge(toDelete, &moved), qPrintable(where));
        QVERIFY2(readFile(path) == model.file,
                 qPrintable(where + u": file holds "_s + show(readFile(path))));
        QVERIFY2(offsetsOf(mbox.entries()) == model.offsets, qPrintable(where + u": index"_s));
        // Rounds that empty the file or delete nothing are left out; the "all" row of purge()
        // covers what happens to the list when everything goes.
        if (!model.offsets.isEmpty() && !toDelete.isEmpty())
            QVERIFY2(moved == model.moved, qPrintable(where + u": moved "_s + describe(moved)));

        MBox reloaded;
        // An emptied file must still load, as the check inside accepts a failure for the lone junk
        // line and for nothing else.
        if (!reloaded.load(path)) {
            // Only the junk in front survived: no separator line is left.
            QVERIFY2(model.file == "junk\n", qPrintable(where + u": reload failed"_s));
            continue;
        }
        const QList<MBoxEntry> entries = reloaded.entries();
        // A survivor that is a lone separator line and ends up last becomes
        // the file's last line, which a load gives no entry of its own.
        qsizetype expectedCount = model.raw.size();
        // From the last survivor's new offset to the end of the file.
        const QByteArray lastRange =
            model.offsets.isEmpty() ? QByteArray() : model.file.mid(model.offsets.constLast());
        // True when the first line feed is also the last byte: "From x 00:00\n" has it at index 12
        // of 13 bytes and loses its entry, but with an empty line behind it the range has 14 bytes
        // and the entry stays. A sole survivor keeps its entry either way.
        if (model.offsets.size() > 1 && lastRange.indexOf('\n') >= lastRange.size() - 1)
            --expectedCount;
        QVERIFY2(entries.size() == expectedCount,
                 qPrintable(where + u": reload finds "_s + QString::number(entries.size())));
        // A survivor that is left as the file's only line gets separator
        // size 0 from the load, and reads as the empty message it was.
        for (qsizetype i = 0; i < entries.size(); ++i)
            QVERIFY2(reloaded.readRawMessage(entries.at(i)) == model.raw.at(i),
                     qPrintable(where + u": message "_s + QString::number(i)));
    }
}

QTEST_GUILESS_MAIN(TestPurge)
#include "tst_purge.moc"
