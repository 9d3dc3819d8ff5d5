// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The rules by which load() treats the journal of an interrupted purge: a
// journal never completed is removed and the file is untouched; one that
// fits is finished, also behind mail appended since; one that does not fit
// the file any more is left alone with the file; a read-only mailbox is not
// indexed while it is pending; a purge that cannot write its journal does
// not touch the file.

#include "crc32c.h"
#include "faultio.h"
#include "purgefixture.h"
#include "purgejournal.h"
#include "purgeplan.h"
#include "testhooks.h"
#include "testutil.h"

#include <morvane/mbox.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

using Call = FaultIo::Call;

namespace {

// Where the first copies of the two commit slots lie, and the armed mark.
constexpr quint64 slotA = 24576;
constexpr quint64 slotB = 40960;
constexpr quint64 slotCopies[] = {24576, 32768, 40960, 49152};
constexpr quint64 armA = 16384;

// Where a purge is interrupted.
enum class Moment {
    // During the write of the journal's header: the journal is incomplete,
    // and has no name yet.
    HeaderWrite,
    // During the reservation of the journal's space: it is still empty.
    Reservation,
    // During the write of the armed mark: the journal has its name, but
    // the mailbox is untouched.
    Arming,
    // During the write of the second epoch's record: that slot is torn.
    SecondRecord,
    // After two epochs are recorded and durable.
    AfterSecondRecord,
    // After the cut, at the removal of the journal.
    JournalRemoval,
};

// What happens to the files between the interruption and the next load().
enum class Meddling {
    None,
    ReplaceMailbox,
    ShrinkMailbox,
    AppendMail,
    // More mail than the purge took out, so that it reaches past the
    // original end.
    AppendMuchMail,
    // Mail whose second message begins exactly at the original end, where
    // mail delivered before the cut would begin.
    AppendMailAtOriginalEnd,
    RewriteMoved,
    ForeignJournal
};

enum class Expect {
    Original,
    Survivors,
    Unchanged,
    SurvivorsAndAppended,
    // Not written, but loaded for reading and appending; purges refused.
    ReadableNotPurgeable
};

void tune(MBox &mbox)
{
    setPurgeTuning(mbox, true, 512, 200, 512);
}

// Writes `c` to `path` and loads it into `mbox` through `io`, with the
// small epochs of these tests.
bool loadThrough(MBox &mbox, FaultIo &io, const QString &path, const PurgeCase &c)
{
    setFileIo(mbox, &io);
    tune(mbox);
    return writeFile(path, c.file) && mbox.load(path);
}

// The number of the call at `moment` of an undisturbed purge of `c`.
int callAt(const QString &path, const PurgeCase &c, Moment moment)
{
    FaultIo io;
    MBox mbox;
    if (!loadThrough(mbox, io, path, c) || !mbox.purge(c.toDelete(mbox)))
        return -1;
    QFile::remove(journalBeside(path));
    const QList<Call> &calls = io.history();
    if (moment == Moment::JournalRemoval) {
        // The cut is the last truncation; the removal follows its sync.
        qsizetype i = calls.size();
        while (--i >= 0 && calls.at(i).kind != Call::Truncate) {
        }
        while (++i < calls.size() && calls.at(i).kind == Call::Sync) {
        }
        return i > 0 && i < calls.size() ? int(i + 1) : -1;
    }
    int records = 0;
    bool created = false;
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const Call &call = calls.at(i);
        if (call.kind == Call::Create)
            created = true;
        if (!created)
            continue;
        if (moment == Moment::HeaderWrite && call.kind == Call::Write && call.offset == 0)
            return int(i + 1);
        if (moment == Moment::Reservation && call.kind == Call::Allocate)
            return int(i + 1);
        if (moment == Moment::Arming && call.kind == Call::Write && call.offset == armA)
            return int(i + 1);
        // Each record is written twice; the second record's first copy is
        // the third write, its sync follows the fourth.
        if (call.kind == Call::Write && std::find(std::begin(slotCopies), std::end(slotCopies),
                                                  call.offset) != std::end(slotCopies)) {
            ++records;
            if (moment == Moment::SecondRecord && records == 3)
                return int(i + 1);
            if (moment == Moment::AfterSecondRecord && records == 4)
                return int(i + 1) + 2;
        }
    }
    return -1;
}

// Purges `c` in `path`, crashing at call `k`; false when it did not crash.
bool purgeCrashingAt(const QString &path, const PurgeCase &c, int k, FaultIo &io)
{
    MBox mbox;
    if (!loadThrough(mbox, io, path, c))
        return false;
    io.setFault(k, FaultIo::Fault::Crash);
    (void)mbox.purge(c.toDelete(mbox));
    return io.crashed();
}

// A journal of the first format, as the library before this one wrote it
// for a purge of `c` in `path` that had not yet written the mailbox.
QByteArray makeFirstFormatJournal(const QString &path, const PurgeCase &c, quint64 deviceDelta)
{
    MBox mbox;
    if (!mbox.load(path))
        return {};
    QSet<quint64> deleted;
    for (const MBoxEntry &entry : c.toDelete(mbox))
        deleted.insert(entry.messageOffset());
    const quint64 size = quint64(c.file.size());
    const PurgePlan plan = planPurge(mbox.entries(), deleted, size, size);
    const EpochLimits limits{512, 200, 1};
    QByteArray planBytes;
    for (const PurgeMove &move : plan.moves) {
        char bytes[16];
        qToLittleEndian(move.from, bytes);
        qToLittleEndian(move.size, bytes + 8);
        planBytes.append(bytes, 16);
    }
    constexpr quint64 planOffset = 28672;
    const quint64 stageOffset = (planOffset + quint64(planBytes.size()) + 4095) / 4096 * 4096;
    const quint64 capacity = largestStage(plan.moves, limits);
    QFileInfo info(path);
    QByteArray header("MBXPJ001");
    const auto u32 = [&](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        header.append(b, 4);
    };
    const auto u64 = [&](quint64 v) {
        char b[8];
        qToLittleEndian(v, b);
        header.append(b, 8);
    };
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    u32(1);
    u32(1);
    u64(0x1234567890abcdefULL);
    u64(quint64(st.st_dev) + deviceDelta);
    u64(quint64(st.st_ino));
    u64(size);
    u64(plan.newSize);
    u64(destinationBegin(plan.moves));
    u64(limits.maxLength);
    u64(limits.minUnstaged);
    u64(quint64(plan.moves.size()));
    u64(stageOffset);
    u64(capacity);
    u64(limits.sector);
    u32(crc32c(planBytes.constData(), planBytes.size()));
    u32(0); // no carried bytes
    u32(crc32c(header.constData(), header.size()));
    QByteArray journal(qsizetype(stageOffset + capacity), '\0');
    journal.replace(0, header.size(), header);
    journal.replace(qsizetype(planOffset), planBytes.size(), planBytes);
    return journal;
}

const QByteArray appendedMail = "From late@example.org Fri Feb 02 08:00:00 2024\nSubject: late\n\n"
                                "delivered after the crash\n\n";

} // namespace

class TestPurgeRecovery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void rules_data();
    void rules();
    void readOnlyMailboxWaits();
    void refreshFinishesOrWaits();
    void purgeInProgressElsewhere();
    void journalHasNoNameUntilComplete();
    void firstFormatJournal_data();
    void firstFormatJournal();
    void unwritableDirectoryUsesStateDirectory();
    void diskFullWhileWritingJournal();
    void failedSyncReportsFinalMoves();

private:
    QTemporaryDir m_state;
};

void TestPurgeRecovery::initTestCase()
{
    QVERIFY2(m_state.isValid(), "cannot create a state directory");
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_state.path()));
    enableDebugLog();
}

void TestPurgeRecovery::rules_data()
{
    QTest::addColumn<int>("moment");
    QTest::addColumn<int>("meddling");
    QTest::addColumn<int>("recovery");
    QTest::addColumn<int>("expect");

    QTest::addRow("torn-journal-header-has-no-name")
        << int(Moment::HeaderWrite) << int(Meddling::None) << int(MBox::NoInterruptedPurge)
        << int(Expect::Original);
    QTest::addRow("empty-journal-has-no-name")
        << int(Moment::Reservation) << int(Meddling::None) << int(MBox::NoInterruptedPurge)
        << int(Expect::Original);
    QTest::addRow("journal-never-armed")
        << int(Moment::Arming) << int(Meddling::None) << int(MBox::IncompletePurgeJournalRemoved)
        << int(Expect::Original);
    QTest::addRow("torn-commit-slot")
        << int(Moment::SecondRecord) << int(Meddling::None) << int(MBox::InterruptedPurgeFinished)
        << int(Expect::Survivors);
    QTest::addRow("interrupted-between-epochs")
        << int(Moment::AfterSecondRecord) << int(Meddling::None)
        << int(MBox::InterruptedPurgeFinished) << int(Expect::Survivors);
    QTest::addRow("mail-appended-after-the-crash")
        << int(Moment::AfterSecondRecord) << int(Meddling::AppendMail)
        << int(MBox::InterruptedPurgeFinished) << int(Expect::SurvivorsAndAppended);
    QTest::addRow("mail-appended-after-the-cut")
        << int(Moment::JournalRemoval) << int(Meddling::AppendMail)
        << int(MBox::InterruptedPurgeFinished) << int(Expect::SurvivorsAndAppended);
    QTest::addRow("much-mail-appended-after-the-cut")
        << int(Moment::JournalRemoval) << int(Meddling::AppendMuchMail)
        << int(MBox::InterruptedPurgeFinished) << int(Expect::SurvivorsAndAppended);
    QTest::addRow("mail-appended-after-the-cut-at-the-original-end")
        << int(Moment::JournalRemoval) << int(Meddling::AppendMailAtOriginalEnd)
        << int(MBox::InterruptedPurgeFinished) << int(Expect::SurvivorsAndAppended);
    QTest::addRow("much-mail-appended-before-the-cut")
        << int(Moment::AfterSecondRecord) << int(Meddling::AppendMuchMail)
        << int(MBox::InterruptedPurgeFinished) << int(Expect::SurvivorsAndAppended);
    QTest::addRow("mailbox-replaced")
        << int(Moment::AfterSecondRecord) << int(Meddling::ReplaceMailbox)
        << int(MBox::ForeignPurgeJournal) << int(Expect::ReadableNotPurgeable);
    QTest::addRow("mailbox-shrunk")
        << int(Moment::AfterSecondRecord) << int(Meddling::ShrinkMailbox)
        << int(MBox::ForeignPurgeJournal) << int(Expect::Unchanged);
    QTest::addRow("moved-messages-rewritten")
        << int(Moment::AfterSecondRecord) << int(Meddling::RewriteMoved)
        << int(MBox::ForeignPurgeJournal) << int(Expect::Unchanged);
    QTest::addRow("journal-of-another-mailbox")
        << int(Moment::AfterSecondRecord) << int(Meddling::ForeignJournal)
        << int(MBox::ForeignPurgeJournal) << int(Expect::ReadableNotPurgeable);
}

void TestPurgeRecovery::rules()
{
    QFETCH(int, moment);
    QFETCH(int, meddling);
    QFETCH(int, recovery);
    QFETCH(int, expect);

    MailboxDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const PurgeCase c = makePurgeCase(u"every-other"_s, 12);
    const QString path = dir.path();
    const QString journal = journalBeside(path);
    const int k = callAt(path, c, Moment(moment));
    QVERIFY2(k > 0, "the call to interrupt at was not found");

    FaultIo io;
    if (Meddling(meddling) == Meddling::ForeignJournal) {
        // Another mailbox's interrupted purge, its journal moved beside ours.
        const QString other = dir.filePath(u"other"_s);
        QVERIFY2(purgeCrashingAt(other, c, k, io), "the purge of the other mailbox did not crash");
        QVERIFY2(QFile::rename(journalBeside(other), journal), "cannot move the journal");
        QVERIFY2(writeFile(path, c.file), "cannot write the mailbox");
    } else {
        QVERIFY2(purgeCrashingAt(path, c, k, io), "the purge did not crash");
    }
    QVERIFY2(QFileInfo::exists(journal) || recovery == MBox::NoInterruptedPurge,
             "the crash left no journal");

    QByteArray appended;
    switch (Meddling(meddling)) {
    case Meddling::None:
    case Meddling::ForeignJournal:
        break;
    case Meddling::ReplaceMailbox: {
        const QString copy = dir.filePath(u"copy"_s);
        QVERIFY(writeFile(copy, readFile(path)));
        QVERIFY2(
            ::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()) == 0,
            "cannot replace the mailbox");
        break;
    }
    case Meddling::ShrinkMailbox:
        QVERIFY(QFile::resize(path, QFileInfo(path).size() - 10));
        break;
    case Meddling::AppendMail:
    case Meddling::AppendMuchMail:
    case Meddling::AppendMailAtOriginalEnd: {
        appended = appendedMail;
        const qint64 taken = qint64(c.file.size() - c.survivors().size());
        const qint64 gap = qint64(c.file.size()) - QFileInfo(path).size();
        if (Meddling(meddling) == Meddling::AppendMuchMail)
            appended = appendedMail.repeated(int(taken / appendedMail.size()) + 2);
        if (Meddling(meddling) == Meddling::AppendMailAtOriginalEnd) {
            QVERIFY2(gap > qint64(appendedMail.size()), "the file was not cut");
            // Padded with body lines to end exactly where the original
            // file ended.
            QByteArray first = appendedMail;
            first.insert(first.size() - 1, QByteArray(gap - first.size() - 1, 'p') + '\n');
            appended = first + appendedMail;
            QCOMPARE(qint64(first.size()), gap);
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append) && file.write(appended) == appended.size());
        break;
    }
    case Meddling::RewriteMoved: {
        // Another program's edit in what the last recorded epoch wrote: the
        // begin of the newer of the two records.
        const QByteArray records = readFile(journal);
        // Behind each record's length: salt, epoch, begin.
        const auto field = [&](quint64 slot, int index) {
            return qFromLittleEndian<quint64>(records.constData() + slot + 4 + 8 * index);
        };
        const quint64 newer = field(slotA, 1) > field(slotB, 1) ? slotA : slotB;
        QByteArray bytes = readFile(path);
        bytes.replace(qsizetype(field(newer, 2)), 4, "XXXX");
        QVERIFY(writeFile(path, bytes));
        break;
    }
    }
    const QByteArray before = readFile(path);
    const QByteArray journalBefore = readFile(journal);

    MBox mbox;
    LogCapture log;
    const bool loaded = mbox.load(path);
    QCOMPARE(int(mbox.purgeRecovery()), recovery);
    QCOMPARE(loaded, Expect(expect) != Expect::Unchanged);
    if (Expect(expect) == Expect::ReadableNotPurgeable) {
        QVERIFY2(readFile(path) == before,
                 "the file was written although the journal does not fit");
        QVERIFY2(readFile(journal) == journalBefore, "the foreign journal was changed");
        QVERIFY2(!mbox.entries().isEmpty(), "the file was not indexed");
        QVERIFY2(!mbox.purge({mbox.entries().constFirst()}), "a purge went on beside the journal");
        QCOMPARE(mbox.error(), MBox::JournalRefusedError);
        QVERIFY2(readFile(path) == before, "the refused purge wrote the file");
        return;
    }
    QCOMPARE(mbox.purgeJournalPath(), recovery == MBox::NoInterruptedPurge ? QString() : journal);
    switch (Expect(expect)) {
    case Expect::Original:
        QVERIFY2(readFile(path) == c.file, "an incomplete journal came with a changed file");
        QVERIFY2(!QFileInfo::exists(journal), "the incomplete journal was not removed");
        break;
    case Expect::Survivors:
        QVERIFY2(checkRecovered(path, c.file, c.survivors(), false).isEmpty(),
                 qPrintable(checkRecovered(path, c.file, c.survivors(), false)));
        break;
    case Expect::SurvivorsAndAppended: {
        const QByteArray want = c.survivors() + appended;
        QVERIFY2(checkRecovered(path, c.file, want, false).isEmpty(),
                 qPrintable(checkRecovered(path, c.file, want, false)));
        break;
    }
    case Expect::ReadableNotPurgeable:
        break;
    case Expect::Unchanged:
        QVERIFY2(readFile(path) == before,
                 "the file was written although the journal does not fit");
        QVERIFY2(readFile(journal) == journalBefore, "the foreign journal was changed");
        QVERIFY2(mbox.entries().isEmpty(), "the file was indexed");
        QVERIFY2(log.joined().contains(u"does not fit"_s), qPrintable(log.joined()));
        break;
    }
}

void TestPurgeRecovery::readOnlyMailboxWaits()
{
    MailboxDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const PurgeCase c = makePurgeCase(u"first-only"_s, 12);
    const int k = callAt(dir.path(), c, Moment::AfterSecondRecord);
    FaultIo io;
    QVERIFY2(k > 0 && purgeCrashingAt(dir.path(), c, k, io), "the purge did not crash");
    const QByteArray halfway = readFile(dir.path());

    MBox reader;
    reader.setReadOnly(true);
    LogCapture log;
    QVERIFY2(!reader.load(dir.path()), "a half-moved mailbox loaded read-only");
    QCOMPARE(reader.purgeRecovery(), MBox::InterruptedPurgePending);
    QVERIFY2(reader.entries().isEmpty(), "a half-moved mailbox was indexed");
    QVERIFY2(readFile(dir.path()) == halfway, "a read-only load wrote the file");
    QVERIFY2(log.joined().contains(u"mboxtool repair"_s), qPrintable(log.joined()));

    MBox writer;
    QVERIFY2(writer.load(dir.path()), "a writable load did not finish the purge");
    QCOMPARE(writer.purgeRecovery(), MBox::InterruptedPurgeFinished);
    QVERIFY2(readFile(dir.path()) == c.survivors(), "the finished purge is wrong");
}

// A mailbox kept open across another process's interrupted purge: refresh()
// must not index the half-moved file, and finishes the purge as load() does
// when it may write.
void TestPurgeRecovery::refreshFinishesOrWaits()
{
    MailboxDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const PurgeCase c = makePurgeCase(u"every-other"_s, 12);
    const int k = callAt(dir.path(), c, Moment::AfterSecondRecord);
    QVERIFY2(k > 0, "the call to interrupt at was not found");
    QVERIFY(writeFile(dir.path(), c.file));
    MBox reader;
    reader.setReadOnly(true);
    QVERIFY(reader.load(dir.path()));
    MBox writer;
    QVERIFY(writer.load(dir.path()));
    const QList<MBoxEntry> before = reader.entries();
    FaultIo io;
    QVERIFY2(purgeCrashingAt(dir.path(), c, k, io), "the purge did not crash");
    const QByteArray halfway = readFile(dir.path());

    LogCapture log;
    QCOMPARE(reader.refresh(), MBox::RefreshResult::Failed);
    QCOMPARE(reader.purgeRecovery(), MBox::InterruptedPurgePending);
    QVERIFY2(reader.entries() == before, "a failed refresh changed the index");
    QVERIFY2(readFile(dir.path()) == halfway, "a read-only refresh wrote the file");
    QVERIFY2(log.joined().contains(u"mboxtool repair"_s), qPrintable(log.joined()));

    QCOMPARE(writer.refresh(), MBox::RefreshResult::Rewritten);
    QCOMPARE(writer.purgeRecovery(), MBox::InterruptedPurgeFinished);
    QVERIFY2(readFile(dir.path()) == c.survivors(), "the finished purge is wrong");
    MBox fresh;
    QVERIFY(fresh.load(dir.path()));
    QVERIFY2(writer.entries() == fresh.entries(), "the refreshed index differs from a load");
    QCOMPARE(reader.refresh(), MBox::RefreshResult::Rewritten);
    QVERIFY2(reader.entries() == fresh.entries(), "the refreshed index differs from a load");
}

void TestPurgeRecovery::purgeInProgressElsewhere()
{
    MailboxDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const PurgeCase c = makePurgeCase(u"every-other"_s, 12);
    const int k = callAt(dir.path(), c, Moment::AfterSecondRecord);
    FaultIo io;
    QVERIFY2(k > 0 && purgeCrashingAt(dir.path(), c, k, io), "the purge did not crash");
    // A live purge holds its journal locked.
    FileIo *system = FileIo::system();
    const int fd = system->open(journalBeside(dir.path()), FileIo::ReadWrite);
    QVERIFY2(fd >= 0 && system->tryLock(fd, FileIo::ExclusiveLock), "cannot lock the journal");
    const auto closeFd = qScopeGuard([&] { (void)system->close(fd); });
    const QByteArray halfway = readFile(dir.path());

    MBox mbox;
    QVERIFY2(!mbox.load(dir.path()), "a mailbox being purged loaded");
    QCOMPARE(mbox.purgeRecovery(), MBox::PurgeInProgress);
    QVERIFY2(readFile(dir.path()) == halfway, "the load wrote a file being purged");
}

// Another process's load() that comes in while a purge builds its journal
// finds nothing: the journal gets its name only once complete and locked.
void TestPurgeRecovery::journalHasNoNameUntilComplete()
{
    MailboxDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const PurgeCase c = makePurgeCase(u"first-only"_s, 12);
    FaultIo io;
    MBox mbox;
    QVERIFY(loadThrough(mbox, io, dir.path(), c));
    // The next record lock is then the journal's, not the mailbox's.
    QVERIFY(mbox.setLockType(MBox::NoLock));
    bool otherLoaded = false;
    bool journalSeen = true;
    MBox::PurgeRecovery otherFound = MBox::InterruptedPurgeFinished;
    io.runBeforeNextLock([&] {
        journalSeen = QFileInfo::exists(journalBeside(dir.path()));
        MBox other;
        otherLoaded = other.load(dir.path());
        otherFound = other.purgeRecovery();
    });
    QVERIFY2(mbox.purge(c.toDelete(mbox)), "the purge failed");
    QVERIFY(otherLoaded);
    QVERIFY2(!journalSeen, "the journal had its name before it was locked");
    QCOMPARE(otherFound, MBox::NoInterruptedPurge);
    QVERIFY2(readFile(dir.path()) == c.survivors(), "the purge is wrong");
}

void TestPurgeRecovery::firstFormatJournal_data()
{
    QTest::addColumn<QString>("variant");
    QTest::addColumn<int>("recovery");
    QTest::newRow("sound-is-finished") << u"sound"_s << int(MBox::InterruptedPurgeFinished);
    QTest::newRow("failed-checksum-is-refused") << u"flipped"_s << int(MBox::DamagedPurgeJournal);
    QTest::newRow("other-device-is-left-alone")
        << u"other-device"_s << int(MBox::ForeignPurgeJournal);
}

// A journal of the first format, pending when this library first runs: it
// is finished by the rules it was written for, or refused with a message;
// never ignored, never taken for a purge that had not begun.
void TestPurgeRecovery::firstFormatJournal()
{
    QFETCH(QString, variant);
    QFETCH(int, recovery);
    MailboxDir dir;
    QVERIFY(dir.isValid());
    const PurgeCase c = makePurgeCase(u"first-only"_s, 12);
    QVERIFY(dir.write(c.file));
    QByteArray journal =
        makeFirstFormatJournal(dir.path(), c, variant == u"other-device"_s ? 1 : 0);
    QVERIFY(!journal.isEmpty());
    if (variant == u"flipped"_s)
        journal[20] = char(journal.at(20) ^ 0x10);
    const QString path = journalBeside(dir.path());
    QVERIFY(writeFile(path, journal));

    MBox mbox;
    const bool loaded = mbox.load(dir.path());
    QCOMPARE(int(mbox.purgeRecovery()), recovery);
    if (recovery == MBox::InterruptedPurgeFinished) {
        QVERIFY(loaded);
        const QString problem = checkRecovered(dir.path(), c.file, c.survivors(), false);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        return;
    }
    // A journal of another device is another file's: the mailbox is read.
    QCOMPARE(loaded, variant == u"other-device"_s);
    QCOMPARE(mbox.error(), MBox::JournalRefusedError);
    QVERIFY2(mbox.errorString().contains(path), qPrintable(mbox.errorString()));
    if (variant == u"flipped"_s)
        QVERIFY2(mbox.errorString().contains(u"earlier journal format"_s),
                 qPrintable(mbox.errorString()));
    QVERIFY2(readFile(dir.path()) == c.file, "the mailbox was written");
    QVERIFY2(readFile(path) == journal, "the journal was changed");
}

void TestPurgeRecovery::unwritableDirectoryUsesStateDirectory()
{
    // As root no directory is unwritable, so the file system refuses
    // creations in the mailbox's directory instead.
    MailboxDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const PurgeCase c = makePurgeCase(u"every-other"_s, 12);
    QVERIFY(dir.write(c.file));
    FaultIo counting;
    counting.refuseCreationUnder(dir.dirPath(), EACCES);
    int total = 0;
    {
        MBox mbox;
        setFileIo(mbox, &counting);
        tune(mbox);
        QVERIFY(mbox.load(dir.path()));
        QVERIFY2(mbox.purge(c.toDelete(mbox)), "the purge failed with the directory unwritable");
        total = counting.calls();
    }
    QVERIFY2(readFile(dir.path()) == c.survivors(), "the purge is wrong");

    QVERIFY(dir.write(c.file));
    FaultIo io;
    io.refuseCreationUnder(dir.dirPath(), EACCES);
    {
        MBox mbox;
        setFileIo(mbox, &io);
        tune(mbox);
        QVERIFY(mbox.load(dir.path()));
        io.setFault(total / 2, FaultIo::Fault::Crash);
        (void)mbox.purge(c.toDelete(mbox));
    }
    QVERIFY2(io.crashed(), "the purge did not crash");
    QVERIFY2(!QFileInfo::exists(journalBeside(dir.path())),
             "a journal was made beside the mailbox");
    const QStringList journals =
        QDir(m_state.filePath(u"morvane/purge-journals"_s)).entryList(QDir::Files);
    QCOMPARE(journals.size(), 1);

    MBox mbox;
    QVERIFY2(mbox.load(dir.path()), "the purge was not finished from the state directory");
    QCOMPARE(mbox.purgeRecovery(), MBox::InterruptedPurgeFinished);
    QVERIFY(mbox.purgeJournalPath().startsWith(m_state.path()));
    const QString problem =
        checkRecovered(dir.path(), c.file, c.survivors(), false, m_state.path());
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestPurgeRecovery::diskFullWhileWritingJournal()
{
    MailboxDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const PurgeCase c = makePurgeCase(u"first-only"_s, 12);
    const int reservation = callAt(dir.path(), c, Moment::Reservation);
    QVERIFY(reservation > 0);
    FaultIo io;
    MBox mbox;
    QVERIFY(loadThrough(mbox, io, dir.path(), c));
    const QList<MBoxEntry> before = mbox.entries();
    io.setFault(reservation, FaultIo::Fault::Fail, ENOSPC);
    LogCapture log;
    QVERIFY2(!mbox.purge(c.toDelete(mbox)), "a purge without journal space succeeded");
    QCOMPARE(mbox.error(), MBox::NoSpaceError);
    QVERIFY2(mbox.errorString().contains(u"bytes free"_s), qPrintable(mbox.errorString()));
    QVERIFY2(readFile(dir.path()) == c.file, "the mailbox changed");
    QVERIFY2(!QFileInfo::exists(journalBeside(dir.path())), "the journal was left behind");
    QVERIFY2(summary(mbox.entries()) == summary(before), "the index changed");
    QVERIFY2(mbox.purge(c.toDelete(mbox)), "a purge with space again failed");
    QVERIFY2(readFile(dir.path()) == c.survivors(), "the purge with space again is wrong");
}

void TestPurgeRecovery::failedSyncReportsFinalMoves()
{
    // A sync of the mailbox fails in the middle: purge() gives up with the
    // journal pending, and the pairs it reports are those of the purge the
    // next load() finishes in the same process.
    MailboxDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const PurgeCase c = makePurgeCase(u"every-other"_s, 12);
    const int k = callAt(dir.path(), c, Moment::AfterSecondRecord);
    QVERIFY(k > 0);
    FaultIo io;
    MBox mbox;
    QVERIFY(loadThrough(mbox, io, dir.path(), c));
    const QList<MBoxEntry> before = mbox.entries();
    // The call after the second record's sync is the next epoch's first write.
    io.setFault(k, FaultIo::Fault::Fail, EIO);
    QList<std::pair<MBoxEntry, MBoxEntry>> moved;
    QVERIFY2(!mbox.purge(c.toDelete(mbox), &moved), "a failed purge succeeded");
    QVERIFY2(mbox.entries().isEmpty(), "the index of a half-moved file was kept");
    QVERIFY2(!moved.isEmpty(), "no moves were reported");

    setFileIo(mbox, nullptr);
    QVERIFY2(mbox.load(dir.path()), "the same mailbox did not finish its purge");
    QCOMPARE(mbox.purgeRecovery(), MBox::InterruptedPurgeFinished);
    QVERIFY2(readFile(dir.path()) == c.survivors(), "the finished purge is wrong");
    const QList<MBoxEntry> after = mbox.entries();
    qsizetype next = 0;
    for (const auto &[oldEntry, newEntry] : std::as_const(moved)) {
        while (next < after.size() && after.at(next).messageOffset() != newEntry.messageOffset())
            ++next;
        QVERIFY2(next < after.size(), "a reported new offset is not in the index");
        const qsizetype index = before.indexOf(oldEntry);
        QVERIFY2(index >= 0, "a reported old offset was not in the index");
        QCOMPARE(after.at(next).messageSize(), before.at(index).messageSize());
    }
}

QTEST_GUILESS_MAIN(TestPurgeRecovery)
#include "tst_purgerecovery.moc"
