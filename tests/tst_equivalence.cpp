// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The block-based loading, reading and purging of MBox against the
// line-by-line reference, on generated mailboxes and on files built to put
// separator lines where the fast code cuts its input: at the 1 MiB blocks
// of loading, at the 64 KiB first read of an entry without sizes, behind
// the read that an entry's sizes suggest, and across lines longer than any
// of them.

#include "mboxgen.h"
#include "parallelscan.h"
#include "reference.h"
#include "testhooks.h"
#include "testutil.h"

#include <morvane/mbox.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <numeric>

using namespace Morvane;

namespace {

// These two sizes repeat the cut points of the code under test and are not read from it. If a
// block or first read there changes size, the rows built on them still pass but no longer put a
// line on a cut, so they have to change together.
constexpr qsizetype mebibyte = 1024 * 1024;
constexpr qsizetype firstReadSize = 64 * 1024;

// 48 bytes with its LF, and the time starts at byte 34. The offsets in the comments below count
// with these numbers.
const QByteArray separator("From alice@example.org Thu Feb 01 10:20:30 2024\n");

QByteArray printable(const QByteArray &bytes)
{
    return TestUtil::printable(bytes, 200);
}

// The file's bytes, with a marker no mailbox here holds when it cannot be
// read, so that an unreadable file never passes for an empty one.
QByteArray readFile(const QString &path)
{
    return TestUtil::readFile(path, "<unreadable>");
}

// Reduces entries to offset, separator size and message size, the three values the reference index
// also has, so that both sides compare with == and print through describeIndex().
QList<ReferenceEntry> asReference(const QList<MBoxEntry> &entries)
{
    QList<ReferenceEntry> result;
    for (const MBoxEntry &entry : entries)
        result.append({entry.messageOffset(), entry.separatorSize(), entry.messageSize()});
    return result;
}

// A line starts at 0 and behind each LF that has a byte after it: "a\nbc" gives 0 and 2, "a\n"
// gives only 0. A last line without LF counts, and an empty file has no lines.
QList<quint64> lineStarts(const QByteArray &file)
{
    QList<quint64> starts;
    for (qsizetype pos = 0; pos < file.size();) {
        starts.append(quint64(pos));
        const qsizetype lf = file.indexOf('\n', pos);
        pos = lf < 0 ? file.size() : lf + 1;
    }
    return starts;
}

// Offsets worth reading at: every entry and separator line, line starts
// (a sample in large files), a few arbitrary bytes and the end of the file.
QList<quint64> probeOffsets(const QByteArray &file, QRandomGenerator &random)
{
    QList<quint64> offsets;
    for (const ReferenceEntry &entry : referenceIndex(file))
        offsets.append(entry.offset);
    // Not every separator line has to be an entry of the index, so these offsets are added on
    // their own.
    for (const auto &line : referenceSeparatorLines(file))
        offsets.append(line.first);
    const QList<quint64> starts = lineStarts(file);
    // Each offset costs two reads of the mailbox and two of the reference, so a file with more
    // than 80 lines is sampled. The 60 draws may repeat; the duplicates go at the end.
    if (starts.size() <= 80) {
        offsets += starts;
    } else {
        for (int i = 0; i < 60; ++i)
            offsets.append(starts.at(random.bounded(starts.size())));
    }
    // An empty file has no byte to draw, hence the second condition.
    for (int i = 0; i < 6 && !file.isEmpty(); ++i)
        offsets.append(random.bounded(quint64(file.size())));
    // One offset right at the end and one past it: reads there have to agree with the reference
    // too. For an empty file these are 0 and 1.
    offsets += {quint64(file.size()), quint64(file.size()) + 1};
    // std::unique drops only equal neighbours, so the list must be sorted first.
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    return offsets;
}

// Each check returns an empty text on success and what went wrong otherwise.

QByteArray checkLoad(MBox &mbox, const QString &path, const QByteArray &file)
{
    // Writes the file itself, replacing what was at the path, and leaves `mbox` loaded with it.
    // checkReads() and checkPurge() build on that state.
    if (!TestUtil::writeFile(path, file))
        return "cannot write " + path.toLocal8Bit();
    const QList<ReferenceEntry> expected = referenceIndex(file);
    const bool loaded = mbox.load(path);
    // Loading must succeed for a file without bytes, whose index is empty, and for one in which
    // the reference finds an entry. A file with bytes but no entry must be refused.
    if (loaded != (file.isEmpty() || !expected.isEmpty()))
        return "load() returned " + QByteArray(loaded ? "true" : "false");
    // Compared after a refused load as well: the expected index is empty then, so a refusal must
    // not leave entries behind.
    const QList<ReferenceEntry> got = asReference(mbox.entries());
    if (got != expected)
        return "index differs; got\n" + describeIndex(got) + "expected\n" + describeIndex(expected);
    return {};
}

// `mbox` must have loaded exactly `file`, and the file on disk must still hold it. Entries from
// the index come first, then the same and other places as bare offsets, so a message is read both
// with and without sizes.
QByteArray checkReads(MBox &mbox, const QByteArray &file, const QList<quint64> &offsets)
{
    // Entries carry sizes that decide the first read; bare offsets do not.
    QList<MBoxEntry> entries = mbox.entries();
    for (const quint64 offset : offsets)
        entries.append(MBoxEntry(offset));
    for (const MBoxEntry &entry : std::as_const(entries)) {
        const quint64 offset = entry.messageOffset();
        const std::optional<QByteArray> expected = referenceReadRaw(file, offset);
        const QByteArray raw = mbox.readRawMessage(entry);
        // readRawMessage() returns a plain byte array, so a message the reference cannot read and
        // one without bytes both count as empty here. Only the error text tells them apart.
        if (raw != expected.value_or(QByteArray()))
            return "readRawMessage at " + QByteArray::number(offset) + " (sizes " +
                   QByteArray::number(entry.separatorSize()) + '/' +
                   QByteArray::number(entry.messageSize()) + ") gave " + printable(raw) +
                   ", expected " + (expected ? printable(*expected) : QByteArray("nothing"));
        // The headers are read right after the message at the same offset, on the same MBox, so
        // whatever one read leaves behind is in place for the next.
        const QByteArray expectedHeaders = referenceReadHeaders(file, offset);
        const QByteArray headers = mbox.readMessageHeaders(entry);
        if (headers != expectedHeaders)
            return "readMessageHeaders at " + QByteArray::number(offset) + " gave " +
                   printable(headers) + ", expected " + printable(expectedHeaders);
    }
    return {};
}

// Purges the given offsets from a freshly written file and compares four things with the
// reference: the result, the bytes on disk, the index kept in memory, and a new load of the purged
// file. The previous content of `path` is lost.
QByteArray checkPurge(const QString &path, const QByteArray &file, const QSet<quint64> &deleted)
{
    MBox mbox;
    if (const QByteArray error = checkLoad(mbox, path, file); !error.isEmpty())
        return "before purging: " + error;
    // Taken before the purge, because mbox.entries() describes the purged file afterwards. The
    // reference works from this index, and a refused purge must leave it as it is.
    const QList<ReferenceEntry> index = asReference(mbox.entries());
    QList<MBoxEntry> toDelete;
    QByteArray named;
    // A QSet has no fixed order and the entries are made from offsets alone, so purge() gets them
    // unsorted and without sizes.
    for (const quint64 offset : deleted) {
        toDelete.append(MBoxEntry(offset));
        named += ' ' + QByteArray::number(offset);
    }
    const std::optional<ReferencePurge> expected = referencePurge(file, index, deleted);
    const bool purged = mbox.purge(toDelete);
    const QByteArray bytes = readFile(path);
    const QByteArray what = "purging" + named + ": ";
    if (purged != expected.has_value())
        return what + "purge() returned " + (purged ? "true" : "false");
    // Where the reference refuses, the file must still hold its old bytes; the index is held to
    // the same rule below.
    const QByteArray expectedBytes = expected ? expected->file : file;
    if (bytes != expectedBytes)
        return what + "file is\n" + printable(bytes) + "\nexpected\n" + printable(expectedBytes);
    const QList<ReferenceEntry> got = asReference(mbox.entries());
    const QList<ReferenceEntry> expectedIndex = expected ? expected->index : index;
    if (got != expectedIndex)
        return what + "index is\n" + describeIndex(got) + "expected\n" +
               describeIndex(expectedIndex);
    // The purged file must load like any other file.
    MBox reloaded;
    // Writes the same bytes again and loads them with a new MBox, so nothing the purge kept in
    // memory can help. The result is compared with the reference index of those bytes, not with
    // the index the purge left, which may differ; purgedIndexMatchesReload() covers that.
    if (const QByteArray error = checkLoad(reloaded, path, bytes); !error.isEmpty())
        return what + "loading the purged file: " + error;
    return {};
}

// Deleted sets: a random part of the index, now and then with a separator
// line that is not an entry of its own or an offset that is no separator.
QSet<quint64> randomDeletion(const QByteArray &file, QRandomGenerator &random)
{
    const QList<ReferenceEntry> index = referenceIndex(file);
    QSet<quint64> deleted;
    // Each entry goes with a chance of 40 in 100. In a small index that often picks none, so one
    // entry is then drawn to keep the purge from having nothing to do.
    for (const ReferenceEntry &entry : index) {
        if (random.bounded(100) < 40)
            deleted.insert(entry.offset);
    }
    if (deleted.isEmpty() && !index.isEmpty())
        deleted.insert(index.at(random.bounded(index.size())).offset);
    // One time in five a separator line is added, whether or not it is an entry. It may be in the
    // set already, which changes nothing.
    const auto separators = referenceSeparatorLines(file);
    if (!separators.isEmpty() && random.bounded(100) < 20)
        deleted.insert(separators.at(random.bounded(separators.size())).first);
    // One time in ten any byte of the file is named, mostly one where no message starts. The
    // reference decides whether such a purge is refused. For an empty file the set stays empty,
    // and purge() is called with an empty list.
    if (!file.isEmpty() && random.bounded(100) < 10)
        deleted.insert(random.bounded(quint64(file.size())));
    return deleted;
}

// Grows `file` with a body line and an empty line so that the next byte
// appended lands at `target`.
void padTo(QByteArray &file, qsizetype target)
{
    // At least two bytes must be missing, for the two LFs. With exactly two, no 'p' is added and
    // only the LFs go in.
    const qsizetype missing = target - file.size();
    Q_ASSERT(missing >= 2);
    file += QByteArray(missing - 2, 'p') + "\n\n";
}

// Two messages, the second with its separator line at exactly `offset`. The first takes 69 bytes
// before padding, so for 65536 the filler is 65465 times 'p' and two LFs. `offset` must be 71 or
// more.
QByteArray separatorAt(qsizetype offset)
{
    QByteArray file = separator + "Subject: first\n\nbody\n";
    padTo(file, offset);
    return file + separator + "Subject: second\n\nbody\n\n";
}

} // namespace

// The slots share no state: each makes its own temporary directory and seeds its own generator
// with a constant, so a single slot or row can be run alone and repeats the same files. A slot
// whose name ends in _data fills the table for the slot named before the suffix.
class TestEquivalence : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void adversarialFiles_data();
    void adversarialFiles();
    void generatedFiles();
    void purgedIndexMatchesReload_data();
    void purgedIndexMatchesReload();
    void readOrders();
    void staleSizesFallBackToScanning_data();
    void staleSizesFallBackToScanning();
    void parallelIndexAtEveryChunkBoundary_data();
    void parallelIndexAtEveryChunkBoundary();
    void parallelIndexOfGeneratedFiles();
    void flatIndexAtEverySliceBoundary_data();
    void flatIndexAtEverySliceBoundary();
};

void TestEquivalence::adversarialFiles_data()
{
    QTest::addColumn<QByteArray>("file");

    QTest::newRow("empty-file") << QByteArray();
    QTest::newRow("one-separator-line") << separator;
    QTest::newRow("one-separator-line-without-lf") << separator.chopped(1);
    QTest::newRow("no-final-lf") << QByteArray(separator + "a\n\n" + separator + "abc");
    QTest::newRow("last-line-is-separator")
        << QByteArray(separator + "abc\n\n" + separator.chopped(1));
    QTest::newRow("junk-before-first-separator")
        << QByteArray("junk\nmore junk\n\n" + separator + "abc\n\n");
    QTest::newRow("junk-of-one-line-and-lf") << QByteArray("x\n" + separator + "abc\n\n");
    QTest::newRow("junk-only") << QByteArray("hello\n");
    QTest::newRow("two-separator-lines-in-a-row")
        << QByteArray(separator + separator + "abc\n\n" + separator + separator);
    QTest::newRow("separator-byte-separator")
        << QByteArray(separator + "x" + "\n" + separator + "y\n\n");
    QTest::newRow("from-lines-without-time")
        << QByteArray(separator + "From nobody\nFrom \n\nFrom x 1:2\n\n" + separator + "b\n\n");
    QTest::newRow("quoted-and-unquoted-body-lines") << QByteArray(
        separator + ">From a 10:00\n>>From b\nFrom c 11:22\n\n" + separator + ">From \n\n");
    // Only LF ends a line in lineStarts(), so the CR between "11:22" and "From c" lies inside one
    // line, and that "From " does not begin one.
    QTest::newRow("cr-bytes") << QByteArray(
        "From a 10:20\r\nSubject: x\r\n\r\nbody\r\n\r\nFrom b 11:22\rFrom c\r\n"
        "\r\n>From d 12:34\r\n");
    QTest::newRow("headers-without-empty-line")
        << QByteArray(separator + "Subject: a\nTo: b\n" + separator + "Subject: c\n");
    // Both headers reach past 4096 bytes. In the second message the counts are exact: 48 bytes of
    // separator, 11 of subject and 4036 times 'q' make 4095, so the LF of that line is byte 4096
    // and the empty line starts right behind it.
    QTest::newRow("header-line-crosses-4k") << QByteArray(
        separator + "X-Long: " + QByteArray(5000, 'h') + "\nSubject: s\n\nb\n\n" + separator +
        "Subject: t\n" + QByteArray(4096 - 12 - separator.size(), 'q') + "\n\nbody\n");

    // The block ends -delta bytes into the separator line: at -4 behind "From", at -5 behind the
    // blank after it. At 0 the line opens the new block. At 1 the cut falls between the two LFs in
    // front of it, and at 2 both LFs are in the new block.
    for (const qsizetype delta : {-7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 4})
        QTest::addRow("separator-starts-at-block-boundary%+lld", qint64(delta))
            << separatorAt(mebibyte + delta);
    // The line is 48 bytes long, so its LF is the last byte of the first block and the next block
    // starts with a header.
    QTest::newRow("separator-lf-at-block-end") << separatorAt(mebibyte - separator.size());
    QTest::newRow("time-cut-by-block-end") << separatorAt(mebibyte - 28);
    QTest::newRow("line-longer-than-a-block")
        << QByteArray(separator + QByteArray(mebibyte * 3 / 2, 'l') + "\n\n" + separator + "b\n");
    // The time is at the start of the line, in the first block, while the LF is about 1 MiB later
    // in the second. The whole line belongs to the separator's size.
    QTest::newRow("separator-line-longer-than-a-block")
        << QByteArray(separator + "a\n\nFrom b 10:20 " + QByteArray(mebibyte + 100, 's') +
                      "\nbody\n\n" + separator + "c\n\n");
    // The line starts at byte 51 and its time at 1 MiB + 63, so whether it is a separator is known
    // only in the second block.
    QTest::newRow("candidate-longer-than-a-block-time-at-end")
        << QByteArray(separator + "a\n\nFrom " + QByteArray(mebibyte + 7, 'c') + "10:20\nb\n");
    // Digits without a colon form no time, so the long line stays body text, and the separator
    // behind it must still be found.
    QTest::newRow("candidate-longer-than-a-block-without-time") << QByteArray(
        separator + "a\n\nFrom " + QByteArray(mebibyte + 7, '1') + "\nb\n\n" + separator + "c\n\n");

    // An entry without sizes is read 64 KiB at a time, from its offset.
    for (const qsizetype delta : {-6, -3, -1, 0, 1, 5})
        QTest::addRow("separator-at-first-read-end%+lld", qint64(delta))
            << separatorAt(firstReadSize + delta);
    // An entry's sizes cover its message and a little more: a separator
    // line longer than that margin ends in a second read.
    QTest::newRow("long-separator-behind-sized-read")
        << QByteArray(separator + "abc\n\nFrom b 10:20 " + QByteArray(600, 'm') + "\nx\n\n" +
                      separator + "d\n\n");
    // The separator line alone is longer than one read of 64 KiB, and its time lies behind that
    // read.
    QTest::newRow("separator-longer-than-first-read") << QByteArray(
        "From " + QByteArray(firstReadSize + 10, 'f') + " 10:20\nabc\n\n" + separator + "d\n\n");
    // The end of the first message is several reads away, and the second message is a separator
    // line with nothing after it.
    QTest::newRow("message-of-three-first-reads")
        << QByteArray(separator + QByteArray(3 * firstReadSize, 'g') + "\n\n" + separator);
}

void TestEquivalence::adversarialFiles()
{
    QFETCH(QByteArray, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("box.mbox"));
    QRandomGenerator random(1);

    MBox mbox;
    QByteArray error = checkLoad(mbox, path, file);
    QVERIFY2(error.isEmpty(), error.constData());
    // The reads come before the purges: checkPurge() writes the same path again, and after that
    // `mbox` no longer describes the file.
    error = checkReads(mbox, file, probeOffsets(file, random));
    QVERIFY2(error.isEmpty(), error.constData());

    // Every single entry, then random sets.
    for (const ReferenceEntry &entry : referenceIndex(file)) {
        // The offset of each entry in turn, each time on a fresh copy of the file, which
        // checkPurge() writes.
        error = checkPurge(path, file, {entry.offset});
        QVERIFY2(error.isEmpty(), error.constData());
    }
    for (int trial = 0; trial < 4; ++trial) {
        error = checkPurge(path, file, randomDeletion(file, random));
        QVERIFY2(error.isEmpty(), error.constData());
    }
}

void TestEquivalence::generatedFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("box.mbox"));
    constexpr quint32 seed = 20240201;
    // One generator serves all rounds, so a round's file depends on each draw before it. To repeat
    // a failing round, run from the first one with the same seed; an added or removed draw changes
    // what follows.
    QRandomGenerator random(seed);
    for (int round = 0; round < 200; ++round) {
        MailboxShape shape;
        // Rounds 39, 79, 119, 159 and 199 have huge lines. The other 195 stay without them.
        shape.hugeLines = round % 40 == 39;
        const QByteArray file = generateMailbox(random, shape);
        const QByteArray where = "seed " + QByteArray::number(seed) + " round " +
                                 QByteArray::number(round) + ", file " + printable(file) + ": ";
        MBox mbox;
        QByteArray error = checkLoad(mbox, path, file);
        QVERIFY2(error.isEmpty(), (where + error).constData());
        error = checkReads(mbox, file, probeOffsets(file, random));
        QVERIFY2(error.isEmpty(), (where + error).constData());
        for (int trial = 0; trial < 3; ++trial) {
            error = checkPurge(path, file, randomDeletion(file, random));
            QVERIFY2(error.isEmpty(), (where + error).constData());
        }
    }
}

void TestEquivalence::purgedIndexMatchesReload_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("deletedEntry");
    QTest::addColumn<bool>("diverges");

    QTest::newRow("middle-message")
        << QByteArray(separator + "a\n\n" + separator + "b\n\n" + separator + "c\n\n") << 1
        << false;
    // Entry 3 is the message with body c, the last of four. Without it the file ends in the
    // separator lines that stood before it.
    QTest::newRow("separator-becomes-last-line")
        << QByteArray(separator + "a\n\n" + separator + separator + separator + "c\n\n") << 3
        << true;
    // The text in front of the first separator line is entry 0 here, so entry 1 is the only real
    // message. Deleting it leaves a file without a separator line.
    QTest::newRow("only-junk-survives")
        << QByteArray("junk\n\n" + separator + "abc\n\n") << 1 << true;
}

// After a purge the index should be the one a load of the purged file
// builds; the walk keeps entries that a load would merge or drop.
void TestEquivalence::purgedIndexMatchesReload()
{
    QFETCH(QByteArray, file);
    QFETCH(int, deletedEntry);
    QFETCH(bool, diverges);
    TestUtil::MailboxDir dir(QStringLiteral("box.mbox"));
    const QString path = dir.path();
    QVERIFY(dir.write(file));
    MBox mbox;
    QVERIFY(mbox.load(path));
    QVERIFY(deletedEntry < mbox.entries().size());
    // The entry comes from the index with its sizes, while checkPurge() passes bare offsets.
    QVERIFY(mbox.purge({mbox.entries().at(deletedEntry)}));
    const QList<ReferenceEntry> got = asReference(mbox.entries());
    const QList<ReferenceEntry> reloaded = referenceIndex(readFile(path));
    // Holds for the next check only. If a row marked as diverging starts to match, Qt Test reports
    // an unexpected pass as a failure, and the row's flag must be set to false.
    if (diverges)
        QEXPECT_FAIL("", "###: the purge keeps walk entries that a reload merges or drops",
                     Continue);
    QVERIFY2(got == reloaded, "index after the purge\n" + describeIndex(got) +
                                  "differs from a reload\n" + describeIndex(reloaded));
}

// Reads in file order continue one another and go through the read-ahead
// window; reads anywhere else read just their message. Each order, with and
// without a lock held across the reads, must give the reference's bytes.
void TestEquivalence::readOrders()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("box.mbox"));
    QRandomGenerator random(7);
    MailboxShape shape;
    shape.maxMessages = 40;
    for (int round = 0; round < 20; ++round) {
        const QByteArray file = generateMailbox(random, shape);
        MBox mbox;
        QByteArray error = checkLoad(mbox, path, file);
        QVERIFY2(error.isEmpty(), error.constData());
        const QList<MBoxEntry> entries = mbox.entries();
        // The orders are lists of positions in the index, so the entries stay as they were loaded.
        // With five entries `repeated` is 0 0 1 1 2 2 3 3 4 4 0 2 4.
        QList<qsizetype> forward(entries.size());
        std::iota(forward.begin(), forward.end(), 0);
        QList<qsizetype> backward(forward.crbegin(), forward.crend());
        QList<qsizetype> shuffled = forward;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        // Every entry twice in a row, then every other one.
        QList<qsizetype> repeated;
        for (const qsizetype i : forward)
            repeated += {i, i};
        for (qsizetype i = 0; i < entries.size(); i += 2)
            repeated.append(i);
        // Both passes use the same MBox, first without a lock, then with one taken before the
        // first order and released after the last.
        for (const bool held : {false, true}) {
            if (held)
                QVERIFY(mbox.lock());
            // The orders follow one another on one MBox, so each starts with what the previous one
            // left: the backward pass begins at the entry where the forward pass ended.
            for (const QList<qsizetype> &order : {forward, backward, shuffled, repeated}) {
                for (const qsizetype i : order) {
                    const MBoxEntry &entry = entries.at(i);
                    const QByteArray expected =
                        referenceReadRaw(file, entry.messageOffset()).value_or(QByteArray());
                    // A header read follows each message read, so even in file order the next
                    // message is not read directly after the last one.
                    QCOMPARE(printable(mbox.readRawMessage(entry)), printable(expected));
                    QCOMPARE(printable(mbox.readMessageHeaders(entry)),
                             printable(referenceReadHeaders(file, entry.messageOffset())));
                }
            }
            if (held)
                QVERIFY(mbox.unlock());
        }
    }
}

void TestEquivalence::staleSizesFallBackToScanning_data()
{
    QTest::addColumn<QByteArray>("indexed");
    QTest::addColumn<QByteArray>("changed");

    const QByteArray second = separator + "Subject: second\n\nbody\n\n";
    // The second entry was indexed at byte 51. In the longer file that is inside the first body,
    // so this entry's offset is stale as well as its sizes.
    QTest::newRow("message-grew") << QByteArray(separator + "a\n\n" + second)
                                  << QByteArray(separator + "a longer first message\n\n" + second);
    // The second entry was indexed at byte 72, but its separator line now starts at 51, so the old
    // offset points into the middle of that line.
    QTest::newRow("message-shrank") << QByteArray(separator + "a longer first message\n\n" + second)
                                    << QByteArray(separator + "a\n\n" + second);
    // Byte 51 still starts a line with "From ", but the line has no time, so the first message now
    // runs on to the end of the file.
    QTest::newRow("separator-line-gone-behind")
        << QByteArray(separator + "a\n\n" + second)
        << QByteArray(separator + "a\n\nFrom nobody at all\nbody\n\n");
    // The file is 49 bytes long now. The first entry's sizes reach past its end, and the second
    // entry starts behind it, at 51.
    QTest::newRow("file-cut-inside")
        << QByteArray(separator + "a\n\n" + second) << QByteArray(separator + "a");
    // The last message ended where the file ended, so no separator line behind it could show that
    // its size is old.
    QTest::newRow("file-grew-behind-last")
        << QByteArray(separator + "a\n\n") << QByteArray(separator + "a\n\nmore\n\n");
    // Both offsets are one byte short: 0 hits the added 'x' and 51 the empty line before the
    // second separator.
    QTest::newRow("separator-line-moved") << QByteArray(separator + "a\n\n" + second)
                                          << QByteArray("x" + separator + "a\n\n" + second);
    // "1:2" is not a time but "11:22" is, so the body's last line becomes a separator and the
    // message must end before it.
    QTest::newRow("last-line-became-separator") << QByteArray(separator + "a\n\nFrom b 1:2\n")
                                                << QByteArray(separator + "a\n\nFrom b 11:22\n");
}

// An entry read after another program changed the file: where its sizes
// no longer describe the bytes, the read finds the message's end by scanning,
// as if it had no sizes.
void TestEquivalence::staleSizesFallBackToScanning()
{
    QFETCH(QByteArray, indexed);
    QFETCH(QByteArray, changed);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("box.mbox"));
    MBox mbox;
    const QByteArray error = checkLoad(mbox, path, indexed);
    QVERIFY2(error.isEmpty(), error.constData());
    // Written past `mbox`, without a new load, so its entries keep the offsets and sizes of the
    // old content.
    QVERIFY(TestUtil::writeFile(path, changed));
    for (const MBoxEntry &entry : mbox.entries()) {
        // The expectation comes from the new bytes at the old offset, even where no message starts
        // there any more.
        const std::optional<QByteArray> expected = referenceReadRaw(changed, entry.messageOffset());
        QCOMPARE(printable(mbox.readRawMessage(entry)), printable(expected.value_or(QByteArray())));
    }
}

void TestEquivalence::parallelIndexAtEveryChunkBoundary_data()
{
    QTest::addColumn<QByteArray>("file");

    // Chunks of every size from one byte up put a boundary on every byte:
    // inside separator lines, between LF and "From", between CR and LF.
    QTest::newRow("separators-crlf-and-from-lines") << QByteArray(
        "junk\r\n" + separator + "Subject: a\r\n\r\nFrom here on\r\n>From x 10:20\r\n\r\n" +
        separator + separator + "b\n\nFrom c 10:20\rFrom d 11:22\r\n\r\n" + separator.chopped(1));
    // Beginnings of "From " that grow by one character, so small chunks end within the word and at
    // its blank. The last line looks like a separator and has no LF.
    QTest::newRow("short-lines") << QByteArray(
        "F\nFr\nFro\nFrom\nFrom \nFrom 1:2\nFrom 12:34\n\n\n" + separator + "\n\n\nFrom 99:99");
    // One line of 313 bytes: any chunk but the first starts inside it and has no line start of its
    // own.
    QTest::newRow("no-line-end") << QByteArray("From a 10:20 " + QByteArray(300, 'x'));
    // The path is set by the build. A directory that does not exist lists no files, so its rows
    // are left out without a failure.
    const QDir corpus(QStringLiteral(MORVANE_FUZZ_CORPUS));
    for (const char *kind : {"load", "separator"}) {
        const QDir dir(corpus.filePath(QLatin1String(kind)));
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
            QTest::addRow("fuzz-corpus-%s-%s", kind, qPrintable(name))
                << readFile(dir.filePath(name));
    }
}

// The index of a scan on several threads is that of one thread, wherever
// the chunks begin and end.
void TestEquivalence::parallelIndexAtEveryChunkBoundary()
{
    QFETCH(QByteArray, file);
    // A corpus file that could not be read would otherwise be tested as the marker text and might
    // pass.
    QVERIFY(file != "<unreadable>");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("box.mbox"));
    QList<qsizetype> chunkSizes;
    // A file of 313 bytes is loaded with chunks of 1 to 313 bytes and then with the two fixed
    // sizes below, where a single chunk holds the whole file. An empty file gets only those two.
    for (qsizetype size = 1; size <= qMin<qsizetype>(file.size(), 400); ++size)
        chunkSizes.append(size);
    chunkSizes += {997, 4093};
    for (const qsizetype chunkSize : std::as_const(chunkSizes)) {
        MBox mbox;
        // Threads and chunk size have to be set before checkLoad(), which does the loading. Its
        // expectation is the line-by-line reference, not a load on one thread.
        mbox.setLoadThreads(3);
        setLoadChunking(mbox, 0, quint64(chunkSize));
        const QByteArray error = checkLoad(mbox, path, file);
        QVERIFY2(error.isEmpty(),
                 ("chunks of " + QByteArray::number(chunkSize) + ": " + error).constData());
    }
}

void TestEquivalence::parallelIndexOfGeneratedFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("box.mbox"));
    QRandomGenerator random(11);
    MailboxShape shape;
    shape.maxMessages = 30;
    for (int round = 0; round < 100; ++round) {
        shape.hugeLines = round % 25 == 24;
        const QByteArray file = generateMailbox(random, shape);
        // From one byte up to the size of the file. For an empty file the bound is 1, which gives
        // chunks of one byte and never a size of 0.
        const quint64 chunkSize = 1 + random.bounded(quint64(qMax<qsizetype>(file.size(), 1)));
        MBox mbox;
        // Between two and seven threads.
        mbox.setLoadThreads(2 + int(random.bounded(6)));
        setLoadChunking(mbox, 0, chunkSize);
        const QByteArray error = checkLoad(mbox, path, file);
        QVERIFY2(error.isEmpty(), ("round " + QByteArray::number(round) + ", chunks of " +
                                   QByteArray::number(chunkSize) + ": " + error)
                                      .constData());
    }
}

void TestEquivalence::flatIndexAtEverySliceBoundary_data()
{
    // Adds the column "file" and its rows; adding the column here again would declare it twice.
    parallelIndexAtEveryChunkBoundary_data();
    // Many messages, so that the entries are built in many slices, some of
    // them behind a Content-Length that spans a body line "From ...".
    QRandomGenerator random(29);
    MailboxShape shape;
    shape.maxMessages = 40;
    for (int i = 0; i < 6; ++i)
        QTest::addRow("generated-%d", i) << generateMailbox(random, shape);
    // 69 bytes: 4 for "Hi" and its LFs, 48 for the separator line and 17 for the last line.
    // Content-Length must give this number for the inner separator line to count as body text.
    const QByteArray body = "Hi\n\n" + separator + "quoted by no one\n";
    QByteArray lengths;
    for (int i = 0; i < 40; ++i) {
        lengths += separator + "Subject: " + QByteArray::number(i) + "\n";
        // Messages 2, 5, 8 and so on up to 38 have no length, 13 of the 40. Their inner separator
        // line is not covered, so believed lengths and plain scanning alternate through the file.
        if (i % 3 != 2)
            lengths += "Content-Length: " + QByteArray::number(body.size()) + "\n";
        lengths += "\n" + body + "\n";
    }
    QTest::newRow("content-length-every-third-missing") << lengths;
    // The headers still say 69, but with CRLF each body takes 73 bytes, so here the lengths stop
    // short of the body's end. The replacement works on a copy, as replace() changes the array it
    // is called on.
    QTest::newRow("content-length-crlf") << QByteArray(lengths).replace("\n", "\r\n");
}

// The entries that load() builds in slices on its threads, from separator
// lines found in chunks, are those of one thread building them as it scans:
// with a slice boundary at every separator line, with Content-Length
// believed and not.
void TestEquivalence::flatIndexAtEverySliceBoundary()
{
    QFETCH(QByteArray, file);
    QVERIFY(file != "<unreadable>");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("box.mbox"));
    QVERIFY(TestUtil::writeFile(path, file));
    for (const bool honor : {false, true}) {
        // The load on one thread sets the expectation, its result included, so a file that it
        // refuses must be refused with slices too.
        MBox single;
        single.setLoadThreads(1);
        single.setHonorContentLength(honor);
        const bool loaded = single.load(path);
        const QList<ReferenceEntry> expected = asReference(single.entries());
        // The reference index takes no account of the Content-Length setting, so it can confirm
        // the single-thread load only when lengths are ignored.
        if (!honor)
            QCOMPARE(describeIndex(expected), describeIndex(referenceIndex(file)));
        // At least 1, so that an empty file does not ask for chunks of size 0.
        const quint64 size = quint64(qMax<qsizetype>(file.size(), 1));
        for (const int threads : {3, 8}) {
            // One byte per chunk, about a third of the file, and the whole file in one chunk: 100
            // bytes are cut into 34, 34 and 32. With the other loops this makes 24 loads for each
            // row.
            for (const quint64 chunkSize : {quint64(1), size / 3 + 1, size}) {
                for (const qsizetype linesPerSlice : {1, 2}) {
                    MBox mbox;
                    mbox.setLoadThreads(threads);
                    mbox.setHonorContentLength(honor);
                    setLoadChunking(mbox, 0, chunkSize);
                    // Like the other settings it must be in place before load(), which builds the
                    // entries.
                    setEntrySlices(mbox, linesPerSlice);
                    const QByteArray what = QByteArray(honor ? "with" : "without") +
                                            " Content-Length, " + QByteArray::number(threads) +
                                            " threads, chunks of " + QByteArray::number(chunkSize) +
                                            ", slices of " + QByteArray::number(linesPerSlice);
                    QVERIFY2(mbox.load(path) == loaded, what.constData());
                    const QList<ReferenceEntry> got = asReference(mbox.entries());
                    QVERIFY2(got == expected, (what + ": got\n" + describeIndex(got) +
                                               "expected\n" + describeIndex(expected))
                                                  .constData());
                }
            }
        }
    }
}

// The tests need no window system, so a QCoreApplication is enough. The moc output is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestEquivalence)
#include "tst_equivalence.moc"
