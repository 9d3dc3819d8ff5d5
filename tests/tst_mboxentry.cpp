// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// MBoxEntry through the public API: what the constructors give, equality by
// offset alone (which lets MBoxEntry(offset) name a mailbox's entry),
// validity, copies that share yet never see each other's changes, and the
// debug output.

#include <morvane/mbox.h>
#include <morvane/mboxentry.h>

#include "testutil.h"

#include <QTest>

#include <utility>

using namespace Morvane;

namespace {

// Each separator line is 38 bytes long. The tests below work out offsets from these sizes, and
// copiesStayIndependent() counts the first one twice, so the lines must stay equally long.
const QByteArray firstSeparator("From a@x.org Thu Feb 01 10:20:30 2024\n");
const QByteArray secondSeparator("From b@x.org Thu Feb 01 11:20:30 2024\n");
const QByteArray thirdSeparator("From c@x.org Thu Feb 01 12:20:30 2024\n");

// Three messages: "abc", "de" and "fghi", each followed by an empty line.
QByteArray threeMessages()
{
    // The messages start at 0, 43 (38 + 5) and 85 (43 + 38 + 4). Their sizes are 3, 2 and 4: the
    // line feed that ends the text and the empty line behind it are not counted.
    return firstSeparator + "abc\n\n" + secondSeparator + "de\n\n" + thirdSeparator + "fghi\n\n";
}

// Writes threeMessages() into the mailbox file of `dir` and loads it.
bool loadThreeMessages(const TestUtil::MailboxDir &dir, MBox &mbox)
{
    return dir.write(threeMessages()) && mbox.load(dir.path());
}

QByteArray describe(const MBoxEntry &entry)
{
    QString text;
    QDebug(&text) << entry;
    return text.toLatin1();
}

} // namespace

// QtTest runs a slot once for each row of the slot named like it with _data behind; the others run
// once.
class TestMBoxEntry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void constructors_data();
    void constructors();
    void equalityByOffsetOnly_data();
    void equalityByOffsetOnly();
    void offsetEntryNamesMailboxEntry();
    void copiesReportTheSameRecord();
    void copiesStayIndependent();
    void movedEntryPairsHoldOffsetsOnly();
    void debugOutput();
};

void TestMBoxEntry::constructors_data()
{
    QTest::addColumn<bool>("useDefault");
    QTest::addColumn<quint64>("offset");
    QTest::newRow("default") << true << quint64(0);
    QTest::newRow("offset-zero") << false << quint64(0);
    QTest::newRow("offset-100") << false << quint64(100);
    // Cut to 32 bits this offset would be 0 and pass for the first message's.
    QTest::newRow("offset-beyond-32-bits") << false << (quint64(1) << 40);
    QTest::newRow("offset-largest") << false << ~quint64(0);
}

void TestMBoxEntry::constructors()
{
    QFETCH(bool, useDefault);
    QFETCH(quint64, offset);
    const MBoxEntry entry = useDefault ? MBoxEntry() : MBoxEntry(offset);
    QCOMPARE(entry.messageOffset(), offset);
    QCOMPARE(entry.messageSize(), quint64(0));
    QCOMPARE(entry.separatorSize(), quint64(0));
    QVERIFY2(!entry.isValid(), "an entry without a message size counts as valid");
}

void TestMBoxEntry::equalityByOffsetOnly_data()
{
    QTest::addColumn<quint64>("left");
    QTest::addColumn<quint64>("right");
    QTest::addColumn<bool>("equal");
    QTest::newRow("same-offset") << quint64(100) << quint64(100) << true;
    QTest::newRow("zero-and-zero") << quint64(0) << quint64(0) << true;
    QTest::newRow("different-offsets") << quint64(100) << quint64(101) << false;
    // 4294967301 and 5 have the same low 32 bits, so a comparison that narrows would call them
    // equal.
    QTest::newRow("differ-above-32-bits") << quint64(5) << ((quint64(1) << 32) + 5) << false;
}

void TestMBoxEntry::equalityByOffsetOnly()
{
    QFETCH(quint64, left);
    QFETCH(quint64, right);
    QFETCH(bool, equal);
    const MBoxEntry a(left);
    const MBoxEntry b(right);
    // Both operand orders are tried, and != apart from ==, since either operator could go wrong by
    // itself.
    QVERIFY2((a == b) == equal && (b == a) == equal, "operator== disagrees with the offsets");
    QVERIFY2((a != b) != equal && (b != a) != equal, "operator!= disagrees with the offsets");
    if (left == 0)
        QVERIFY2(MBoxEntry() == a, "the default entry differs from MBoxEntry(0)");
}

void TestMBoxEntry::offsetEntryNamesMailboxEntry()
{
    TestUtil::MailboxDir dir(QStringLiteral("three.mbox"));
    MBox mbox;
    QVERIFY(loadThreeMessages(dir, mbox));
    const QList<MBoxEntry> entries = mbox.entries();
    QCOMPARE(entries.size(), 3);

    // 43: the first separator, "abc" and two line feeds.
    const quint64 second = quint64(firstSeparator.size()) + 5;
    const MBoxEntry byOffset(second);
    QVERIFY2(entries.at(1).isValid() && !byOffset.isValid(), "validity does not follow the size");
    QVERIFY2(entries.at(1) == byOffset, "an entry of the same offset but other sizes differs");
    QVERIFY2(entries.at(0) != byOffset && entries.at(2) != byOffset,
             "entries at other offsets compare equal");
    QVERIFY2(entries.indexOf(byOffset) == 1, "the offset entry is not found in the index");
    // The entry carries no sizes, so the mailbox has to find its own record by the offset. The
    // text comes back with its final line feed, 3 bytes for a size of 2. The default entry has
    // offset 0 and so names the first message.
    QCOMPARE(mbox.readRawMessage(byOffset), QByteArray("de\n"));
    QCOMPARE(mbox.readRawMessage(MBoxEntry()), QByteArray("abc\n"));
}

void TestMBoxEntry::copiesReportTheSameRecord()
{
    TestUtil::MailboxDir dir(QStringLiteral("three.mbox"));
    MBox mbox;
    QVERIFY(loadThreeMessages(dir, mbox));
    const MBoxEntry original = mbox.entries().at(2);
    QCOMPARE(original.separatorSize(), quint64(thirdSeparator.size()));
    QCOMPARE(original.messageSize(), quint64(4));

    // operator== looks at the offset alone and would let a copy with lost sizes pass, so the three
    // numbers are compared one by one.
    const auto same = [&](const MBoxEntry &copy) {
        return copy.messageOffset() == original.messageOffset() &&
               copy.messageSize() == original.messageSize() &&
               copy.separatorSize() == original.separatorSize();
    };
    const MBoxEntry constructed(original);
    QVERIFY2(same(constructed), "a copy-constructed entry reports other numbers");
    MBoxEntry assigned;
    assigned = original;
    QVERIFY2(same(assigned), "an assigned entry reports other numbers");
    MBoxEntry &alias = assigned;
    // Both sides are one object: an assignment that let go of its old record before taking the new
    // one would lose the numbers here.
    assigned = alias;
    QVERIFY2(same(assigned), "self-assignment changed the entry");
    MBoxEntry moved(std::move(assigned));
    QVERIFY2(same(moved), "a move-constructed entry reports other numbers");
}

void TestMBoxEntry::copiesStayIndependent()
{
    TestUtil::MailboxDir dir(QStringLiteral("three.mbox"));
    MBox mbox;
    QVERIFY(loadThreeMessages(dir, mbox));
    // Taken before the purge and read after it; these copies must go on giving the old offsets.
    const QList<MBoxEntry> before = mbox.entries();

    // A pending message whose entry the purge must move: the library
    // changes its own record, never the caller's copy.
    const MBoxEntry appended = mbox.appendMessage(TestUtil::makeMessage("Subject: x\n\nbody\n"));
    QVERIFY(appended.isValid());
    const quint64 appendedOffset = appended.messageOffset();
    QVERIFY(mbox.purge({before.at(0)}));

    QCOMPARE(appended.messageOffset(), appendedOffset);
    // 85, where the third message was: two separators of 38 bytes, then "abc" and "de" with two
    // line feeds each.
    QCOMPARE(before.at(2).messageOffset(), quint64(2 * firstSeparator.size() + 5 + 4));
    QCOMPARE(before.at(2).messageSize(), quint64(4));
    const QList<MBoxEntry> after = mbox.entries();
    // Two of the loaded messages and the pending one. The old third message is now at index 1 and
    // offset 42, which is 85 less the 43 bytes removed.
    QCOMPARE(after.size(), 3);
    QVERIFY2(after.at(2).messageOffset() != appendedOffset,
             "the pending entry did not move with the file");
    QVERIFY2(after.at(1).messageOffset() != before.at(2).messageOffset(),
             "the moved entry kept its offset");

    // Reassigning a copy leaves the entry it came from alone.
    MBoxEntry copy = before.at(1);
    // If the copy shared its record for writing, before.at(1) would now be at 7 and invalid.
    copy = MBoxEntry(7);
    QCOMPARE(before.at(1).messageOffset(), quint64(firstSeparator.size()) + 5);
    QVERIFY(before.at(1).isValid());
}

void TestMBoxEntry::movedEntryPairsHoldOffsetsOnly()
{
    TestUtil::MailboxDir dir(QStringLiteral("three.mbox"));
    MBox mbox;
    QVERIFY(loadThreeMessages(dir, mbox));
    QList<MBoxEntryPair> moved;
    QVERIFY(mbox.purge({mbox.entries().at(0)}, &moved));
    QCOMPARE(moved.size(), 2);
    for (const MBoxEntryPair &pair : std::as_const(moved)) {
        // The first of a pair is the old offset, the second the new one: here 43 to 0 and 85 to
        // 42. Without sizes they still match a caller's entries, as equality goes by offset.
        QVERIFY2(!pair.first.isValid() && !pair.second.isValid(),
                 "a moved-entry pair carries sizes: " + describe(pair.first) + ' ' +
                     describe(pair.second));
        QVERIFY2(pair.first.messageOffset() > pair.second.messageOffset(),
                 "a message moved up: " + describe(pair.first) + ' ' + describe(pair.second));
    }
}

void TestMBoxEntry::debugOutput()
{
    TestUtil::MailboxDir dir(QStringLiteral("three.mbox"));
    MBox mbox;
    QVERIFY(loadThreeMessages(dir, mbox));
    const QByteArray text = describe(mbox.entries().at(1)).trimmed();
    // For this entry the text is MBoxEntry(offset=43, separatorSize=38, messageSize=2). The trim
    // above is for the space that QDebug puts behind an item.
    const QByteArray expected =
        "MBoxEntry(offset=" + QByteArray::number(firstSeparator.size() + 5) +
        ", separatorSize=" + QByteArray::number(secondSeparator.size()) + ", messageSize=2)";
    QVERIFY2(text == expected, "got " + text + ", expected " + expected);
}

QTEST_GUILESS_MAIN(TestMBoxEntry)
#include "tst_mboxentry.moc"
