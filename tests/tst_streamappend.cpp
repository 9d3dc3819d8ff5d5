// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The streaming append: a message read from a device, a piece at a time,
// is stored exactly as the same message appended whole, with memory
// bounded by a buffer; its limits and errors.

#include <morvane/mbox.h>

#include "fromquoting.h"
#include "streamquoting.h"
#include "testutil.h"

#include <parvex/lineends.h>

#include <QBuffer>
#include <QDir>
#include <QTest>
#include <QTimeZone>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

namespace {

const QList<std::pair<const char *, QByteArray>> contents = {
    {"plain-with-lf", "Subject: a\n\nbody\n"},
    {"plain-without-lf", "Subject: a\n\nbody"},
    {"begins-with-from", "From a 10:00\nSubject: a\n\nbody\n"},
    {"begins-with-quoted-from", ">From a 10:00\nSubject: a\n\nx\n"},
    {"from-line-in-body", "Subject: a\n\nhi\nFrom x 10:00\nbye\n"},
    {"quoted-from-in-body", "Subject: a\n\n>From y\n>>From z 10:00\n"},
    {"gt-line-before-from", "Subject: a\n\na\n>\nFrom b 10:00\n>>\n>From c\n"},
    {"last-line-from-without-lf", "Subject: a\n\nx\nFrom "},
    {"fro-then-not-m", "Subject: a\n\nFro\nFroze\n>Fr\n"},
    {"crlf", "Subject: a\r\nFrom: b@example.org\r\n\r\nFrom here\r\nline\r\n"},
    {"lone-cr", "Subject: a\r\n\r\nx\ry\r"},
    {"envelope-headers", "From: Carol <carol@example.com>\nDate: Sat, 13 Apr 2024 10:00:00 "
                         "+0000\n\nbody\n"},
};

QByteArray message()
{
    return "From: dave@example.org\nSubject: limit\n\nFrom the body\n";
}

// A pipe that hands out `step` bytes per read.
class TrickleDevice : public QIODevice
{
public:
    TrickleDevice(const QByteArray &data, qint64 step) : m_data(data), m_step(step)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    bool atEnd() const override { return m_at >= m_data.size(); }
    qint64 bytesAvailable() const override { return m_data.size() - m_at; }
    qint64 served() const { return m_at; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin(qMin(maxSize, m_step), qint64(m_data.size()) - m_at);
        memcpy(data, m_data.constData() + m_at, size_t(n));
        m_at += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_step;
    qint64 m_at = 0;
};

// An endless pipe of one byte, counting what was taken from it.
class EndlessDevice : public QIODevice
{
public:
    EndlessDevice() { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }
    qint64 served() const { return m_served; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        memset(data, 'x', size_t(maxSize));
        m_served += maxSize;
        return maxSize;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 m_served = 0;
};

} // namespace

class TestStreamAppend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void quoterMatchesWholeQuoting_data();
    void quoterMatchesWholeQuoting();
    void sameFileAsWholeAppend_data();
    void sameFileAsWholeAppend();
    void largeMessageSpooled();
    void limitRefuses_data();
    void limitRefuses();
    void errors();
};

void TestStreamAppend::quoterMatchesWholeQuoting_data()
{
    QTest::addColumn<QByteArray>("content");
    for (const auto &[name, content] : contents)
        QTest::newRow(name) << content;
    QTest::newRow("long-line-then-from") << QByteArray(100000, 'a') + "\nFrom x\n>From y";
    QTest::newRow("long-from-line") << "From " + QByteArray(100000, 'a') + "\nFrom x\n";
}

// Cut at every place into two pieces, and into pieces of one byte: the
// quoting of the pieces is that of the whole.
void TestStreamAppend::quoterMatchesWholeQuoting()
{
    QFETCH(QByteArray, content);
    const QByteArray expected = quoteFromLines(content);
    const qsizetype step = content.size() > 1000 ? 997 : 1;
    for (qsizetype cut = 0; cut <= content.size(); cut += step) {
        StreamQuoter quoter;
        QByteArray out;
        quoter.feed(QByteArrayView(content).first(cut), out);
        quoter.feed(QByteArrayView(content).sliced(cut), out);
        quoter.finish(out);
        QVERIFY2(out == expected, qPrintable(u"cut at "_s + QString::number(cut)));
    }
    StreamQuoter quoter;
    QByteArray out;
    for (qsizetype i = 0; i < content.size(); ++i)
        quoter.feed(QByteArrayView(content).sliced(i, 1), out);
    quoter.finish(out);
    QVERIFY2(out == expected, "byte by byte");
}

void TestStreamAppend::sameFileAsWholeAppend_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("step");
    for (const auto &[name, content] : contents) {
        QTest::newRow((QByteArray(name) + "-one-byte-reads").constData()) << content << qint64(1);
        QTest::newRow((QByteArray(name) + "-large-reads").constData())
            << content << qint64(1 << 20);
    }
}

// Two mailboxes, one given the message whole, the other through a pipe:
// the same entries, the same bytes read back before and after the save,
// the same file.
void TestStreamAppend::sameFileAsWholeAppend()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, step);
    MailboxDir whole;
    MailboxDir streamed;
    const QByteArray existing = separator1 + "abc\n";
    QVERIFY(whole.write(existing));
    QVERIFY(streamed.write(existing));
    const QByteArray sender = "envelope@example.org";
    const QDateTime date = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), QTimeZone::utc());

    MBox a;
    QVERIFY(a.load(whole.path()));
    const MBoxEntry first = a.appendMessage(makeMessage(Parvex::CRLFtoLF(content)));
    const MBoxEntry second = a.appendMessage(makeMessage(Parvex::CRLFtoLF(content)), sender, date);
    MBox b;
    QVERIFY(b.load(streamed.path()));
    TrickleDevice pipe1(content, step);
    TrickleDevice pipe2(content, step);
    const MBoxEntry streamedFirst = b.appendMessage(&pipe1);
    const MBoxEntry streamedSecond = b.appendMessage(&pipe2, sender, date);
    QVERIFY2(streamedFirst.isValid() && streamedSecond.isValid(), qPrintable(b.errorString()));
    QCOMPARE(b.error(), MBox::NoError);
    QCOMPARE(summary({streamedFirst, streamedSecond}), summary({first, second}));
    QCOMPARE(b.readRawMessage(streamedSecond), a.readRawMessage(second));
    QVERIFY(a.save());
    QVERIFY(b.save());
    // The first separator lines carry the time of each append, which may
    // fall in two different seconds.
    const auto withoutAppendTime = [](QByteArray file) {
        static const QByteArray line = "\nFrom unknown-sender@morvane.invalid ";
        for (qsizetype at = file.indexOf(line); at >= 0; at = file.indexOf(line, at + 1)) {
            const qsizetype end = file.indexOf('\n', at + line.size());
            file.replace(at + line.size(), end - at - line.size(), "DATE");
        }
        return file;
    };
    QCOMPARE(withoutAppendTime(readFile(streamed.path())),
             withoutAppendTime(readFile(whole.path())));
}

// A message far beyond what stays in memory waits in the spool: it reads
// back before the save, and the save and a copy write it whole.
void TestStreamAppend::largeMessageSpooled()
{
    MailboxDir dir;
    QVERIFY(dir.write(separator1 + "abc\n"));
    QByteArray content = "Subject: large\n\n";
    while (content.size() < 12 * 1024 * 1024)
        content += "From the line " + QByteArray::number(content.size()) + " on\n";
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    const MBoxEntry small = mbox.appendMessage(makeMessage("Subject: small\n\nx\n"));
    QBuffer buffer(&content);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    const MBoxEntry large = mbox.appendMessage(&buffer);
    QVERIFY2(large.isValid(), qPrintable(mbox.errorString()));
    const MBoxEntry after = mbox.appendMessage(makeMessage("Subject: after\n\ny\n"));
    QCOMPARE(mbox.readRawMessage(large), content);
    QCOMPARE(mbox.readRawMessage(after), QByteArray("Subject: after\n\ny\n"));
    // Nothing of the spool shows in the directory.
    QCOMPARE(QDir(dir.dirPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{u"inbox"_s});

    const QString copy = dir.filePath(u"copy"_s);
    QVERIFY(mbox.save(copy));
    QVERIFY(mbox.save());
    QCOMPARE(readFile(copy), readFile(dir.path()));
    MBox reloaded;
    QVERIFY(reloaded.load(dir.path()));
    const QList<MBoxEntry> entries = reloaded.entries();
    QCOMPARE(entries.size(), 4);
    // Loading leaves out the last LF of each message, which ends with one.
    QCOMPARE(entries.at(1).messageOffset(), small.messageOffset());
    QCOMPARE(entries.at(2).messageOffset(), large.messageOffset());
    QCOMPARE(entries.at(2).messageSize(), large.messageSize() - 1);
    QCOMPARE(entries.at(3).messageOffset(), after.messageOffset());
    QCOMPARE(reloaded.readRawMessage(entries.at(2)), content);
}

void TestStreamAppend::limitRefuses_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("file-exactly-at-limit") << false << qint64(message().size()) << true;
    QTest::newRow("file-one-over-limit") << false << qint64(message().size() - 1) << false;
    QTest::newRow("pipe-exactly-at-limit") << true << qint64(message().size()) << true;
    QTest::newRow("pipe-one-over-limit") << true << qint64(message().size() - 1) << false;
}

// A device that knows its size is refused before a byte is read; a pipe as
// soon as it passes the limit; either way nothing is pending afterwards.
void TestStreamAppend::limitRefuses()
{
    QFETCH(bool, sequential);
    QFETCH(qint64, limit);
    QFETCH(bool, accepted);
    MailboxDir dir;
    QVERIFY(dir.write(separator1 + "abc\n"));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    QByteArray data = message();
    QBuffer buffer(&data);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    TrickleDevice pipe(data, 7);
    QIODevice *device = sequential ? static_cast<QIODevice *>(&pipe) : &buffer;
    const MBoxEntry entry = mbox.appendMessage(device, {}, {}, limit);
    QCOMPARE(entry.isValid(), accepted);
    QCOMPARE(mbox.hasPendingMessages(), accepted);
    if (!accepted) {
        QCOMPARE(mbox.error(), MBox::TooLargeError);
        if (!sequential)
            QCOMPARE(buffer.pos(), qint64(0));
    }
}

void TestStreamAppend::errors()
{
    MailboxDir dir;
    QVERIFY(dir.write(separator1 + "abc\n"));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    QVERIFY(!mbox.appendMessage(static_cast<QIODevice *>(nullptr)).isValid());
    QCOMPARE(mbox.error(), MBox::UsageError);
    QBuffer closed;
    QVERIFY(!mbox.appendMessage(&closed).isValid());
    QCOMPARE(mbox.error(), MBox::UsageError);
    TrickleDevice empty(QByteArray(), 1);
    QVERIFY(!mbox.appendMessage(&empty).isValid());
    QCOMPARE(mbox.error(), MBox::UsageError);
    QVERIFY(!mbox.hasPendingMessages());

    // An endless pipe stops at the limit, and an earlier message stays.
    QVERIFY(mbox.appendMessage(makeMessage("Subject: kept\n\nx\n")).isValid());
    EndlessDevice endless;
    QVERIFY(!mbox.appendMessage(&endless, {}, {}, 1 << 20).isValid());
    QCOMPARE(mbox.error(), MBox::TooLargeError);
    QVERIFY2(endless.served() < 2 << 20, "read far beyond the limit");
    QVERIFY(mbox.save());
    MBox reloaded;
    QVERIFY(reloaded.load(dir.path()));
    QCOMPARE(reloaded.entries().size(), 2);
    QCOMPARE(reloaded.readRawMessage(reloaded.entries().at(1)), QByteArray("Subject: kept\n\nx\n"));
}

QTEST_GUILESS_MAIN(TestStreamAppend)
#include "tst_streamappend.moc"
