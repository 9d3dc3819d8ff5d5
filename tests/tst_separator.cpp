// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The separator test and the chunked scanner. The regular expression the
// separator test stands for is kept as the reference: the byte-level test
// must agree with it on every line, and the scanner must find exactly the
// lines that a line-by-line pass finds, however the bytes are cut into
// chunks.

#include "bytescan.h"
#include "mboxgen.h"
#include "reference.h"
#include "separator.h"
#include "testutil.h"

#include <QTest>

#include <functional>

using namespace Morvane;

namespace {

using LineList = QList<std::pair<quint64, quint64>>;

// A literal that may hold NUL bytes.
template<std::size_t N> QByteArray bytes(const char (&literal)[N])
{
    // N counts the NUL that ends the literal, hence N - 1. Passing the length is what keeps inner
    // NULs, because a QByteArray built from a bare pointer stops at the first one.
    return QByteArray(literal, N - 1);
}

QByteArray printable(const QByteArray &bytes)
{
    return TestUtil::printable(bytes, 120);
}

// Writes each line as offset+length for failure messages: two lines of 37 bytes at 0 and 60 give
// "[ 0+37 60+37 ]", and an empty list gives "[ ]".
QByteArray describe(const LineList &lines)
{
    QByteArray text = "[";
    for (const auto &[offset, length] : lines)
        text += ' ' + QByteArray::number(offset) + '+' + QByteArray::number(length);
    return text + " ]";
}

// Feeds `data` in the chunk sizes `nextChunk` chooses (given the number of
// the chunk) and returns what the scanner found.
LineList scan(const QByteArray &data, const std::function<qsizetype(int)> &nextChunk)
{
    SeparatorScanner scanner;
    QList<SeparatorScanner::Line> found;
    for (qsizetype pos = 0, chunk = 0; pos < data.size(); ++chunk) {
        // Capped at what is left, so callers may ask for more than the data holds.
        const qsizetype size = qMin(nextChunk(chunk), data.size() - pos);
        scanner.feed(data.constData() + pos, size, found);
        pos += size;
    }
    // A last line without LF can be judged only once it is known that nothing follows, so leaving
    // this out would lose a separator line at the very end.
    scanner.finish(found);
    LineList lines;
    for (const auto &line : std::as_const(found))
        lines.append({line.offset, line.length});
    return lines;
}

// The same seed and count give the same lines, so a seed named in a failure message is enough to
// rebuild the data.
QByteArray randomLines(quint32 seed, int count)
{
    QRandomGenerator random(seed);
    QByteArray data;
    for (int i = 0; i < count; ++i)
        data += generateLine(random);
    return data;
}

} // namespace

// Two independent checks run against the reference: isSeparatorLine() and separatorLineSize()
// judge single lines, and the scanner tests compare the scanner's list with
// referenceSeparatorLines() for many ways of cutting the same data. The three table-driven scanner
// tests share their rows through addScannerRows(), which is not a slot because Qt Test would
// otherwise run it as a test.
class TestSeparator : public QObject
{
    Q_OBJECT

    static void addScannerRows();

private Q_SLOTS:
    void isSeparatorLine_data();
    void isSeparatorLine();
    void agreesWithPatternOnRandomLines();
    void separatorLineSize_data();
    void separatorLineSize();

    void scannerWholeAndByteByByte_data() { addScannerRows(); }
    void scannerWholeAndByteByByte();
    void scannerSplitAtEveryPosition_data() { addScannerRows(); }
    void scannerSplitAtEveryPosition();
    void scannerFixedChunkSizes_data() { addScannerRows(); }
    void scannerFixedChunkSizes();
    void scannerRandomChunksOnRandomData();
    void pairSkipAgreesWithBaseline();
};

// A line counts when it starts with "From " and holds two digits, a colon and two digits somewhere
// behind that and before the first LF. The rows test bytes, not characters: NUL, CR, 0x85 and
// invalid UTF-8 are ordinary content, and only LF ends the line.
void TestSeparator::isSeparatorLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("expected");

    QTest::newRow("classic-with-lf") << QByteArray("From alice Thu Feb 01 10:20:30 2024\n") << true;
    QTest::newRow("classic-without-lf")
        << QByteArray("From alice Thu Feb 01 10:20:30 2024") << true;
    QTest::newRow("time-right-after-prefix") << QByteArray("From 12:34") << true;
    QTest::newRow("no-time") << QByteArray("From alice") << false;
    QTest::newRow("colon-instead-of-space") << QByteArray("From: alice 10:20") << false;
    QTest::newRow("quoted") << QByteArray(">From alice 10:20") << false;
    QTest::newRow("lower-case") << QByteArray("from alice 10:20") << false;
    QTest::newRow("one-digit-each-side") << QByteArray("From alice 1:2") << false;
    QTest::newRow("one-digit-after-colon") << QByteArray("From alice 12:3") << false;
    QTest::newRow("one-digit-before-colon") << QByteArray("From alice 1:23") << false;
    // Longer runs of digits are fine, since 23:45 is found inside 123:456. In the next row no
    // colon has two digits on both sides.
    QTest::newRow("time-inside-longer-digit-run") << QByteArray("From 123:456\n") << true;
    QTest::newRow("colons-without-two-digit-pairs") << QByteArray("From 1:23:4 12:3:4\n") << false;
    QTest::newRow("invalid-utf8-before-time") << QByteArray("From \xC3\x28 10:20") << true;
    QTest::newRow("nel-before-time") << QByteArray("From a\x85 10:20") << true;
    QTest::newRow("cr-before-time") << QByteArray("From a\r10:20\n") << true;
    QTest::newRow("nul-before-time") << bytes("From a\0 10:20\n") << true;
    // The NUL stands between the digits and the colon, so there is no unbroken run of five bytes
    // that matches.
    QTest::newRow("nul-inside-time") << bytes("From 10\0:20\n") << false;
    QTest::newRow("time-behind-lf") << QByteArray("From a\n10:20") << false;
    QTest::newRow("time-split-by-lf") << QByteArray("From 10:\n20") << false;
    QTest::newRow("time-just-before-lf") << QByteArray("From 10:20\nx") << true;
    QTest::newRow("prefix-alone") << QByteArray("From ") << false;
    QTest::newRow("prefix-cut") << QByteArray("From") << false;
    QTest::newRow("leading-space") << QByteArray(" From a 10:20") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("lf-alone") << QByteArray("\n") << false;
    // The time stands behind 100000 other bytes, so a search that gave up after some distance
    // would miss it.
    QTest::newRow("time-at-end-of-long-line")
        << QByteArray("From " + QByteArray(100000, 'x') + "10:20\n") << true;
}

void TestSeparator::isSeparatorLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, expected);
    // The reference is checked first, so a mistaken row is not blamed on the byte-level test.
    QVERIFY2(referenceIsSeparatorLine(line) == expected,
             "the pattern itself disagrees with the row: " + printable(line));
    QVERIFY2(Morvane::isSeparatorLine(line) == expected,
             "isSeparatorLine() gives " + QByteArray(expected ? "false" : "true") +
                 " for: " + printable(line));
}

// The seed is fixed, so a failing round fails again on the next run with the same line.
void TestSeparator::agreesWithPatternOnRandomLines()
{
    QRandomGenerator random(20240201);
    for (int round = 0; round < 50000; ++round) {
        const QByteArray line = generateLine(random);
        const bool expected = referenceIsSeparatorLine(line);
        QVERIFY2(Morvane::isSeparatorLine(line) == expected,
                 "round " + QByteArray::number(round) + ": isSeparatorLine() gives " +
                     (expected ? "false" : "true") + " for: " + printable(line));
    }
}

// The size includes the LF when there is one, and 0 means that the data does not start with a
// separator line. The sample line has 34 bytes: with its LF it gives 34, and without it 33 at the
// end of the file but 0 when the file goes on, as the line might not be complete yet.
void TestSeparator::separatorLineSize_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("endsFile");
    QTest::addColumn<qsizetype>("size");
    const QByteArray line = "From a@b Mon Jan  1 00:00:00 2024\n";
    QTest::newRow("separator line and more") << line + "Subject: x\n" << false << line.size();
    QTest::newRow("separator line alone") << line << false << line.size();
    // The zeros are cast because Qt Test requires a value's type to match its column, and a plain
    // 0 is an int.
    QTest::newRow("without LF in a file that goes on") << line.chopped(1) << false << qsizetype(0);
    QTest::newRow("without LF at the end of the file")
        << line.chopped(1) << true << line.size() - 1;
    QTest::newRow("time on the second line")
        << QByteArray("From a@b\n00:00\n") << true << qsizetype(0);
    QTest::newRow("ordinary line") << QByteArray(">From a@b 00:00\n") << true << qsizetype(0);
    QTest::newRow("empty") << QByteArray() << true << qsizetype(0);
}

void TestSeparator::separatorLineSize()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, endsFile);
    QFETCH(qsizetype, size);
    QCOMPARE(Morvane::separatorLineSize(data, endsFile), size);
}

// The rows aim at what a scanner has to remember from one chunk to the next: whether a line has
// just begun, how much of "From " has matched, and how much of the time. The expected lines are
// not listed here, since each test asks the reference for them.
void TestSeparator::addScannerRows()
{
    QTest::addColumn<QByteArray>("data");

    const QByteArray separator("From alice Thu Feb 01 10:20:30 2024\n");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one-separator-line-with-lf") << separator;
    QTest::newRow("one-separator-line-without-lf") << separator.chopped(1);
    QTest::newRow("lf-alone") << QByteArray("\n");
    QTest::newRow("message-between-separators")
        << QByteArray(separator + "Subject: a\n\nbody\n\n" + separator + "x\n\n");
    QTest::newRow("separators-back-to-back") << QByteArray(separator + separator + separator);
    // Each line breaks off the prefix one byte later, and only the last one is a separator line,
    // at offset 20. A partial match has to be dropped at every LF.
    QTest::newRow("short-lines-before-separator")
        << QByteArray("F\nFr\nFro\nFrom\nFrom \nFrom 10:20\n");
    QTest::newRow("fro-cut-then-lf") << QByteArray("x\nFro\nFrom 10:20\n");
    // Neither line counts, although both contain "From " and a time, because the prefix must begin
    // at the start of the line.
    QTest::newRow("prefix-restarts-inside-line") << QByteArray("FroFrom 10:20\nFFrom 10:20\n");
    QTest::newRow("from-inside-line") << QByteArray("xFrom a 10:20\n a\nFrom 10:20");
    QTest::newRow("quoted-lines") << QByteArray(">From a 10:20\n>>From b 11:22\n");
    // Joined across the LF, the last two lines would read "From 12:34", so digits seen before an
    // LF must not count behind it.
    QTest::newRow("time-behind-lf") << QByteArray("From a\n10:20\nFrom 1\n2:34\n");
    QTest::newRow("time-split-by-lf") << QByteArray("From 10:\n20\n");
    QTest::newRow("cr-lf-lines") << QByteArray("From a 10:20\r\nx\r\n\r\nFrom b 11:22\r\n");
    // The first line is a separator line despite its odd bytes. The second is not, because 0x85
    // stands between its digit and the colon.
    QTest::newRow("cr-nul-nel-in-separator")
        << bytes("From a\r\0\x85\xC3\x28 10:20\nFrom \r1\x85:20\n");
    QTest::newRow("window-near-misses") << QByteArray("From 1:23:4 12:3:4\nFrom 123:456\n");
    QTest::newRow("long-line-then-separator")
        << QByteArray(QByteArray(3000, 'x') + '\n' + separator);
    QTest::newRow("long-separator-line")
        << QByteArray("From a 10:20 " + QByteArray(3000, 'y') + "\nFrom b\n" + separator);
    // The first line has its time only at the very end and counts. The second is nothing but
    // digits behind the prefix and has no colon, so it does not.
    QTest::newRow("long-candidate-time-at-end") << QByteArray(
        "From " + QByteArray(3000, 'z') + "10:20\nFrom " + QByteArray(3000, '1') + "\n");
    QTest::newRow("no-final-lf") << QByteArray(separator + "body\n\n" + separator + "tail");
    for (quint32 seed = 1; seed <= 4; ++seed)
        QTest::addRow("random-lines-seed-%u", seed) << randomLines(seed, 150);
}

// The two extremes: in one chunk nothing has to be carried over, while in chunks of one byte every
// match has to be put together from remembered state.
void TestSeparator::scannerWholeAndByteByByte()
{
    QFETCH(QByteArray, data);
    const LineList expected = referenceSeparatorLines(data);
    // The lower bound of 1 keeps the chunk size positive for the empty row too.
    const LineList whole = scan(data, [&](int) { return qMax<qsizetype>(data.size(), 1); });
    QVERIFY2(whole == expected, "fed whole: got " + describe(whole) + ", expected " +
                                    describe(expected) + " for " + printable(data));
    const LineList byteByByte = scan(data, [](int) { return 1; });
    QVERIFY2(byteByByte == expected, "fed one byte at a time: got " + describe(byteByByte) +
                                         ", expected " + describe(expected) + " for " +
                                         printable(data));
}

// One cut at each position, both ends included: a cut at 0 feeds an empty chunk first, and one at
// data.size() leaves no second chunk. A failure names the position, which points at the state that
// was lost there.
void TestSeparator::scannerSplitAtEveryPosition()
{
    QFETCH(QByteArray, data);
    const LineList expected = referenceSeparatorLines(data);
    for (qsizetype cut = 0; cut <= data.size(); ++cut) {
        const LineList got = scan(data, [&](int chunk) { return chunk == 0 ? cut : data.size(); });
        QVERIFY2(got == expected, "cut at " + QByteArray::number(cut) + ": got " + describe(got) +
                                      ", expected " + describe(expected) + " for " +
                                      printable(data));
    }
}

void TestSeparator::scannerFixedChunkSizes()
{
    QFETCH(QByteArray, data);
    const LineList expected = referenceSeparatorLines(data);
    // The shortest separator line, "From 10:20", has 10 bytes, so these sizes run from chunks that
    // split it several times to chunks that can hold it whole. Size 1 is covered by the
    // byte-by-byte test.
    for (qsizetype chunk = 2; chunk <= 13; ++chunk) {
        const LineList got = scan(data, [&](int) { return chunk; });
        QVERIFY2(got == expected, "chunks of " + QByteArray::number(chunk) + ": got " +
                                      describe(got) + ", expected " + describe(expected) + " for " +
                                      printable(data));
    }
}

// The lines come from a generator of their own, seeded with the number in the failure message. The
// chunk sizes come from the outer generator, whose fixed seed repeats them on the next run. With 0
// to 59 lines a round, empty data can occur as well.
void TestSeparator::scannerRandomChunksOnRandomData()
{
    QRandomGenerator random(7);
    for (int round = 0; round < 300; ++round) {
        const quint32 seed = random.generate();
        const QByteArray data = randomLines(seed, int(random.bounded(60)));
        const LineList expected = referenceSeparatorLines(data);
        // Each round draws its own upper bound from 1 to 40, so some rounds consist of tiny chunks
        // only while others mix small and large ones.
        const int largest = int(1 + random.bounded(40));
        const LineList got =
            scan(data, [&](int) { return qsizetype(1 + random.bounded(largest)); });
        QVERIFY2(got == expected, "round " + QByteArray::number(round) + " (lines of seed " +
                                      QByteArray::number(seed) + "): got " + describe(got) +
                                      ", expected " + describe(expected));
    }
}

// The skip over stretches without LF 'F' uses the widest vectors the
// processor has; wherever the pair stands relative to the start, the blocks
// and the end of the data, it stops where the baseline's sixteen-byte
// vectors stop. The pair half behind the end must not count.
void TestSeparator::pairSkipAgreesWithBaseline()
{
    // Four wide blocks and three bytes, so that the data does not end on a block boundary and the
    // remainder behind the last full block is tested too.
    constexpr qsizetype size = 4 * ByteScan::wideBlockSize + 3;
    // The round with -1 has no pair at all. The last position is size - 2, where the F is the
    // final byte.
    for (qsizetype at = -1; at < size - 1; ++at) {
        QByteArray data(size, 'x');
        if (at >= 0) {
            data[at] = '\n';
            data[at + 1] = 'F';
        }
        // Lone halves of the pair everywhere else must not stop the skip.
        for (qsizetype i = 0; i < size; i += 7) {
            // Halves seven bytes apart never touch each other, and sparing the pair's own two
            // bytes keeps it intact. A half next to the pair cannot form a second one either,
            // because that would take an F right behind an LF.
            if (i != at && i != at + 1)
                data[i] = i % 2 ? '\n' : 'F';
        }
        const char *const begin = data.constData();
        // Starts from 0 to just past one wide block shift the pair through the positions within a
        // block and across its edge. A start behind the LF leaves no pair to find.
        for (qsizetype from = 0; from <= ByteScan::wideBlockSize + 1; ++from) {
            // The ends are the full data, between the two halves, right behind the pair, and one
            // byte short of the data. An end at at + 1 leaves the F readable in memory but outside
            // the range.
            for (const qsizetype to : {size, at + 1, at + 2, size - 1}) {
                if (to < from || to > size)
                    continue;
                const char *skipped = ByteScan::skipPairless(begin + from, begin + to, '\n', 'F');
                const char *expected =
                    ByteScan::skipPairlessBaseline(begin + from, begin + to, '\n', 'F');
                QVERIFY2(skipped == expected,
                         qPrintable(QStringLiteral("pair at %1, from %2 to %3: stopped at %4, "
                                                   "the baseline at %5")
                                        .arg(at)
                                        .arg(from)
                                        .arg(to)
                                        .arg(skipped - begin)
                                        .arg(expected - begin)));
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestSeparator)

#include "tst_separator.moc"
