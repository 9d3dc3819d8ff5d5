// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A save in place is all or nothing. Through the file seam, each call of a
// save of 1, 2 and 50 messages in turn is the last one (a kill, a power cut
// that drops or garbles what was not synced), then another program may
// deliver behind whatever was left, then the mailbox is loaded: it holds
// all of the saved messages or none of them, byte for byte, and the mail
// delivered since is kept whole. A read-only load lists the same messages
// before anything is repaired.

#include "appendintent.h"
#include "crc32c.h"
#include "faultio.h"
#include "testhooks.h"
#include "testutil.h"

#include <morvane/mbox.h>

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

using namespace Qt::StringLiterals;
using namespace TestUtil;
using Morvane::MBox;
using Morvane::MBoxEntry;

namespace {

const QByteArray baseMailbox =
    separator1 + "Subject: one\n\nfirst body\n\n" + separator2 + "Subject: two\n\nsecond body\n";

// What Python's mailbox writes for a new message: its separator line
// straight at the end of the file, glued onto a last line without LF.
const QByteArray delivered = separator3 + "Subject: delivered since\n\nforeign body\n";

QList<QByteArray> newMessages(int count, int largeEvery)
{
    QList<QByteArray> messages;
    for (int i = 0; i < count; ++i) {
        QByteArray body = "line of message " + QByteArray::number(i) + "\nFrom the middle\n";
        if (largeEvery && i % largeEvery == 0) {
            while (body.size() < 9000)
                body += "filler " + QByteArray::number(body.size()) + " of a long message\n";
        }
        messages.append(
            "From: sender" + QByteArray::number(i) +
            "@example.org\nDate: Sat, 13 Apr 2024 10:00:" + QByteArray::number(10 + i % 50) +
            " +0000\nSubject: new " + QByteArray::number(i) + "\n\n" + body);
    }
    return messages;
}

// The raw messages a mailbox lists.
QList<QByteArray> listed(const QString &path, bool readOnly)
{
    MBox mbox;
    mbox.setReadOnly(readOnly);
    if (!mbox.load(path))
        return {"(load failed)"};
    QList<QByteArray> messages;
    for (const MBoxEntry &entry : mbox.entries())
        messages.append(mbox.readRawMessage(entry));
    return messages;
}

QByteArray saveWithoutFaults(const QString &path, const QList<QByteArray> &messages)
{
    MBox mbox;
    if (!writeFile(path, baseMailbox) || !mbox.load(path))
        return {};
    for (const QByteArray &message : messages)
        mbox.appendMessage(makeMessage(message));
    if (!mbox.save())
        return {};
    const QByteArray bytes = readFile(path);
    QFile::remove(path);
    QFile::remove(Morvane::AppendIntent::pathBeside(path));
    return bytes;
}

// The number of the call, counted from the start of save(), that appends
// the new data in a save of `messages` without faults.
int appendCallOf(const QList<QByteArray> &messages)
{
    MailboxDir probe;
    if (!probe.write(baseMailbox))
        return 0;
    FaultIo counter;
    MBox mbox;
    Morvane::setFileIo(mbox, &counter);
    if (!mbox.load(probe.path()))
        return 0;
    for (const QByteArray &message : messages)
        mbox.appendMessage(makeMessage(message));
    const int before = counter.calls();
    if (!mbox.save())
        return 0;
    for (int i = before; i < counter.history().size(); ++i) {
        if (counter.history().at(i).kind == FaultIo::Call::Append)
            return i - before + 1;
    }
    return 0;
}

} // namespace

class TestAppendCrash : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void crashAtEveryCall_data();
    void crashAtEveryCall();
    void tornAtEveryLength_data();
    void tornAtEveryLength();
    void failedCutBack();
    void syncCount_data();
    void syncCount();
    void fileThatNoLongerFits();
    void checksumKnownValues();
    void runningSaveLeftAlone();
    void intentInStateDirectory_data();
    void intentInStateDirectory();
};

void TestAppendCrash::crashAtEveryCall_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("largeEvery");
    QTest::addColumn<int>("powerLoss");
    QTest::addColumn<bool>("sync");
    QTest::addColumn<bool>("delivery");

    using P = FaultIo::PowerLoss;
    const struct
    {
        const char *name;
        int count;
        int largeEvery;
    } saves[] = {{"1", 1, 0}, {"2", 2, 1}, {"50", 50, 7}, {"spooled", 1, 0}};
    for (const auto &save : saves) {
        for (const bool delivery : {false, true}) {
            const char *then = delivery ? "-then-delivery" : "";
            QTest::addRow("%s-kill%s", save.name, then)
                << save.count << save.largeEvery << int(P::KeepUnsynced) << true << delivery;
            QTest::addRow("%s-kill-no-sync%s", save.name, then)
                << save.count << save.largeEvery << int(P::KeepUnsynced) << false << delivery;
            QTest::addRow("%s-power-cut%s", save.name, then)
                << save.count << save.largeEvery << int(P::DropUnsynced) << true << delivery;
            QTest::addRow("%s-power-cut-garbled%s", save.name, then)
                << save.count << save.largeEvery << int(P::GarbleUnsynced) << true << delivery;
        }
    }
}

void TestAppendCrash::crashAtEveryCall()
{
    QFETCH(int, count);
    QFETCH(int, largeEvery);
    QFETCH(int, powerLoss);
    QFETCH(bool, sync);
    QFETCH(bool, delivery);

    QList<QByteArray> messages = newMessages(count, largeEvery);
    if (QByteArray(QTest::currentDataTag()).startsWith("spooled"))
        messages.first() += QByteArray(5 * 1024 * 1024, 'z') + '\n';
    MailboxDir scratch;
    const QByteArray after = saveWithoutFaults(scratch.path(), messages);
    QVERIFY(!after.isEmpty());
    // The save puts one LF in front of its first message here.
    const QByteArray lead = "\n";
    QList<QByteArray> outcomes{baseMailbox, after};
    if (delivery)
        outcomes = {baseMailbox + delivered, baseMailbox + lead + delivered, after + delivered};

    bool faultHit = true;
    int torn = 0;
    for (int call = 1; faultHit; ++call) {
        MailboxDir dir;
        QVERIFY(dir.write(baseMailbox));
        FaultIo io;
        {
            MBox mbox;
            Morvane::setFileIo(mbox, &io);
            mbox.setSyncEnabled(sync);
            QVERIFY(mbox.load(dir.path()));
            for (const QByteArray &message : std::as_const(messages))
                QVERIFY(mbox.appendMessage(makeMessage(message)).isValid());
            io.setFault(call, FaultIo::Fault::Crash);
            const int before = io.calls();
            (void)mbox.save();
            faultHit = io.calls() - before >= call;
        }
        io.powerLoss(FaultIo::PowerLoss(powerLoss), quint32(call));
        const QString where = u" (crash at call %1)"_s.arg(call);
        const QByteArray left = readFile(dir.path());
        if (left != baseMailbox && left != after)
            ++torn;
        if (delivery) {
            QFile file(dir.path());
            QVERIFY(file.open(QIODevice::Append));
            QVERIFY(file.write(delivered) == delivered.size());
        }

        // Readers see all or none, before any repair.
        const QList<QByteArray> seen = listed(dir.path(), true);
        QVERIFY2(readFile(dir.path()) == left + (delivery ? delivered : QByteArray()),
                 qPrintable(u"a read-only load wrote"_s + where));
        const QList<QByteArray> recovered = listed(dir.path(), false);
        const QByteArray now = readFile(dir.path());
        QVERIFY2(
            outcomes.contains(now),
            qPrintable(u"the mailbox holds "_s + QString::fromLatin1(printable(now, 600)) + where));
        QVERIFY2(seen == recovered,
                 qPrintable(u"a read-only load listed "_s + QString::number(seen.size()) +
                            u" messages, the repaired mailbox "_s +
                            QString::number(recovered.size()) + where));
        // A second load changes nothing.
        QCOMPARE(listed(dir.path(), false), recovered);
        QCOMPARE(readFile(dir.path()), now);
    }
    qDebug() << "calls" << QTest::currentDataTag() << "torn before recovery:" << torn;
}

void TestAppendCrash::tornAtEveryLength_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("delivery");
    QTest::newRow("2-every-byte") << 2 << 1 << false;
    QTest::newRow("2-every-byte-then-delivery") << 2 << 1 << true;
    QTest::newRow("50-every-97th-byte") << 50 << 97 << false;
    QTest::newRow("50-every-97th-byte-then-delivery") << 50 << 97 << true;
}

// The intent of a save killed in its write, with the data cut at every
// length behind the old end (and mail glued on behind it): the next load
// keeps all or nothing of the save, and the mail delivered since whole.
void TestAppendCrash::tornAtEveryLength()
{
    QFETCH(int, count);
    QFETCH(int, step);
    QFETCH(bool, delivery);
    const QList<QByteArray> messages = newMessages(count, count > 2 ? 7 : 0);
    MailboxDir dir;
    QVERIFY(dir.write(baseMailbox));
    const QString intentPath = Morvane::AppendIntent::pathBeside(dir.path());
    QByteArray after;
    {
        MailboxDir scratch;
        after = saveWithoutFaults(scratch.path(), messages);
    }
    {
        FaultIo io;
        MBox mbox;
        Morvane::setFileIo(mbox, &io);
        QVERIFY(mbox.load(dir.path()));
        for (const QByteArray &message : messages)
            QVERIFY(mbox.appendMessage(makeMessage(message)).isValid());
        io.setFault(appendCallOf(messages), FaultIo::Fault::Crash);
        QVERIFY(!mbox.save());
    }
    const QByteArray intent = readFile(intentPath);
    QVERIFY(!intent.isEmpty());
    const QByteArray tail = delivery ? delivered : QByteArray();
    const QList<QByteArray> outcomes{baseMailbox + tail, baseMailbox + "\n" + tail, after + tail};
    for (qsizetype cut = baseMailbox.size(); cut <= after.size(); cut += step) {
        const QString where = u" (data cut at %1 of %2)"_s.arg(cut).arg(after.size());
        QVERIFY(writeFile(dir.path(), after.first(cut) + tail));
        QVERIFY(writeFile(intentPath, intent));
        const QList<QByteArray> seen = listed(dir.path(), true);
        const QList<QByteArray> recovered = listed(dir.path(), false);
        const QByteArray now = readFile(dir.path());
        QVERIFY2(
            outcomes.contains(now),
            qPrintable(u"the mailbox holds "_s + QString::fromLatin1(printable(now, 400)) + where));
        QVERIFY2(seen == recovered, qPrintable(u"a read-only load listed otherwise"_s + where));
        if (delivery)
            QVERIFY2(recovered.last() == delivered.sliced(separator3.size()).chopped(1),
                     qPrintable(u"the delivered message reads "_s +
                                QString::fromLatin1(printable(recovered.last(), 200)) + where));
    }
}

// A write that fails part way, and a cut-back that fails too: the save
// says so, the intent stays, and the next load removes the part written.
void TestAppendCrash::failedCutBack()
{
    const QList<QByteArray> messages = newMessages(2, 1);
    MailboxDir dir;
    QVERIFY(dir.write(baseMailbox));
    FaultIo io;
    {
        MBox mbox;
        Morvane::setFileIo(mbox, &io);
        QVERIFY(mbox.load(dir.path()));
        for (const QByteArray &message : messages)
            QVERIFY(mbox.appendMessage(makeMessage(message)).isValid());
        // The append of the save, cut short.
        const int appendCall = appendCallOf(messages);
        QVERIFY(appendCall > 0);
        io.setFault(appendCall, FaultIo::Fault::ShortWrite);
        io.failTruncations(EIO);
        QVERIFY2(!mbox.save(), "a save that wrote half reported success");
        QVERIFY2(mbox.errorString().contains(u"next load"_s), qPrintable(mbox.errorString()));
        QVERIFY(mbox.hasPendingMessages());
        QVERIFY2(readFile(dir.path()).size() > baseMailbox.size(), "the short write wrote nothing");
    }
    QCOMPARE(listed(dir.path(), true).size(), 2);
    QCOMPARE(listed(dir.path(), false).size(), 2);
    QCOMPARE(readFile(dir.path()), baseMailbox);
}

void TestAppendCrash::syncCount_data()
{
    QTest::addColumn<bool>("sync");
    QTest::addColumn<bool>("intent");
    QTest::addColumn<int>("expected");
    QTest::newRow("syncs-with-intent") << true << true << 2;
    QTest::newRow("syncs-without-intent") << true << false << 1;
    QTest::newRow("no-syncs-with-intent") << false << true << 0;
}

// With syncs on, the intent costs one data sync per save and no directory
// sync once its file exists; with syncs off, none.
void TestAppendCrash::syncCount()
{
    QFETCH(bool, sync);
    QFETCH(bool, intent);
    QFETCH(int, expected);
    MailboxDir dir;
    QVERIFY(dir.write(baseMailbox));
    FaultIo io;
    MBox mbox;
    Morvane::setFileIo(mbox, &io);
    Morvane::setAppendIntentEnabled(mbox, intent);
    mbox.setSyncEnabled(sync);
    QVERIFY(mbox.load(dir.path()));
    for (int round = 0; round < 3; ++round) {
        for (const QByteArray &message : newMessages(round == 2 ? 1000 : 3, 0))
            QVERIFY(mbox.appendMessage(makeMessage(message)).isValid());
        const int before = io.calls();
        QVERIFY(mbox.save());
        int syncs = 0;
        for (int i = before; i < io.history().size(); ++i) {
            const auto kind = io.history().at(i).kind;
            syncs += kind == FaultIo::Call::Sync || kind == FaultIo::Call::SyncDirectory;
        }
        // The first save with an intent makes its file, once.
        if (round == 0 && sync && intent)
            QVERIFY2(syncs == expected + 1, qPrintable(QString::number(syncs)));
        else
            QVERIFY2(syncs == expected, qPrintable(u"round %1: %2 syncs"_s.arg(round).arg(syncs)));
    }
}

// An intent whose file was rewritten since (the bytes in front of the
// save changed) is left alone with the file, and reported; reads go on.
void TestAppendCrash::fileThatNoLongerFits()
{
    const QList<QByteArray> messages = newMessages(2, 0);
    MailboxDir dir;
    QVERIFY(dir.write(baseMailbox));
    FaultIo io;
    {
        MBox mbox;
        Morvane::setFileIo(mbox, &io);
        QVERIFY(mbox.load(dir.path()));
        for (const QByteArray &message : messages)
            QVERIFY(mbox.appendMessage(makeMessage(message)).isValid());
        // Killed at the append: the intent is durable, the data half there.
        const int call = appendCallOf(messages);
        QVERIFY(call > 0);
        io.setFault(call, FaultIo::Fault::Crash);
        QVERIFY(!mbox.save());
    }
    QByteArray torn = readFile(dir.path());
    QVERIFY(torn.size() > baseMailbox.size());
    // Another program rewrites a byte in front of where the save began.
    torn[5] = 'X';
    QVERIFY(writeFile(dir.path(), torn));
    LogCapture log;
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    QCOMPARE(readFile(dir.path()), torn);
    QVERIFY2(log.joined().contains(u"does not fit"_s), qPrintable(log.joined()));
    const QString intentPath = Morvane::AppendIntent::pathBeside(dir.path());
    const QByteArray intent = readFile(intentPath);
    QVERIFY(!intent.isEmpty());

    // Deliveries go on; their intents go elsewhere, and that one stays.
    QTemporaryDir state;
    const QByteArray oldState = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    QVERIFY(mbox.appendMessage(makeMessage(messages.first())).isValid());
    const bool saved = mbox.save();
    qputenv("XDG_STATE_HOME", oldState);
    QVERIFY2(saved, qPrintable(mbox.errorString()));
    QCOMPARE(readFile(intentPath), intent);
    QVERIFY(readFile(dir.path()).startsWith(torn));
    QCOMPARE(QDir(state.path() + u"/morvane/append-intents"_s).entryList(QDir::Files).size(), 1);
}

// The intent's checksums are CRC-32C, whichever way the processor computes
// them, also chained over pieces that end anywhere in a word.
void TestAppendCrash::checksumKnownValues()
{
    QCOMPARE(Morvane::crc32c("123456789", 9), 0xE3069283u);
    QCOMPARE(Morvane::crc32c("", 0), 0u);
    const QByteArray zeros(32, '\0');
    QCOMPARE(Morvane::crc32c(zeros.constData(), zeros.size()), 0x8A9136AAu);
    QByteArray data;
    for (int i = 0; i < 1000; ++i)
        data += char(i * 7 + 3);
    const quint32 whole = Morvane::crc32c(data.constData(), data.size());
    for (qsizetype cut = 0; cut <= data.size(); cut += 37) {
        const quint32 first = Morvane::crc32c(data.constData(), cut);
        QCOMPARE(Morvane::crc32c(data.constData() + cut, data.size() - cut, first), whole);
    }
}

// An intent that another process holds locked belongs to a save that is
// running (possible only where no mailbox lock keeps them apart): a load
// finds its bytes half written and must not take them for torn.
void TestAppendCrash::runningSaveLeftAlone()
{
    const QList<QByteArray> messages = newMessages(2, 1);
    MailboxDir dir;
    QVERIFY(dir.write(baseMailbox));
    {
        FaultIo io;
        MBox mbox;
        Morvane::setFileIo(mbox, &io);
        QVERIFY(mbox.load(dir.path()));
        for (const QByteArray &message : messages)
            QVERIFY(mbox.appendMessage(makeMessage(message)).isValid());
        io.setFault(appendCallOf(messages), FaultIo::Fault::Crash);
        QVERIFY(!mbox.save());
    }
    const QByteArray half = readFile(dir.path());
    QVERIFY(half.size() > baseMailbox.size());
    Morvane::FileIo *system = Morvane::FileIo::system();
    const int held =
        system->open(Morvane::AppendIntent::pathBeside(dir.path()), Morvane::FileIo::ReadWrite);
    QVERIFY(held >= 0);
    QVERIFY(system->tryLock(held, Morvane::FileIo::ExclusiveLock));
    {
        MBox mbox;
        QVERIFY(mbox.load(dir.path()));
        QCOMPARE(readFile(dir.path()), half);
    }
    QVERIFY(system->close(held));
    // Once the save is gone, the next load settles what it left.
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    QCOMPARE(readFile(dir.path()), baseMailbox);
}

void TestAppendCrash::intentInStateDirectory_data()
{
    QTest::addColumn<bool>("stateWritable");
    QTest::newRow("state-directory") << true;
    QTest::newRow("nowhere") << false;
}

// A mailbox directory we may not write: the intent goes to the state
// directory, and a save killed in its write is settled from there. With
// no place at all, deliveries go on without an intent, and say so.
void TestAppendCrash::intentInStateDirectory()
{
    QFETCH(bool, stateWritable);
    const QList<QByteArray> messages = newMessages(2, 1);
    MailboxDir dir;
    QVERIFY(dir.write(baseMailbox));
    QTemporaryDir state;
    const QByteArray oldState = qgetenv("XDG_STATE_HOME");
    // Nowhere: the state directory under the mailbox's, which refuses too.
    qputenv("XDG_STATE_HOME",
            QFile::encodeName(stateWritable ? state.path() : dir.filePath(u"state"_s)));
    const auto restore = qScopeGuard([&] { qputenv("XDG_STATE_HOME", oldState); });
    FaultIo io;
    io.refuseCreationUnder(dir.dirPath(), EACCES);
    LogCapture log;
    {
        MBox mbox;
        Morvane::setFileIo(mbox, &io);
        QVERIFY(mbox.load(dir.path()));
        for (const QByteArray &message : messages)
            QVERIFY(mbox.appendMessage(makeMessage(message)).isValid());
        if (stateWritable) {
            QVERIFY(mbox.save());
            QVERIFY(!QFileInfo::exists(Morvane::AppendIntent::pathBeside(dir.path())));
            QCOMPARE(
                QDir(state.path() + u"/morvane/append-intents"_s).entryList(QDir::Files).size(), 1);
        } else {
            QVERIFY2(mbox.save(), qPrintable(mbox.errorString()));
            QVERIFY2(log.joined().contains(u"No place for the append intent"_s),
                     qPrintable(log.joined()));
            return;
        }
    }
    // A second save, killed in its write, is settled from the state
    // directory by the next load.
    const QByteArray saved = readFile(dir.path());
    {
        FaultIo killer;
        killer.refuseCreationUnder(dir.dirPath(), EACCES);
        MBox mbox;
        Morvane::setFileIo(mbox, &killer);
        QVERIFY(mbox.load(dir.path()));
        for (const QByteArray &message : messages)
            QVERIFY(mbox.appendMessage(makeMessage(message)).isValid());
        for (int k = 1;; ++k) {
            QVERIFY(k < 40);
            FaultIo counter;
            MailboxDir probe;
            counter.refuseCreationUnder(probe.dirPath(), EACCES);
            QVERIFY(probe.write(baseMailbox));
            MBox other;
            Morvane::setFileIo(other, &counter);
            QVERIFY(other.load(probe.path()));
            // A second save, as above: its intent file exists already.
            for (int round = 0; round < 2; ++round) {
                if (round == 1)
                    QVERIFY(other.save());
                for (const QByteArray &message : messages)
                    QVERIFY(other.appendMessage(makeMessage(message)).isValid());
            }
            const int before = counter.calls();
            QVERIFY(other.save());
            if (counter.history().at(before + k - 1).kind == FaultIo::Call::Append) {
                killer.setFault(k, FaultIo::Fault::Crash);
                break;
            }
        }
        QVERIFY(!mbox.save());
    }
    QVERIFY(readFile(dir.path()).size() > saved.size());
    QCOMPARE(listed(dir.path(), true).size(), 4);
    MBox reload;
    QVERIFY(reload.load(dir.path()));
    QCOMPARE(readFile(dir.path()), saved);
}

QTEST_GUILESS_MAIN(TestAppendCrash)
#include "tst_appendcrash.moc"
