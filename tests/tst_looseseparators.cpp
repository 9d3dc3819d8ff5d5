// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// MBox::Loose: bare separator lines ("From user@host", "From -") behind an
// empty line begin messages, for the scanner fed in pieces of any size, for
// load() on one thread and on several at every chunk boundary, refresh(),
// reads and purge(); Strict, the default, leaves them in the body.

#include "separator.h"
#include "testhooks.h"
#include "testutil.h"

#include <morvane/mbox.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Morvane;
using namespace Qt::StringLiterals;

namespace {

const QByteArray dated("From alice@example.org Thu Feb 01 10:20:30 2024\n");

// The separator lines of `file` by the loose rule, line by line.
QList<SeparatorScanner::Line> referenceLines(const QByteArray &file)
{
    QList<SeparatorScanner::Line> lines;
    bool previousEmpty = true;
    for (qsizetype pos = 0; pos < file.size();) {
        const qsizetype lf = file.indexOf('\n', pos);
        const qsizetype end = lf < 0 ? file.size() : lf + 1;
        const QByteArrayView line = QByteArrayView(file).sliced(pos, end - pos);
        if (isSeparatorLine(line) || (previousEmpty && isBareSeparatorLine(line)))
            lines.append({quint64(pos), quint64(end - pos)});
        previousEmpty = line == "\n" || line == "\r\n";
        pos = end;
    }
    return lines;
}

QList<quint64> offsets(const QList<MBoxEntry> &entries)
{
    QList<quint64> result;
    for (const MBoxEntry &entry : entries)
        result.append(entry.messageOffset());
    return result;
}

QList<quint64> offsets(const QList<SeparatorScanner::Line> &lines)
{
    QList<quint64> result;
    for (const SeparatorScanner::Line &line : lines)
        result.append(line.offset);
    return result;
}

// `count` messages: the first behind a dated separator line, the others
// behind bare ones, "From user@host" and "From -" in turn; each body holds
// a "From " line that is no separator.
QByteArray bareArchive(int count, QList<QByteArray> *bodies = nullptr)
{
    QByteArray file;
    for (int i = 0; i < count; ++i) {
        const QByteArray body = "Subject: message " + QByteArray::number(i) +
                                "\n\nDear reader,\nFrom user" + QByteArray::number(i) +
                                " with love\nend\n";
        file += (i == 0  ? dated
                 : i % 2 ? "From -\n"_ba
                         : "From user" + QByteArray::number(i) + "@host  \n") +
                body + '\n';
        if (bodies)
            bodies->append(body);
    }
    return file;
}

// A file that puts every kind of line the loose rule looks at next to the
// others: dated and bare separator lines, bare lines behind text and behind
// CR LF empty lines, and near-misses.
QByteArray mixedFile()
{
    return "From a@b\nSubject: one\n\nbody\nFrom x\nmore\n\n"
           "From -\nSubject: two\n\n\n"
           "From x y\n\n"
           "From \n\n"
           "From  x\n\n" +
           dated + "Subject: three\r\n\r\nFrom crlf@host\r\ntext\r\n\r\n" +
           "From crlf@host\r\nSubject: four\n\n"
           ">From quoted\n\nFrom last   \nSubject: five\n\nFrom tail\nx";
}

} // namespace

class TestLooseSeparators : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bareLine_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("bare");
        QTest::newRow("address") << QByteArray("From user@host\n") << true;
        QTest::newRow("dash") << QByteArray("From -\n") << true;
        QTest::newRow("local-name") << QByteArray("From daemon\n") << true;
        QTest::newRow("trailing-spaces") << QByteArray("From user@host   \n") << true;
        QTest::newRow("crlf") << QByteArray("From user@host\r\n") << true;
        QTest::newRow("without-lf") << QByteArray("From user@host") << true;
        QTest::newRow("two-words") << QByteArray("From user host\n") << false;
        QTest::newRow("no-word") << QByteArray("From \n") << false;
        QTest::newRow("two-spaces-first") << QByteArray("From  user\n") << false;
        QTest::newRow("tab-behind") << QByteArray("From user\t\n") << false;
        QTest::newRow("lowercase") << QByteArray("from user\n") << false;
        QTest::newRow("colon-word") << QByteArray("From: user\n") << false;
        QTest::newRow("quoted") << QByteArray(">From user\n") << false;
    }
    void bareLine()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, bare);
        QCOMPARE(isBareSeparatorLine(line), bare);
        QCOMPARE(separatorLineSize(line, true, true), bare ? line.size() : 0);
        // The strict probe is untouched by the loose rule.
        QCOMPARE(separatorLineSize(line, true, false), 0);
    }

    // The scanner, fed in two pieces split anywhere or byte by byte, finds
    // the lines of the line-by-line rule.
    void scannerInPieces()
    {
        const QByteArray file = mixedFile() + bareArchive(4);
        const QList<SeparatorScanner::Line> expected = referenceLines(file);
        QVERIFY(expected.size() > 8);
        for (qsizetype split = 0; split <= file.size(); ++split) {
            SeparatorScanner scanner(0, true, true);
            QList<SeparatorScanner::Line> found;
            scanner.feed(file.constData(), split, found);
            scanner.feed(file.constData() + split, file.size() - split, found);
            scanner.finish(found);
            QVERIFY2(found == expected, qPrintable(u"split at %1"_s.arg(split)));
        }
        SeparatorScanner scanner(0, true, true);
        QList<SeparatorScanner::Line> found;
        for (qsizetype i = 0; i < file.size(); ++i)
            scanner.feed(file.constData() + i, 1, found);
        scanner.finish(found);
        QCOMPARE(found, expected);
        // Strict, the same bytes give only the dated line.
        SeparatorScanner strict;
        QList<SeparatorScanner::Line> strictFound;
        strict.feed(file.constData(), file.size(), strictFound);
        strict.finish(strictFound);
        QCOMPARE(strictFound.size(), 1);
    }

    void bareArchiveReadsAs300()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"archive"_s);
        QList<QByteArray> bodies;
        QVERIFY(TestUtil::writeFile(path, bareArchive(300, &bodies)));

        MBox strict;
        QVERIFY(strict.load(path));
        QCOMPARE(strict.separatorRule(), MBox::Strict);
        QCOMPARE(strict.entries().size(), 1);

        MBox loose;
        loose.setSeparatorRule(MBox::Loose);
        QCOMPARE(loose.separatorRule(), MBox::Loose);
        QVERIFY(loose.load(path));
        const QList<MBoxEntry> entries = loose.entries();
        QCOMPARE(entries.size(), 300);
        for (qsizetype i = 0; i < entries.size(); ++i)
            QCOMPARE(loose.readRawMessage(entries.at(i)), bodies.at(i));
        // A bare offset, read without the index's sizes, stops at the next
        // bare line too.
        QCOMPARE(loose.readRawMessage(MBoxEntry(entries.at(7).messageOffset())), bodies.at(7));
    }

    // "From x" under a line of text stays in the body; behind an empty line
    // it begins a message.
    void bodyLineStaysWithoutEmptyLine()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"inbox"_s);
        const QByteArray first = "Subject: a\n\nHello\nFrom x\nbye";
        QVERIFY(TestUtil::writeFile(path, "From a@b\n" + first + "\n\nFrom x\nSubject: b\n\nc\n"));
        MBox mbox;
        mbox.setSeparatorRule(MBox::Loose);
        QVERIFY(mbox.load(path));
        QCOMPARE(mbox.entries().size(), 2);
        QCOMPARE(mbox.readRawMessage(mbox.entries().at(0)), first + '\n');
        QCOMPARE(mbox.readRawMessage(mbox.entries().at(1)), QByteArray("Subject: b\n\nc"));
    }

    // The index of the parallel scan equals that of one thread with every
    // byte of the file as a chunk boundary: whether a chunk's first line
    // follows an empty line is learnt from the bytes in front of it.
    void parallelEqualsOneThread_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("contentLength");
        QTest::newRow("mixed") << mixedFile() << true;
        QTest::newRow("mixed-no-content-length") << mixedFile() << false;
        QTest::newRow("bare-archive") << bareArchive(6) << true;
        QTest::newRow("leading-empty-line")
            << "\nFrom -\nSubject: x\n\n\r\nFrom y\nbody\n"_ba << true;
    }
    void parallelEqualsOneThread()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, contentLength);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"inbox"_s);
        QVERIFY(TestUtil::writeFile(path, file));

        MBox single;
        single.setSeparatorRule(MBox::Loose);
        single.setHonorContentLength(contentLength);
        single.setLoadThreads(1);
        QVERIFY(single.load(path));
        const QList<MBoxEntry> expected = single.entries();
        QList<quint64> starts = offsets(referenceLines(file));
        if (starts.isEmpty() || starts.first() != 0)
            starts.prepend(0);
        QCOMPARE(offsets(expected), starts);

        for (quint64 chunk = 1; chunk < quint64(file.size()); ++chunk) {
            MBox parallel;
            parallel.setSeparatorRule(MBox::Loose);
            parallel.setHonorContentLength(contentLength);
            parallel.setLoadThreads(3);
            setLoadChunking(parallel, 0, chunk);
            QVERIFY(parallel.load(path));
            QVERIFY2(parallel.entries() == expected,
                     qPrintable(u"chunks of %1 bytes: %2 instead of %3"_s.arg(chunk).arg(
                         TestUtil::show(TestUtil::summary(parallel.entries())),
                         TestUtil::show(TestUtil::summary(expected)))));
        }
    }

    // refresh() takes the scan up at the last entry, a bare line, and finds
    // the bare lines appended behind it.
    void refreshFindsBareLines()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"inbox"_s);
        const QByteArray before = bareArchive(3);
        QVERIFY(TestUtil::writeFile(path, before));
        MBox mbox;
        mbox.setSeparatorRule(MBox::Loose);
        QVERIFY(mbox.load(path));
        QCOMPARE(mbox.entries().size(), 3);
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QVERIFY(file.write("From late@host\nSubject: late\n\nx\n") > 0);
        file.close();
        QCOMPARE(mbox.refresh(), MBox::RefreshResult::Appended);
        MBox fresh;
        fresh.setSeparatorRule(MBox::Loose);
        QVERIFY(fresh.load(path));
        QCOMPARE(mbox.entries(), fresh.entries());
        QCOMPARE(mbox.entries().size(), 4);
    }

    // Purging entries that begin at bare lines keeps every other message
    // byte for byte.
    void purgeKeepsOthers()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"inbox"_s);
        QVERIFY(TestUtil::writeFile(path, mixedFile() + bareArchive(20)));
        MBox mbox;
        mbox.setSeparatorRule(MBox::Loose);
        QVERIFY(mbox.load(path));
        const QList<MBoxEntry> entries = mbox.entries();
        QVERIFY(entries.size() > 20);
        QList<MBoxEntry> deleted;
        QList<QByteArray> kept;
        for (qsizetype i = 0; i < entries.size(); ++i) {
            if (i % 3 == 1)
                deleted.append(entries.at(i));
            else
                kept.append(mbox.readRawMessage(entries.at(i)));
        }

        QVERIFY2(mbox.purge(deleted), qPrintable(mbox.errorString()));
        MBox after;
        after.setSeparatorRule(MBox::Loose);
        QVERIFY(after.load(path));
        QCOMPARE(after.entries(), mbox.entries());
        QCOMPARE(after.entries().size(), kept.size());
        for (qsizetype i = 0; i < kept.size(); ++i)
            QCOMPARE(after.readRawMessage(after.entries().at(i)), kept.at(i));
    }
};

QTEST_GUILESS_MAIN(TestLooseSeparators)
#include "tst_looseseparators.moc"
