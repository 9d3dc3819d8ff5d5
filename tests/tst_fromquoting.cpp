// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// From-line quoting: the edge cases of each direction, the round trip as a
// property over generated contents, agreement with the line-by-line
// reference, and the zero byte behind a shortened unquoted result.

#include "fromquoting.h"
#include "mboxgen.h"
#include "reference.h"
#include "testutil.h"

#include <QTest>

#include <memory>

using namespace Morvane;

namespace {

// Cuts contents to a limit of 160, to keep failure messages readable.
QByteArray printable(const QByteArray &bytes)
{
    return TestUtil::printable(bytes, 160);
}

// Unquotes in a buffer of exactly the data's size, so that a sanitizer build
// catches any write behind it.
QByteArray unquoted(const QByteArray &data)
{
    // Empty data still gets one byte, so that the pointer handed over refers to real memory.
    const auto buffer = std::make_unique<char[]>(std::max<qsizetype>(data.size(), 1));
    std::copy(data.cbegin(), data.cend(), buffer.get());
    const qsizetype length = unquoteFromLines(buffer.get(), data.size());
    // Checked before the result is built: QByteArray takes a negative length as a request to
    // search for a zero byte, which could run past the buffer. The text returned instead matches
    // no expected value, so the caller's comparison fails and shows the length.
    if (length < 0 || length > data.size())
        return "<length " + QByteArray::number(length) + " out of range>";
    return QByteArray(buffer.get(), length);
}

// Only the start of the data and the byte after a line feed count as the start of a line. A quoted
// ">From " line does not match, as the '>' stands between.
bool hasFromLine(const QByteArray &data)
{
    return data.startsWith("From ") || data.contains("\nFrom ");
}

} // namespace

// Three kinds of evidence are combined: tables with results written by hand, a plain reference
// implementation, and generated or cut contents for which only the round trip and the reference
// can say what is right.
class TestFromQuoting : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void quote_data();
    void quote();
    // Shares the contents of quote_data() but not its expected column, which is for the default
    // quoting; quoteMboxo() works out its own.
    void quoteMboxo_data() { quote_data(); }
    void quoteMboxo();
    void unquote_data();
    void unquote();
    void unquoteNullData();
    void zeroByteBehindShortenedResult_data();
    void zeroByteBehindShortenedResult();
    void roundTripOnGeneratedContents();
    void everyPrefixRoundTrips_data();
    void everyPrefixRoundTrips();
};

// The default quoting puts one more '>' before a line made of any number of '>' followed by "From
// ". Since quote() also unquotes each result, a row needs contents that survive the way back,
// which this rule grants to any.
void TestFromQuoting::quote_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("short-without-from") << QByteArray("abc") << QByteArray("abc");
    // Five bytes, the shortest content that needs quoting, with neither a line feed before it nor
    // anything behind.
    QTest::newRow("from-word-alone") << QByteArray("From ") << QByteArray(">From ");
    QTest::newRow("subject-then-from-line")
        << QByteArray("Subject: x\nFrom a 10:00\n") << QByteArray("Subject: x\n>From a 10:00\n");
    QTest::newRow("first-line-from")
        << QByteArray("From a 10:00\nx\n") << QByteArray(">From a 10:00\nx\n");
    QTest::newRow("last-line-without-lf") << QByteArray("x\nFrom ") << QByteArray("x\n>From ");
    QTest::newRow("quoted-last-line-without-lf")
        << QByteArray("x\n>From ") << QByteArray("x\n>>From ");
    // Two '>' become three. If only bare "From " lines were quoted, unquoting would take a '>'
    // from a line that had it from the start.
    QTest::newRow("run-of-gt-grows") << QByteArray("a\n>>From x\n") << QByteArray("a\n>>>From x\n");
    QTest::newRow("first-line-run-of-gt") << QByteArray(">From x") << QByteArray(">>From x");
    QTest::newRow("gt-space-from-untouched")
        << QByteArray("a\n> From x\n") << QByteArray("a\n> From x\n");
    // The '>' on the line before is no part of the run: the line feed ends it, and the next line
    // gets a '>' of its own.
    QTest::newRow("line-of-gt-before-from")
        << QByteArray("a\n>\nFrom b\n") << QByteArray("a\n>\n>From b\n");
    QTest::newRow("from-inside-line-untouched")
        << QByteArray("a From b\nx>From c\n") << QByteArray("a From b\nx>From c\n");
    QTest::newRow("lower-case-untouched") << QByteArray("x\nfrom b\n") << QByteArray("x\nfrom b\n");
    // The space belongs to the pattern, so "From:" header fields stay as they are.
    QTest::newRow("from-without-space-untouched")
        << QByteArray("From:\nFromage\n>From\n") << QByteArray("From:\nFromage\n>From\n");
    // A line is quoted even if no date follows; the words behind "From " play no part.
    QTest::newRow("from-without-time-quoted")
        << QByteArray("x\nFrom nobody\n") << QByteArray("x\n>From nobody\n");
    // The line feed that ends one match also begins the next line, so a search that steps over it
    // would miss the second and third.
    QTest::newRow("consecutive-from-lines")
        << QByteArray("From \nFrom \n>From \n") << QByteArray(">From \n>From \n>>From \n");
    QTest::newRow("crlf-lines") << QByteArray("a\r\nFrom b\r\n") << QByteArray("a\r\n>From b\r\n");
    QTest::newRow("cr-is-not-a-line-end") << QByteArray("a\rFrom b\n") << QByteArray("a\rFrom b\n");
    QTest::newRow("two-from-words-one-line")
        << QByteArray("From From \n") << QByteArray(">From From \n");
    // The lengths are given because a literal with zero bytes would otherwise end at the first: 9
    // bytes in, and 10 with the added '>'.
    QTest::newRow("nul-bytes-kept")
        << QByteArray("a\0\nFrom \0", 9) << QByteArray("a\0\n>From \0", 10);
}

void TestFromQuoting::quote()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    const QByteArray quoted = quoteFromLines(content);
    QVERIFY2(quoted == expected, "quoting " + printable(content) + " gave " + printable(quoted) +
                                     ", expected " + printable(expected));
    // Guards the table itself: a wrong row shows up here even if the code under test shares the
    // mistake.
    QVERIFY2(referenceQuote(content) == expected, "the reference disagrees with the row");
    const QByteArray back = unquoted(quoted);
    QVERIFY2(back == content, "unquoting " + printable(quoted) + " gave " + printable(back));
}

// Mboxo quotes only the lines that begin with "From ", the way a writer
// that matches "^From " line by line does; ">From " lines stay.
void TestFromQuoting::quoteMboxo()
{
    // No round trip is checked here, as this form cannot be undone: "From " and ">From " both come
    // out as ">From ", and unquoting would strip the second as well.
    QFETCH(QByteArray, content);
    QByteArray expected;
    for (qsizetype start = 0; start < content.size();) {
        const qsizetype lf = content.indexOf('\n', start);
        // The line feed stays with its line, so the pieces join up to the whole content. A last
        // line without one runs to the end, which also ends the loop.
        const qsizetype end = lf < 0 ? content.size() : lf + 1;
        const QByteArray line = content.mid(start, end - start);
        expected += line.startsWith("From ") ? '>' + line : line;
        start = end;
    }
    const QByteArray quoted = quoteFromLines(content, FromQuoting::Mboxo);
    QVERIFY2(quoted == expected, "quoting " + printable(content) + " gave " + printable(quoted) +
                                     ", expected " + printable(expected));
}

// Takes one '>' from a line made of one or more '>' and "From ". The data need not come from
// quoting, so bare "From " lines occur too and have to stay.
void TestFromQuoting::unquote_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty") << QByteArray() << QByteArray();
    // Six bytes, as many as ">From " has, but without the space at the end: the length alone must
    // not make a match.
    QTest::newRow("short-data-unchanged") << QByteArray("\n>From") << QByteArray("\n>From");
    QTest::newRow("quoted-word-alone") << QByteArray(">From ") << QByteArray("From ");
    QTest::newRow("second-line") << QByteArray("x\n>From a 10:00\n")
                                 << QByteArray("x\nFrom a 10:00\n");
    QTest::newRow("first-line") << QByteArray(">From a 10:00\nx\n")
                                << QByteArray("From a 10:00\nx\n");
    QTest::newRow("run-of-gt-shrinks")
        << QByteArray("a\n>>>From x\n") << QByteArray("a\n>>From x\n");
    QTest::newRow("last-line-without-lf") << QByteArray("x\n>From ") << QByteArray("x\nFrom ");
    QTest::newRow("bare-from-untouched") << QByteArray("a\nFrom b\n") << QByteArray("a\nFrom b\n");
    QTest::newRow("gt-alone-untouched") << QByteArray("a\n>x\n>\n") << QByteArray("a\n>x\n>\n");
    QTest::newRow("gt-space-from-untouched")
        << QByteArray("a\n>> From\n") << QByteArray("a\n>> From\n");
    QTest::newRow("line-of-gt-before-quoted")
        << QByteArray("a\n>\n>From b\n") << QByteArray("a\n>\nFrom b\n");
    QTest::newRow("quoted-inside-line-untouched")
        << QByteArray("a >From b\nx>>From c\n") << QByteArray("a >From b\nx>>From c\n");
    // One line loses at most one '>', the one at its start; the second ">From " lies inside the
    // line.
    QTest::newRow("only-line-start-counts")
        << QByteArray(">From >From \n") << QByteArray("From >From \n");
    QTest::newRow("crlf-lines") << QByteArray("a\r\n>From b\r\n") << QByteArray("a\r\nFrom b\r\n");
    QTest::newRow("cr-is-not-a-line-end")
        << QByteArray("a\r>From b\n") << QByteArray("a\r>From b\n");
    // Three lines lose one byte each, 22 bytes becoming 19, so each later part has to move further
    // to the front than the one before.
    QTest::newRow("many-quoted-lines")
        << QByteArray(">From \n>>From \n>From \n") << QByteArray("From \n>From \nFrom \n");
}

// There is no quoting back here: a bare "From " line would gain a '>' that the data never had.
void TestFromQuoting::unquote()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, expected);
    const QByteArray got = unquoted(data);
    QVERIFY2(got == expected, "unquoting " + printable(data) + " gave " + printable(got) +
                                  ", expected " + printable(expected));
    QVERIFY2(referenceUnquote(data) == expected, "the reference disagrees with the row");
}

void TestFromQuoting::unquoteNullData()
{
    QCOMPARE(unquoteFromLines(nullptr, 0), qsizetype(0));
    // With no data to look at, the length has to come back as it was given, even if it is not 0.
    QCOMPARE(unquoteFromLines(nullptr, 20), qsizetype(20));
}

// Two rows that shrink and two that do not, as the zero byte is promised only for the first kind.
void TestFromQuoting::zeroByteBehindShortenedResult_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("one-quoted-line") << QByteArray("x\n>From a\n");
    QTest::newRow("quoted-last-line") << QByteArray("x\n>From ");
    QTest::newRow("nothing-quoted") << QByteArray("x\nFrom a\n");
    QTest::newRow("short") << QByteArray(">From");
}

void TestFromQuoting::zeroByteBehindShortenedResult()
{
    QFETCH(QByteArray, data);
    // Four guard bytes stand behind the data, and the call is told only the data's size, so a
    // write past the end shows as a changed '#'.
    QByteArray buffer = data + QByteArray(4, '#');
    const qsizetype length = unquoteFromLines(buffer.data(), data.size());
    QVERIFY2(length <= data.size(), "the result grew");
    // For "x\n>From a\n" the length goes from 10 to 9, and the zero byte has to be at index 9,
    // still inside the data. Without shortening, that index would be the first guard byte, which
    // has to stay '#'.
    if (length < data.size())
        QVERIFY2(buffer.at(length) == '\0',
                 "no zero byte behind the shortened result: " + printable(buffer));
    QVERIFY2(buffer.endsWith("####"), "bytes behind the data were written: " + printable(buffer));
    QCOMPARE(buffer.left(length), referenceUnquote(data));
}

void TestFromQuoting::roundTripOnGeneratedContents()
{
    // A fixed seed, so that the round named in a failure message gives the same content in the
    // next run.
    QRandomGenerator random(4242);
    for (int round = 0; round < 20000; ++round) {
        const QByteArray content = generateContent(random);
        const QByteArray quoted = quoteFromLines(content);
        const QByteArray expectedQuoted = referenceQuote(content);
        QVERIFY2(quoted == expectedQuoted, "round " + QByteArray::number(round) + ": quoting " +
                                               printable(content) + " gave " + printable(quoted) +
                                               ", the reference " + printable(expectedQuoted));
        // Quoting must leave no line that a reader could take for a
        // separator line.
        QVERIFY2(!hasFromLine(quoted), "round " + QByteArray::number(round) +
                                           ": a From line survived quoting " + printable(content));
        // Quoting adds a '>' to exactly the lines that unquoting takes one from, so the way back
        // has to restore the content byte for byte.
        const QByteArray back = unquoted(quoted);
        QVERIFY2(back == content, "round " + QByteArray::number(round) + ": unquote(quote(" +
                                      printable(content) + ")) gave " + printable(back));
        // Unquoting data that was never quoted, as found in careless files.
        const QByteArray direct = unquoted(content);
        const QByteArray expectedDirect = referenceUnquote(content);
        QVERIFY2(direct == expectedDirect, "round " + QByteArray::number(round) + ": unquoting " +
                                               printable(content) + " gave " + printable(direct) +
                                               ", the reference " + printable(expectedDirect));
    }
}

// The rows pack runs of '>', empty lines and CR LF close together, so that many cuts fall inside a
// pattern.
void TestFromQuoting::everyPrefixRoundTrips_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("from-lines-and-runs")
        << QByteArray("From a 10:00\n>From b\n>>From c\r\n> From d\n>\nFrom e\n\n>>>\n>>From ");
    QTest::newRow("quoted-form") << QByteArray(">From \n>>From x\nx\n>From y\n>");
    QTest::newRow("crlf-and-gt") << QByteArray("\r\n>\r\nFrom \r\n>From\r\n>From \r");
}

void TestFromQuoting::everyPrefixRoundTrips()
{
    QFETCH(QByteArray, content);
    // Runs from the empty prefix to the whole content. In the row quoted-form, 5 bytes give
    // ">From", which stays as it is, and 6 give ">From ", which becomes ">>From ": a match that
    // ends right at the data's end has to count.
    for (qsizetype length = 0; length <= content.size(); ++length) {
        const QByteArray prefix = content.left(length);
        const QByteArray quoted = quoteFromLines(prefix);
        QVERIFY2(quoted == referenceQuote(prefix),
                 "quoting disagrees with the reference for " + printable(prefix));
        QVERIFY2(unquoted(quoted) == prefix, "round trip fails for " + printable(prefix));
        // The prefix is also unquoted as it stands, which reaches lines cut short that quoting
        // would have changed first.
        QVERIFY2(unquoted(prefix) == referenceUnquote(prefix),
                 "unquoting disagrees with the reference for " + printable(prefix));
    }
}

// No display is needed, as only a QCoreApplication is made. The moc output below belongs to the
// class declared in this .cpp file.
QTEST_GUILESS_MAIN(TestFromQuoting)
#include "tst_fromquoting.moc"
