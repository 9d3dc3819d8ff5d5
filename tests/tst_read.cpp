// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Reading messages back: the bytes between separator lines with the quoting
// undone, the header block alone, the parsed message, and what a read does
// with the lock.

#include <morvane/mbox.h>

#include "testutil.h"

#include <QTest>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

class TestRead : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void rawMessage_data();
    void rawMessage();
    void invalidFileEntry_data();
    void invalidFileEntry();
    void invalidAppendedEntry_data();
    void invalidAppendedEntry();
    void pendingAndFileReadAlike_data();
    void pendingAndFileReadAlike();
    void headers_data();
    void headers();
    void lockAfterRead_data();
    void lockAfterRead();
    void unlockTimerReleases();
    void handWrittenMailbox();
};

void TestRead::initTestCase()
{
    enableDebugLog();
}

void TestRead::rawMessage_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<quint64>("offset");
    QTest::addColumn<QByteArray>("expected");

    const quint64 second = quint64(separator1.size()) + 5;
    QTest::newRow("empty-line-behind-dropped") << separator1 + "abc\n\n"
                                               << quint64(0) << QByteArray("abc\n");
    QTest::newRow("last-without-empty-line") << separator1 + "abc\n"
                                             << quint64(0) << QByteArray("abc");
    QTest::newRow("stops-at-next-separator") << separator1 + "abc\n\n" + separator2 + "de\n\n"
                                             << quint64(0) << QByteArray("abc\n");
    QTest::newRow("second-message") << separator1 + "abc\n\n" + separator2 + "de\n\n"
                                    << second << QByteArray("de\n");
    QTest::newRow("last-line-without-lf")
        << separator1 + "abc\n\n" + separator2 + "de" << second << QByteArray("de");
    QTest::newRow("quoted-line-unquoted") << separator1 + "x\n>From a 10:00\n\n"
                                          << quint64(0) << QByteArray("x\nFrom a 10:00\n");
    QTest::newRow("quoted-first-line-unquoted") << separator1 + ">From a 10:00\nx\n\n"
                                                << quint64(0) << QByteArray("From a 10:00\nx\n");
    QTest::newRow("deeper-quote-loses-one") << separator1 + "x\n>>>From a\n\n"
                                            << quint64(0) << QByteArray("x\n>>From a\n");
    QTest::newRow("quoted-last-line-without-lf")
        << separator1 + "x\n>From " << quint64(0) << QByteArray("x\nFrom ");
    QTest::newRow("not-quoting-kept") << separator1 + "x\n> From a\n>x\n>\nfrom\n\n"
                                      << quint64(0) << QByteArray("x\n> From a\n>x\n>\nfrom\n");
    QTest::newRow("non-separator-from-kept")
        << separator1 + "From alice\nFrom: b 10:20\n\n"
        << quint64(0) << QByteArray("From alice\nFrom: b 10:20\n");
    QTest::newRow("crlf-kept") << separator1 + "A: b\r\n\r\nbody\r\n\n"
                               << quint64(0) << QByteArray("A: b\r\n\r\nbody\r\n");
    QTest::newRow("only-the-last-lf-dropped")
        << separator1 + "abc\n\n\n\n" + separator2 << quint64(0) << QByteArray("abc\n\n\n");
    QTest::newRow("junk-in-front-as-stored") << "junk\n>From a 10:00\n\n" + separator1 + "abc\n\n"
                                             << quint64(0) << QByteArray("junk\n>From a 10:00\n\n");
    QTest::newRow("junk-up-to-next-separator")
        << "junk\n" + separator1 + "abc\n" + separator2 << quint64(0) << QByteArray("junk\n");
    QTest::newRow("cr-only-lines-as-stored")
        << QByteArray("From a 10:20\rSubject: x\r\rbody\r") << quint64(0)
        << QByteArray("From a 10:20\rSubject: x\r\rbody\r");
    // A separator line that is the whole file gets separator size 0 from
    // the load, and is a message without a body like any other.
    QTest::newRow("lone-separator-line-empty") << separator1 << quint64(0) << QByteArray();
    QTest::newRow("lone-separator-line-without-lf-empty")
        << separator1.chopped(1) << quint64(0) << QByteArray();
    QTest::newRow("lone-separator-line-crlf-empty") << separator1.chopped(1) + "\r\n"
                                                    << quint64(0) << QByteArray();
}

void TestRead::rawMessage()
{
    QFETCH(QByteArray, file);
    QFETCH(quint64, offset);
    QFETCH(QByteArray, expected);

    MailboxDir dir;
    QVERIFY(dir.write(file));

    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    // Only the offset counts: a bare MBoxEntry(offset) reads like the index's entry.
    const QByteArray got = mbox.readRawMessage(MBoxEntry(offset));
    QVERIFY2(got == expected,
             qPrintable(u"read "_s + show(got) + u", expected "_s + show(expected)));
    // An empty message is read, not failed.
    QCOMPARE(mbox.error(), MBox::NoError);
    QVERIFY2(!mbox.locked(), "a read with no unlock timeout left the mailbox locked");
}

void TestRead::invalidFileEntry_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<quint64>("offset");

    QTest::newRow("into-body") << separator1 + "abc\n\n" << quint64(separator1.size() + 1);
    QTest::newRow("inside-separator") << separator1 + "abc\n\n" << quint64(1);
    QTest::newRow("empty-line-behind-message") << separator1 + "abc\n\n" + separator2 + "de\n"
                                               << quint64(separator1.size() + 4);
}

void TestRead::invalidFileEntry()
{
    QFETCH(QByteArray, file);
    QFETCH(quint64, offset);

    MailboxDir dir;
    QVERIFY(dir.write(file));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));

    LogCapture log;
    const QByteArray got = mbox.readRawMessage(MBoxEntry(offset));
    QVERIFY2(got.isEmpty(), qPrintable(u"read "_s + show(got) + u" at no separator line"_s));
    QVERIFY2(!mbox.readMessage(MBoxEntry(offset)), "readMessage() made a message of nothing");
    const QString expected = u"[MBox::readEntry] Invalid entry at: "_s + QString::number(offset);
    QVERIFY2(log.lines() == QStringList({expected, expected}),
             qPrintable(u"debug messages: "_s + log.joined()));
    QVERIFY(!mbox.locked());
}

void TestRead::invalidAppendedEntry_data()
{
    QTest::addColumn<QByteArray>("file");

    QTest::newRow("pending-after-empty-file") << QByteArray();
    QTest::newRow("pending-after-file") << separator1 + "abc\n";
}

void TestRead::invalidAppendedEntry()
{
    QFETCH(QByteArray, file);

    MailboxDir dir;
    QVERIFY(dir.write(file));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    const MBoxEntry entry = mbox.appendMessage(makeMessage("Subject: s\n\nbody\n"));
    QVERIFY(entry.isValid());

    const quint64 fileSize = quint64(file.size());
    // What the pending data holds: an LF behind a non-empty file, the separator
    // line, the content and the empty line behind it.
    const quint64 pendingSize =
        entry.messageOffset() - fileSize + entry.separatorSize() + entry.messageSize() + 1;
    const struct
    {
        quint64 relative;
        bool reported;
    } probes[] = {{entry.messageOffset() - fileSize + 1, true},
                  {pendingSize, true},
                  {pendingSize + 1, false},
                  {pendingSize + 1000, false}};
    for (const auto &probe : probes) {
        LogCapture log;
        const QByteArray got = mbox.readRawMessage(MBoxEntry(fileSize + probe.relative));
        QVERIFY2(got.isEmpty(),
                 qPrintable(u"read at pending offset "_s + QString::number(probe.relative)));
        const QStringList expected =
            probe.reported ? QStringList{u"[MBox::readEntry] Invalid appended entry at: "_s +
                                         QString::number(probe.relative)}
                           : QStringList{};
        QVERIFY2(log.lines() == expected,
                 qPrintable(u"at pending offset "_s + QString::number(probe.relative) +
                            u" the debug messages were: "_s + log.joined()));
        QVERIFY(!mbox.locked());
    }
}

void TestRead::pendingAndFileReadAlike_data()
{
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<QByteArray>("content");

    const QByteArray headers = "From: Alice <alice@example.org>\n"
                               "Date: Thu, 01 Feb 2024 11:20:30 +0100\n"
                               "Subject: hello\n";
    QTest::newRow("into-empty-file") << QByteArray() << headers + "\nbody\n";
    QTest::newRow("behind-a-message") << separator1 + "abc\n" << headers + "\nbody\n";
    QTest::newRow("without-final-lf") << separator1 + "abc\n\n" << headers + "\nbody";
    QTest::newRow("with-from-lines")
        << QByteArray() << headers + "\nFrom x 10:00\n>From y\n>\nFrom z 11:11\n";
}

void TestRead::pendingAndFileReadAlike()
{
    QFETCH(QByteArray, existing);
    QFETCH(QByteArray, content);

    MailboxDir dir;
    QVERIFY(dir.write(existing));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    const MBoxEntry entry = mbox.appendMessage(makeMessage(content));
    QVERIFY(entry.isValid());

    const QByteArray pendingRaw = mbox.readRawMessage(entry);
    const QByteArray pendingHeaders = mbox.readMessageHeaders(entry);
    const auto pendingMessage = mbox.readMessage(entry);
    const QByteArray expected = content.endsWith('\n') ? content : content + '\n';
    QVERIFY2(pendingRaw == expected, qPrintable(u"from pending data: "_s + show(pendingRaw)));
    QVERIFY(pendingMessage);

    QVERIFY(mbox.save());
    QVERIFY(mbox.load(dir.path()));
    const QList<MBoxEntry> entries = mbox.entries();
    QVERIFY2(entries.contains(entry), "the saved message is not at its entry's offset");
    const QByteArray fileRaw = mbox.readRawMessage(entry);
    QVERIFY2(fileRaw == pendingRaw, qPrintable(u"from the file: "_s + show(fileRaw)));
    QVERIFY2(mbox.readMessageHeaders(entry) == pendingHeaders,
             qPrintable(u"headers from the file: "_s + show(mbox.readMessageHeaders(entry)) +
                        u" from pending data: "_s + show(pendingHeaders)));
    const auto fileMessage = mbox.readMessage(entry);
    QVERIFY(fileMessage);
    QCOMPARE(fileMessage->encodedContent(), pendingMessage->encodedContent());
    QCOMPARE(fileMessage->subject(Parvex::DontCreate)->rawValue(), QByteArray("hello"));
}

void TestRead::headers_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<quint64>("offset");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("stops-at-empty-line") << separator1 + "Subject: a\n\nbody\n"
                                         << quint64(0) << separator1 + "Subject: a\n";
    QTest::newRow("stops-at-crlf-empty-line")
        << separator1 + "Subject: a\r\nTo: b\r\n\r\nbody\r\n\n"
        << quint64(0) << separator1 + "Subject: a\r\nTo: b\r\n";
    QTest::newRow("never-includes-next-separator")
        << separator1 + "Subject: a\n" + separator2 + "Subject: b\n\nbody\n"
        << quint64(0) << separator1 + "Subject: a\n";
    QTest::newRow("second-message")
        << separator1 + "Subject: a\n\n" + separator2 + "Subject: b\n\nbody\n"
        << quint64(separator1.size() + 12) << separator2 + "Subject: b\n";
    // A file of CR-only line ends reads as stored; its header block is the
    // front of that, up to the empty line.
    QTest::newRow("cr-only-lines") << QByteArray("From a 10:20\rSubject: x\rTo: y\r\rbody\r")
                                   << quint64(0) << QByteArray("From a 10:20\rSubject: x\rTo: y\r");
    QTest::newRow("cr-only-lines-without-empty-line")
        << QByteArray("From a 10:20\rSubject: x\rTo: y") << quint64(0)
        << QByteArray("From a 10:20\rSubject: x\r");
    QTest::newRow("body-with-from-line-not-reached")
        << separator1 + "Subject: a\n\nFrom x 10:00\n\n"
        << quint64(0) << separator1 + "Subject: a\n";
}

void TestRead::headers()
{
    QFETCH(QByteArray, file);
    QFETCH(quint64, offset);
    QFETCH(QByteArray, expected);

    MailboxDir dir;
    QVERIFY(dir.write(file));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    const QByteArray got = mbox.readMessageHeaders(MBoxEntry(offset));
    QVERIFY2(got == expected,
             qPrintable(u"headers "_s + show(got) + u", expected "_s + show(expected)));
    QVERIFY(!mbox.locked());
}

void TestRead::lockAfterRead_data()
{
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("read");
    QTest::addColumn<quint64>("offset");
    QTest::addColumn<bool>("lockedAfter");

    enum { Raw, Parsed, Headers };
    QTest::newRow("raw-timeout-0-unlocks") << 0 << int(Raw) << quint64(0) << false;
    QTest::newRow("raw-timeout-keeps-lock") << 60000 << int(Raw) << quint64(0) << true;
    QTest::newRow("parsed-timeout-keeps-lock") << 60000 << int(Parsed) << quint64(0) << true;
    QTest::newRow("raw-failure-unlocks-at-once") << 60000 << int(Raw) << quint64(3) << false;
    QTest::newRow("headers-unlock-at-once") << 60000 << int(Headers) << quint64(0) << false;
}

void TestRead::lockAfterRead()
{
    QFETCH(int, timeout);
    QFETCH(int, read);
    QFETCH(quint64, offset);
    QFETCH(bool, lockedAfter);

    MailboxDir dir;
    QVERIFY(dir.write(separator1 + "Subject: a\n\nabc\n\n"));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    mbox.setUnlockTimeout(timeout);

    const MBoxEntry entry(offset);
    const bool gotSomething = read == 0   ? !mbox.readRawMessage(entry).isEmpty()
                              : read == 1 ? bool(mbox.readMessage(entry))
                                          : !mbox.readMessageHeaders(entry).isEmpty();
    QCOMPARE(gotSomething, offset == 0);
    QVERIFY2(mbox.locked() == lockedAfter,
             lockedAfter ? "the read released the lock the unlock timer should keep"
                         : "the read left the mailbox locked");
    // A held lock is shared: a second read works under it and keeps it.
    if (lockedAfter) {
        QCOMPARE(mbox.readRawMessage(entry), QByteArray("Subject: a\n\nabc\n"));
        QVERIFY(mbox.locked());
    }
    QVERIFY(mbox.unlock());
}

void TestRead::unlockTimerReleases()
{
    MailboxDir dir;
    QVERIFY(dir.write(separator1 + "abc\n\n"));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    mbox.setUnlockTimeout(50);

    QCOMPARE(mbox.readRawMessage(MBoxEntry(0)), QByteArray("abc\n"));
    QVERIFY2(mbox.locked(), "the read did not keep the lock for the unlock timer");
    QTRY_VERIFY_WITH_TIMEOUT(!mbox.locked(), 30000);
}

void TestRead::handWrittenMailbox()
{
    // As another mail program writes them: CR LF in one message, a quoted
    // From line, a message without its empty line at the end.
    const QByteArray first = "From: Alice <alice@example.org>\n"
                             "To: bob@example.net\n"
                             "Subject: =?UTF-8?Q?caf=C3=A9?=\n"
                             "Date: Thu, 01 Feb 2024 11:20:30 +0100\n"
                             "\n"
                             "Hi Bob,\n"
                             ">From the start, this is fine.\n";
    const QByteArray second = "From: bob@example.net\r\n"
                              "Subject: re\r\n"
                              "\r\n"
                              "ok\r\n";
    const QByteArray third = "From: carol@example.com\nSubject: last\n\nbye\n";
    MailboxDir dir;
    QVERIFY(dir.write(separator1 + first + "\n" + separator2 + second + "\n" + separator1 + third));

    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    const QList<MBoxEntry> entries = mbox.entries();
    QCOMPARE(entries.size(), 3);

    QByteArray unquotedFirst = first;
    unquotedFirst.replace(">From the start", "From the start");
    QCOMPARE(mbox.readRawMessage(entries.at(0)), unquotedFirst);
    QCOMPARE(mbox.readRawMessage(entries.at(1)), second);
    QCOMPARE(mbox.readRawMessage(entries.at(2)), third.chopped(1));

    const struct
    {
        QByteArray address;
        QString subject;
    } expected[] = {{"alice@example.org", u"café"_s},
                    {"bob@example.net", u"re"_s},
                    {"carol@example.com", u"last"_s}};
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const auto message = mbox.readMessage(entries.at(i));
        QVERIFY2(message, qPrintable(u"message "_s + QString::number(i) + u" did not parse"_s));
        const auto *from = message->from(Parvex::DontCreate);
        QVERIFY2(from && from->addresses().value(0) == expected[i].address,
                 qPrintable(u"wrong sender in message "_s + QString::number(i)));
        const auto *subject = message->subject(Parvex::DontCreate);
        QVERIFY2(subject && subject->asUnicodeString() == expected[i].subject,
                 qPrintable(u"wrong subject in message "_s + QString::number(i)));
    }
    QCOMPARE(mbox.readMessageHeaders(entries.at(1)),
             separator2 + "From: bob@example.net\r\nSubject: re\r\n");
}

QTEST_GUILESS_MAIN(TestRead)
#include "tst_read.moc"
