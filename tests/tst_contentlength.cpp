// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Indexing with Content-Length headers believed: a body line that looks like
// a separator line stays inside its message when the header's length ends
// exactly at the next separator line or at the end of the file, and a length
// that ends anywhere else changes nothing.

#include <morvane/mbox.h>

#include "contentlength.h"
#include "testutil.h"

#include <QDir>
#include <QTest>

#include <algorithm>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

namespace {

// Written by dovecot-lda (mbox storage, as a user without a daemon) from a
// message whose body holds an unquoted separator-like line; its
// Content-Length counts the body without the empty line behind it.
const QString dovecotFixture = QStringLiteral(MORVANE_TEST_DATA "/content-length/dovecot-lda.mbox");

// A body with a line that every reader without Content-Length splits at.
const QByteArray body = "Hello,\n"
                        "\n"
                        "From alice@example.org Thu Feb 01 10:20:30 2024\n"
                        "was the first line of the forwarded mail.\n";
const QByteArray bodyWithTwo = body + "From bob@example.net Fri Mar 08 07:05:09 2024\nagain\n";

QByteArray withLength(const QByteArray &length, const QByteArray &messageBody,
                      const QByteArray &separator = separator1)
{
    return separator + "Subject: a\nContent-Length: " + length + "\n\n" + messageBody;
}

QByteArray lengthOf(const QByteArray &bytes, qsizetype delta = 0)
{
    return QByteArray::number(bytes.size() + delta);
}

const QByteArray second = separator3 + "Subject: c\n\nbye\n";

} // namespace

class TestContentLength : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { enableDebugLog(); }

    void onByDefault()
    {
        MBox mbox;
        QVERIFY(mbox.honorsContentLength());
        mbox.setHonorContentLength(false);
        QVERIFY(!mbox.honorsContentLength());
    }

    void lengths_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("without");
        QTest::addColumn<int>("with");

        QTest::newRow("ends-at-empty-line-before-separator")
            << withLength(lengthOf(body), body) + "\n" + second << 3 << 2;
        QTest::newRow("ends-at-separator")
            << withLength(lengthOf(body, 1), body) + "\n" + second << 3 << 2;
        QTest::newRow("ends-at-end-of-file") << withLength(lengthOf(body), body) << 2 << 1;
        QTest::newRow("ends-at-empty-line-at-end-of-file")
            << withLength(lengthOf(body), body) + "\n"
            << 2 << 1;
        QTest::newRow("spans-two-separator-lines")
            << withLength(lengthOf(bodyWithTwo), bodyWithTwo) + "\n" + second << 4 << 2;
        QTest::newRow("crlf-empty-line")
            << withLength(lengthOf(body), body) + "\r\n" + second << 3 << 2;
        QTest::newRow("one-short-is-ignored")
            << withLength(lengthOf(body, -1), body) + "\n" + second << 3 << 3;
        QTest::newRow("two-long-is-ignored")
            << withLength(lengthOf(body, 2), body) + "\n" + second << 3 << 3;
        QTest::newRow("past-end-of-file-is-ignored")
            << withLength(lengthOf(body, 5), body) << 2 << 2;
        // The length ends exactly at the unquoted line, which then stays a
        // separator line as it was.
        QTest::newRow("ends-at-the-body-line") << withLength("8", body) + "\n" + second << 3 << 3;
        QTest::newRow("not-a-number-is-ignored")
            << withLength(lengthOf(body) + "x", body) + "\n" + second << 3 << 3;
        QTest::newRow("header-in-body-is-ignored")
            << separator1 + "Subject: a\n\nContent-Length: " + lengthOf(body) + "\n" + body + "\n" +
                   second
            << 3 << 3;
        QTest::newRow("first-header-counts")
            << withLength(lengthOf(body) + "\nContent-Length: 3", body) + "\n" + second << 3 << 2;
        QTest::newRow("lower-case-name")
            << separator1 + "content-length:" + lengthOf(body) + "\n\n" + body + "\n" + second << 3
            << 2;
    }

    void lengths()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, without);
        QFETCH(int, with);

        MailboxDir dir;
        QVERIFY(dir.write(content));
        MBox plain;
        plain.setHonorContentLength(false);
        QVERIFY(plain.load(dir.path()));
        QCOMPARE(plain.entries().size(), without);

        MBox honoring;
        honoring.setHonorContentLength(true);
        QVERIFY(honoring.load(dir.path()));
        QCOMPARE(honoring.entries().size(), with);
        if (with < without) {
            // The first message is read whole, the separator-like lines included.
            const MBoxEntry entry = honoring.entries().first();
            const QByteArray first = honoring.readRawMessage(entry);
            const QByteArray expected =
                content.mid(separator1.size(), qsizetype(entry.messageSize()) + 1);
            QVERIFY2(first.contains(body.chopped(1)),
                     qPrintable(u"message 1 read as "_s + show(first.left(200))));
            QCOMPARE(first, expected);
        }
        // The entries still tile the file: each ends where the next begins.
        const QList<MBoxEntry> entries = honoring.entries();
        for (qsizetype i = 0; i + 1 < entries.size(); ++i) {
            QCOMPARE(entries.at(i).messageOffset() + entries.at(i).separatorSize() +
                         entries.at(i).messageSize() + 2,
                     entries.at(i + 1).messageOffset());
        }
    }

    void dovecotDelivery()
    {
        MailboxDir dir;
        QVERIFY(QFile::copy(dovecotFixture, dir.path()));
        const QByteArray file = readFile(dir.path());
        QVERIFY2(file.contains("\nContent-Length: ") &&
                     file.contains("\n\nFrom alice@example.org Thu Feb 01 10:20:30 2024\n"),
                 "the fixture lost its Content-Length header or its unquoted body line");

        MBox plain;
        plain.setHonorContentLength(false);
        QVERIFY(plain.load(dir.path()));
        QCOMPARE(plain.entries().size(), 2);

        MBox honoring;
        honoring.setHonorContentLength(true);
        QVERIFY(honoring.load(dir.path()));
        QCOMPARE(honoring.entries().size(), 1);
        const MBoxEntry entry = honoring.entries().first();
        QCOMPARE(entry.messageOffset(), 0u);
        QCOMPARE(entry.messageSize() + entry.separatorSize() + 2, quint64(file.size()));
        const QByteArray message = honoring.readRawMessage(entry);
        QVERIFY2(message.endsWith("From alice@example.org Thu Feb 01 10:20:30 2024\n"
                                  "was where it started.\n"),
                 qPrintable(u"read as "_s + show(message)));
    }

    // Deleting a message delimited by Content-Length deletes all of it, so
    // that no half of it is left behind as a message of its own.
    void purgeDeletesWholeMessage()
    {
        MailboxDir dir;
        QVERIFY(dir.write(withLength(lengthOf(body), body) + "\n" + second));
        MBox mbox;
        mbox.setHonorContentLength(true);
        QVERIFY(mbox.load(dir.path()));
        QCOMPARE(mbox.entries().size(), 2);
        QVERIFY(mbox.purge({mbox.entries().first()}));
        QCOMPARE(readFile(dir.path()), second);
        QCOMPARE(mbox.entries().size(), 1);
        QCOMPARE(mbox.readRawMessage(mbox.entries().first()), QByteArray("Subject: c\n\nbye"));
    }

    // The header blocks probed as a scan reads them, cut anywhere by the
    // ends of its blocks, keep exactly the lines that reading each header
    // block keeps.
    void probedAsScanned_data()
    {
        // The rows of lengths() and more; their counts are not looked at.
        lengths_data();
        const QByteArray crlfBody = QByteArray(body).replace("\n", "\r\n");
        QTest::newRow("crlf-file")
            << separator1 + "Subject: a\r\nContent-Length: " + lengthOf(crlfBody) + "\r\n\r\n" +
                   crlfBody + "\r\n" + second
            << 0 << 0;
        QTest::newRow("separator-inside-header-block")
            << separator1 + "Subject: a\n" + separator2 + "Content-Length: 3\n\nabc\n" + second << 0
            << 0;
        QTest::newRow("no-empty-line-to-end-of-file")
            << separator1 + "Subject: a\nContent-Length: 0\n"
            << 0 << 0;
        QTest::newRow("content-language-then-length")
            << separator1 +
                   "Content-Language: en\nX-Content-Length: 1\nContent-Length: " + lengthOf(body) +
                   "\n\n" + body + "\n" + second
            << 0 << 0;
        QTest::newRow("empty-header-block")
            << separator1 + "\n" + body + "\n" + separator2 + "\r\n" + body << 0 << 0;
        QTest::newRow("header-line-without-lf") << separator1 + "Content-Length: 5" << 0 << 0;
        const QDir corpus(QStringLiteral(MORVANE_FUZZ_CORPUS "/load"));
        for (const QString &name : corpus.entryList(QDir::Files, QDir::Name))
            QTest::addRow("fuzz-corpus-%s", qPrintable(name))
                << readFile(corpus.filePath(name)) << 0 << 0;
    }

    void probedAsScanned()
    {
        QFETCH(QByteArray, content);
        const auto read = [&](quint64 offset, qsizetype size) {
            return offset >= quint64(content.size()) ? QByteArray()
                                                     : content.mid(qsizetype(offset), size);
        };
        const quint64 size = quint64(content.size());
        QList<qsizetype> blockSizes;
        for (qsizetype blockSize = 1; blockSize <= qMin<qsizetype>(content.size(), 300);
             ++blockSize)
            blockSizes.append(blockSize);
        blockSizes.append(qMax<qsizetype>(content.size(), 1));
        for (const qsizetype blockSize : std::as_const(blockSizes)) {
            SeparatorScanner scanner;
            QList<SeparatorScanner::Line> lines;
            QList<LineProbe> probes;
            for (qsizetype pos = 0; pos < content.size(); pos += blockSize) {
                const QByteArrayView block = QByteArrayView(content).sliced(pos).first(
                    qMin(blockSize, content.size() - pos));
                const qsizetype known = lines.size();
                scanner.feed(block.data(), block.size(), lines);
                QVERIFY(probeHeaderBlocks(lines, known, block, quint64(pos), size, read, probes));
            }
            scanner.finish(lines);
            QCOMPARE(honourContentLength(lines, probes, size, read),
                     honourContentLength(lines, size, read));
        }
    }

    // The probe that a scan runs behind each separator line finds what
    // reading the header block finds, and where it lets the scan go on is a
    // line start in front of which no separator line begins.
    void foldedProbeAsRead_data() { probedAsScanned_data(); }

    void foldedProbeAsRead()
    {
        QFETCH(QByteArray, content);
        for (qsizetype start = 0; start <= content.size(); ++start) {
            for (qsizetype end = start; end <= content.size(); ++end) {
                const QByteArrayView data = QByteArrayView(content).sliced(start, end - start);
                for (const bool endsFile : {false, true}) {
                    qsizetype resume = -1;
                    const HeaderProbe folded = probeHeaderBlock(data, endsFile, &resume);
                    const HeaderProbe read = probeHeaderBlock(data, endsFile);
                    const QByteArray where = "bytes " + QByteArray::number(start) + " to " +
                                             QByteArray::number(end) +
                                             (endsFile ? " ending the file" : "");
                    QVERIFY2(folded.decided == read.decided &&
                                 folded.block.size == read.block.size &&
                                 folded.block.contentLength == read.block.contentLength,
                             where.constData());
                    QVERIFY2(resume >= 0 && resume <= data.size(), where.constData());
                    if (resume == 0)
                        continue;
                    QVERIFY2(data[resume - 1] == '\n', where.constData());
                    for (qsizetype line = 0; line < resume; ++line) {
                        if (line == 0 || data[line - 1] == '\n')
                            QVERIFY2(separatorLineSize(data.sliced(line), false) == 0,
                                     (where + ": passes over the separator line at " +
                                      QByteArray::number(line))
                                         .constData());
                    }
                }
            }
            if (content.size() > 400 && start > 64)
                break; // the fuzz seeds are long: their first bytes are enough here
        }
    }

    // A scan that probes each header block as it passes it, fed in blocks
    // of every size, finds the lines a plain scan finds and keeps those
    // that reading each header block keeps.
    void foldedAsScanned_data() { probedAsScanned_data(); }

    void foldedAsScanned()
    {
        QFETCH(QByteArray, content);
        const auto read = [&](quint64 offset, qsizetype size) {
            return offset >= quint64(content.size()) ? QByteArray()
                                                     : content.mid(qsizetype(offset), size);
        };
        const quint64 size = quint64(content.size());
        QList<SeparatorScanner::Line> plainLines;
        SeparatorScanner plain;
        plain.feed(content.constData(), content.size(), plainLines);
        plain.finish(plainLines);
        QList<qsizetype> blockSizes;
        for (qsizetype blockSize = 1; blockSize <= qMin<qsizetype>(content.size(), 300);
             ++blockSize)
            blockSizes.append(blockSize);
        blockSizes.append(qMax<qsizetype>(content.size(), 1));
        // With and without bytes to look at behind each block.
        for (const qsizetype blockSize : std::as_const(blockSizes))
            for (const qsizetype lookahead : {0, 3, 64}) {
                SeparatorScanner scanner;
                QList<SeparatorScanner::Line> lines;
                QList<LineProbe> probes;
                HeaderBlockFolder folder(probes);
                folder.attach(scanner);
                for (qsizetype pos = 0; pos < content.size(); pos += blockSize) {
                    const QByteArrayView block = QByteArrayView(content).sliced(pos).first(
                        qMin(blockSize, content.size() - pos));
                    const qsizetype behind = qMin(lookahead, content.size() - pos - block.size());
                    folder.setEndsRange(pos + block.size() + behind == content.size());
                    folder.setLookahead(behind);
                    scanner.feed(block.data(), block.size(), lines);
                    QVERIFY(folder.finishFeed(lines, size, read));
                }
                scanner.finish(lines);
                QCOMPARE(lines, plainLines);
                QVERIFY(std::is_sorted(
                    probes.cbegin(), probes.cend(),
                    [](const LineProbe &a, const LineProbe &b) { return a.line < b.line; }));
                QCOMPARE(honourContentLength(lines, probes, size, read),
                         honourContentLength(lines, size, read));
            }
    }

    // Mailboxes without Content-Length headers index and read the same with
    // the option as without it.
    void neutralWithoutHeaders_data()
    {
        QTest::addColumn<QString>("mailbox");
        const QDir dir(QStringLiteral(MORVANE_TEST_DATA "/mbox"));
        const QStringList cases = dir.entryList({u"*.mbox"_s}, QDir::Files, QDir::Name);
        QVERIFY(!cases.isEmpty());
        for (const QString &file : cases)
            QTest::newRow(qPrintable(file.chopped(5))) << dir.filePath(file);
        QTest::newRow("sample") << QStringLiteral(MORVANE_TEST_DATA "/../../examples/sample.mbox");
        // The fuzzers' seeds and the inputs they once failed on: no crash,
        // and none of them carries the header.
        const QDir fuzz(QStringLiteral(MORVANE_FUZZ_CORPUS "/.."));
        for (const QString &kind : {u"corpus/load"_s, u"corpus/separator"_s, u"corpus/sequence"_s,
                                    u"regressions/load"_s, u"regressions/sequence"_s}) {
            const QDir inputs(fuzz.filePath(kind));
            for (const QString &name : inputs.entryList(QDir::Files, QDir::Name))
                QTest::addRow("%s-%s", qPrintable(kind), qPrintable(name)) << inputs.filePath(name);
        }
    }

    void neutralWithoutHeaders()
    {
        QFETCH(QString, mailbox);
        MailboxDir dir;
        QVERIFY(QFile::copy(mailbox, dir.path()));
        QVERIFY2(!readFile(mailbox).toLower().contains("content-length"),
                 "the file carries a Content-Length header");
        MBox plain;
        plain.setHonorContentLength(false);
        MBox honoring;
        QCOMPARE(honoring.load(dir.path()), plain.load(dir.path()));
        QCOMPARE(summary(honoring.entries()), summary(plain.entries()));
        for (const MBoxEntry &entry : plain.entries())
            QCOMPARE(honoring.readRawMessage(entry), plain.readRawMessage(entry));
    }
};

QTEST_GUILESS_MAIN(TestContentLength)
#include "tst_contentlength.moc"
