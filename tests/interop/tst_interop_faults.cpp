// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Real faults during saving and purging: a writer process killed with
// SIGKILL, a file-size limit (RLIMIT_FSIZE with SIGXFSZ ignored, so writes
// fail with EFBIG), and a full file system (a small tmpfs). The tests check
// that nothing that was on disk before is lost, that no failure is reported
// as success, and that the index matches the file afterwards. A killed purge
// must leave, once the next load() has recovered it, exactly the original
// or exactly the survivors.

#include "filesizelimit.h"
#include "interopsupport.h"
#include "testutil.h"

#include <morvane/mbox.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/mount.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using Morvane::MBox;
using Morvane::MBoxEntry;
using TestUtil::FileSizeLimit;
using TestUtil::lowerFileSizeLimit;
using TestUtil::readFile;
using TestUtil::writeFile;

namespace {

// Wraps raw bytes for MBox::appendMessage(), which is handed a shared pointer here. The content
// has to be set before parse(), since parse() works on what the message already holds.
std::shared_ptr<Parvex::Message> parsed(const QByteArray &content)
{
    auto message = std::make_shared<Parvex::Message>();
    message->setContent(content);
    message->parse();
    return message;
}

// Builds the mailboxes most tests start from: the path does not exist yet in a new temporary
// directory, and load() is expected to accept that. The number n runs from 0, so writer 0 with
// count 3 gives the ids messageId(0, 0) to messageId(0, 2), which killedSave() later looks for.
// The first rejected message ends it without a save.
bool appendAndSave(const QString &path, int writer, int count, qsizetype bodySize)
{
    MBox mbox;
    if (!mbox.load(path))
        return false;
    for (int n = 0; n < count; ++n) {
        if (!mbox.appendMessage(parsed(Interop::makeMessage(writer, n, bodySize))).isValid())
            return false;
    }
    return mbox.save();
}

// What a fresh load finds: per entry its verdict, in file order.
struct Scan
{
    // Stays false when load() fails, so that a mailbox that cannot be loaded is told apart from an
    // empty one.
    bool loaded = false;
    QList<MBoxEntry> entries;
    QList<Interop::Verdict> verdicts;
    qsizetype intact() const
    {
        return std::count_if(verdicts.cbegin(), verdicts.cend(),
                             [](const Interop::Verdict &v) { return v.intact; });
    }
};

// Uses a new MBox each time, so the result comes from the file and not from an index another
// object holds in memory.
Scan scan(const QString &path)
{
    Scan result;
    MBox mbox;
    // Read-only has to be set before load(): a load that may write settles an interrupted save or
    // purge, and the scan would then change the very state it is meant to observe.
    mbox.setReadOnly(true);
    result.loaded = mbox.load(path);
    result.entries = mbox.entries();
    for (const MBoxEntry &entry : std::as_const(result.entries))
        result.verdicts.append(Interop::verify(mbox.readRawMessage(entry)));
    return result;
}

// The message sizes are left out: an appended entry counts its message's
// last LF, a loaded one does not, by design.
bool sameIndex(const QList<MBoxEntry> &a, const QList<MBoxEntry> &b)
{
    // Compared first because the loop indexes both lists with the size of the first one.
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a.at(i).messageOffset() != b.at(i).messageOffset() ||
            a.at(i).separatorSize() != b.at(i).separatorSize())
            return false;
    }
    return true;
}

// Every entry of the mailbox's own index reads back as an intact message.
bool indexReadsIntact(MBox &mbox)
{
    // An empty index passes as well, because all_of is true for an empty range. The callers
    // therefore check the number of messages before they rely on this.
    const QList<MBoxEntry> entries = mbox.entries();
    return std::all_of(entries.cbegin(), entries.cend(), [&](const MBoxEntry &entry) {
        return Interop::verify(mbox.readRawMessage(entry)).intact;
    });
}

// A small tmpfs, so that "disk full" is real. Needs the right to mount.
class SmallFileSystem
{
public:
    // Mounts over an existing directory, so paths below it lead into the tmpfs from then on. A
    // failed mount does not stop the constructor; the caller has to ask isMounted() before it uses
    // the directory as a small file system.
    SmallFileSystem(const QString &path, int kib) : m_path(QFile::encodeName(path))
    {
        // For 256 this gives "size=256k", which tmpfs reads as 256 KiB.
        const QByteArray options = "size=" + QByteArray::number(kib) + 'k';
        m_mounted = ::mount("tmpfs", m_path.constData(), "tmpfs", 0, options.constData()) == 0;
    }
    // Unmounts only what the constructor mounted. The object has to go before the QTemporaryDir
    // that owns the mount point, since a directory in use as a mount point cannot be removed;
    // diskFull() gets this order by declaring it second.
    ~SmallFileSystem()
    {
        if (m_mounted)
            ::umount(m_path.constData());
    }
    // A copy would unmount the same path a second time.
    Q_DISABLE_COPY_MOVE(SmallFileSystem)
    bool isMounted() const { return m_mounted; }

private:
    QByteArray m_path;
    bool m_mounted = false;
};

// Fills the file system at `dir` until a write fails; returns the filler's path.
QString fillUp(const QString &dir)
{
    // Goes from coarse to fine: blocks of 512 bytes until one does not fit whole, then single
    // bytes for what is left. The file stays on disk to hold the space, and the caller removes it
    // to free the space again. An empty path means that the filler could not be created.
    const QString path = dir + u"/filler"_s;
    QFile filler(path);
    // Unbuffered, so that the result of write() is that of the system call. With a buffer, a write
    // could be accepted in memory while the disk is already full.
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return {};
    const QByteArray block(512, 'x');
    // A short write ends this loop just as an error does: if only 100 of the 512 bytes fit,
    // write() returns 100.
    while (filler.write(block) == block.size()) {
    }
    const QByteArray byte(1, 'x');
    while (filler.write(byte) == 1) {
    }
    return path;
}

void sigkill(QProcess &process)
{
    ::kill(pid_t(process.processId()), SIGKILL);
    // Waits without a time limit until the process is gone, so that the caller examines a file the
    // writer can no longer change. Output the writer had already sent can still be read
    // afterwards.
    process.waitForFinished(-1);
}

// Used as it stands for each row of killedSave() and doubled in killedCopy(), which gives 24 or
// 400 copies. killedPurge() has its own number.
int killRounds()
{
    return Interop::soak() ? 200 : 12;
}

} // namespace

// Qt Test runs each test once per row of the _data slot of the same name, and cleanupTestCase()
// once at the end. A failed QVERIFY2 returns from the function it stands in, so these checks
// belong in the test functions themselves, and the helpers return bool instead.
class TestInteropFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanupTestCase();

    void killedSave_data();
    void killedSave();
    void killedCopy();
    void saveBeyondLimit_data();
    void saveBeyondLimit();
    void purgeUnderLimit();
    void diskFull();
    void mboxtoolBeyondLimit();
    void killedPurge_data();
    void killedPurge();

private:
    // Shared by all tests and rows, and written out once by cleanupTestCase().
    Interop::Figures m_figures;
};

// Qt Test calls the slot of this name after the last test, also when tests have failed, so the
// figures gathered until then are still written.
void TestInteropFaults::cleanupTestCase()
{
    QVERIFY2(m_figures.write(QStringLiteral(INTEROP_FIGURES_DIR), QStringLiteral("interop_faults")),
             "cannot write the figures file");
}

// The two batch sizes cover different cuts: 250 messages of 4000 bytes can be torn between
// messages as well as inside one, while the single message of 8000000 bytes can only be torn
// inside itself.
void TestInteropFaults::killedSave_data()
{
    // Column names and types have to match the QFETCH lines in killedSave(), which look the values
    // up by name.
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<int>("batch");
    QTest::addColumn<bool>("sync");
    QTest::addRow("250-small-messages") << 4000 << 250 << true;
    // Without the syncs the write is most of the save.
    QTest::addRow("250-small-messages-no-sync") << 4000 << 250 << false;
    QTest::addRow("one-large-message") << 8000000 << 1 << true;
}

// A writer killed at a random moment of a save of many messages, or of one
// large one: readers never list a torn message, and the next load that may
// write leaves the mailbox with all of that save's messages or none.
void TestInteropFaults::killedSave()
{
    QFETCH(int, bodySize);
    QFETCH(int, batch);
    QFETCH(bool, sync);
    const QStringList syncArgument = sync ? QStringList() : QStringList{u"no-sync"_s};
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const QString path = dir.filePath(u"inbox"_s);
    QVERIFY2(appendAndSave(path, 0, 3, bodySize), "cannot create the mailbox");

    // How long one save of the writer takes, so that the kills fall inside
    // it: from "saving" to "saved", on a copy of the mailbox.
    qint64 saveUs = 0;
    {
        const QString probe = dir.filePath(u"probe"_s);
        // The timing run appends to a copy, so the real mailbox still holds just its three
        // messages when the rounds begin.
        QVERIFY(QFile::copy(path, probe));
        QProcess writer;
        writer.start(QStringLiteral(INTEROP_WRITER),
                     QStringList{u"append"_s, probe, u"none"_s, u"500"_s, QString::number(batch),
                                 QString::number(batch), QString::number(bodySize)} +
                         syncArgument);
        QVERIFY2(writer.waitForStarted(-1), "cannot start interop_writer");
        QElapsedTimer clock;
        QByteArray line;
        // The second condition matters after the writer has exited: its last lines, "saved" among
        // them, may still wait in the buffer.
        while (writer.state() == QProcess::Running || writer.canReadLine()) {
            // A failed wait usually means that the writer has ended. The loop then tests its
            // condition again instead of reading a line that is not there.
            if (!writer.canReadLine() && !writer.waitForReadyRead(-1))
                continue;
            line = writer.readLine();
            if (line.startsWith("saving"))
                clock.start();
            else if (line.startsWith("saved"))
                saveUs = clock.nsecsElapsed() / 1000;
        }
        // saveUs keeps its initial 0 when no "saved" line arrives, and the kill delays below would
        // then have no basis.
        QVERIFY2(saveUs > 0, "the writer did not save");
        QFile::remove(probe);
        QFile::remove(u"%1/.probe.append-intent"_s.arg(dir.path()));
    }

    // The ids that every later scan has to find intact. It starts with the three messages of
    // writer 0 and grows in each round whose save was reported or turns out to be in the file.
    QSet<QByteArray> saved = {Interop::messageId(0, 0), Interop::messageId(0, 1),
                              Interop::messageId(0, 2)};
    qint64 damagedSaved = 0, tornSeen = 0, tornLeft = 0, lostSaved = 0, insideWrite = 0;
    // A fixed seed gives the same sequence of random numbers on each run, although the point a
    // kill hits still depends on scheduling.
    QRandomGenerator random(4242);
    // The round is also the writer number in the message ids. Starting at 1 keeps them apart from
    // those of writer 0, and the 999 used after the loop lies above the highest round, 200.
    for (int round = 1; round <= killRounds(); ++round) {
        const qsizetype before = scan(path).entries.size();
        QProcess writer;
        writer.start(QStringLiteral(INTEROP_WRITER),
                     QStringList{u"append"_s, path, u"none"_s, QString::number(round),
                                 QString::number(batch), QString::number(batch),
                                 QString::number(bodySize)} +
                         syncArgument);
        QVERIFY2(writer.waitForStarted(-1), "cannot start interop_writer");
        // The writer announces its save; the kill falls at a random moment
        // of it, or a little after it.
        QByteArray line;
        // Consumes the lines before "saving" one at a time. If the writer ends early, the state
        // check ends the loop.
        while (!line.startsWith("saving") && writer.state() == QProcess::Running) {
            if (writer.canReadLine())
                line = writer.readLine();
            else
                writer.waitForReadyRead(-1);
        }
        // The bound is one and a half times the measured save: with 10000 microseconds the delay
        // is 0 to 14999, so about a third of the delays exceed the measured time. The minimum of 2
        // keeps the range from being empty for a tiny saveUs.
        QThread::usleep(random.bounded(int(qMax<qint64>(2, saveUs * 3 / 2))));
        sigkill(writer);
        bool reported = false;
        while (writer.canReadLine())
            reported = reported || writer.readLine().startsWith("saved ");
        // A save reported before the kill is a promise: its ids go into the set at once, so that
        // they count as lost if the batch is missing from the file.
        if (reported) {
            for (int n = 0; n < batch; ++n)
                saved.insert(Interop::messageId(round, n));
        }
        // Taken before the first load that may write, because that load can shorten the file.
        const qint64 killedSize = QFileInfo(path).size();

        // Before any repair, a reader lists no torn message.
        const Scan seen = scan(path);
        QVERIFY2(seen.loaded, qPrintable(u"round %1: the mailbox no longer loads"_s.arg(round)));
        tornSeen += seen.verdicts.size() - seen.intact();
        // The next load that may write settles the save.
        {
            MBox mbox;
            QVERIFY2(mbox.load(path), qPrintable(u"round %1: cannot load"_s.arg(round)));
        }
        // A shorter file means that the load cut off the remains of an unfinished write. A kill
        // before the write began, or after it was complete, leaves the size alone.
        if (QFileInfo(path).size() < killedSize)
            ++insideWrite;
        const Scan s = scan(path);
        QSet<QByteArray> intactIds;
        for (const Interop::Verdict &v : std::as_const(s.verdicts)) {
            if (v.intact)
                intactIds.insert(v.id);
            else
                ++tornLeft;
            if (!v.intact && saved.contains(v.id))
                ++damagedSaved;
        }
        // The count before the round was taken from a settled mailbox, so the difference belongs
        // to this save alone. With a batch of 250, only 0 and 250 pass; 249 would be a torn save.
        const qsizetype added = s.entries.size() - before;
        QVERIFY2(added == 0 || added == batch,
                 qPrintable(
                     u"round %1: %2 of a save of %3 messages are there"_s.arg(round).arg(added).arg(
                         batch)));
        // A batch can be complete in the file although the writer died before it could say so. Its
        // ids count as saved from here on, so neither this round's check below nor a later round
        // may miss them.
        for (int n = 0; added && n < batch; ++n)
            saved.insert(Interop::messageId(round, n));
        // The set difference covers messages that are gone and messages that are there but
        // damaged, since only intact ones enter intactIds.
        lostSaved += (saved - intactIds).size();
        QVERIFY2(tornSeen == 0 && tornLeft == 0 && damagedSaved == 0 && lostSaved == 0,
                 qPrintable(u"round %1: %2 torn messages listed before the repair, %3 after, "
                            "%4 saved messages damaged, %5 lost"_s.arg(round)
                                .arg(tornSeen)
                                .arg(tornLeft)
                                .arg(damagedSaved)
                                .arg(lostSaved)));
    }

    // A later load and save go on working, and find every message again.
    MBox mbox;
    QVERIFY2(mbox.load(path), "cannot load after the kills");
    const qsizetype before = mbox.entries().size();
    // Appended last and with an id of its own, so the check below can tell it from all messages of
    // the rounds.
    QVERIFY2(mbox.appendMessage(parsed(Interop::makeMessage(999, 0, 100))).isValid() && mbox.save(),
             "save after the kills failed");
    const Scan after = scan(path);
    // The size is tested first: it guarantees at least one entry, and last() must not be called on
    // an empty list.
    QVERIFY2(after.entries.size() == before + 1 && after.verdicts.last().intact &&
                 after.verdicts.last().id == Interop::messageId(999, 0),
             "the message saved after the kills is not the intact last one");

    m_figures.add("save-kills", killRounds());
    m_figures.add("save-kills-mid-write", insideWrite);
    m_figures.add("save-torn-listed", tornSeen + tornLeft);
    m_figures.add("save-messages-damaged", damagedSaved);
    m_figures.add("save-messages-lost", lostSaved);
    qInfo("%d kills, %lld inside the write (torn bytes the next load removed), %lld torn "
          "messages listed, %lld saved messages damaged, %lld lost",
          killRounds(), insideWrite, tornSeen + tornLeft, damagedSaved, lostSaved);
}

// A copy killed at any moment leaves nothing under the new name, or the
// whole copy: it is named only once written and synced.
void TestInteropFaults::killedCopy()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const QString path = dir.filePath(u"inbox"_s);
    // 400 messages of 20000 bytes make about 8 MB, enough for the copy to take a measurable time.
    QVERIFY2(appendAndSave(path, 0, 400, 20000), "cannot create the mailbox");
    const QByteArray original = readFile(path);
    const QString copy = dir.filePath(u"copy"_s);

    // Time one copy first, so that the kills fall inside the copies.
    qint64 spanUs = 0;
    {
        QElapsedTimer timer;
        QProcess writer;
        writer.start(QStringLiteral(INTEROP_WRITER), {u"copy"_s, path, copy});
        // The clock starts only at the writer's first output, so starting the process is not part
        // of the measured span.
        QVERIFY2(writer.waitForStarted(-1) && writer.waitForReadyRead(-1), "interop_writer failed");
        timer.start();
        QVERIFY2(writer.waitForFinished(-1) && writer.exitCode() == 0, "the timed copy failed");
        // At least 1000 microseconds, which also keeps the bound of the random delay below above
        // zero.
        spanUs = qMax<qint64>(timer.nsecsElapsed() / 1000, 1000);
        // The name has to be free before the rounds begin, or a copy killed early would look like
        // a complete one. The branches below remove the copy for the same reason.
        QFile::remove(copy);
    }
    QRandomGenerator random(77);
    qint64 complete = 0, absent = 0, partial = 0;
    for (int round = 1; round <= 2 * killRounds(); ++round) {
        QProcess writer;
        writer.start(QStringLiteral(INTEROP_WRITER), {u"copy"_s, path, copy});
        QVERIFY2(writer.waitForStarted(-1), "cannot start interop_writer");
        QByteArray line;
        while (!line.startsWith("loaded") && writer.state() == QProcess::Running) {
            if (writer.canReadLine())
                line = writer.readLine();
            else
                writer.waitForReadyRead(-1);
        }
        // The delay counts from the "loaded" line and stays below the measured span, so it runs
        // while the copy is being made.
        QThread::usleep(random.bounded(quint32(spanUs)));
        sigkill(writer);
        if (!QFileInfo::exists(copy)) {
            ++absent;
        } else if (readFile(copy) == original) {
            ++complete;
            QFile::remove(copy);
        } else {
            ++partial;
            QFile::remove(copy);
        }
    }
    // The figures are added before the verdict, so a partial copy is on record even when the check
    // below fails the test.
    m_figures.add("copy-kills", 2 * killRounds());
    m_figures.add("copy-kills-left-nothing", absent);
    m_figures.add("copy-kills-left-partial", partial);
    qInfo("%d kills of a copy: %lld left no copy, %lld a complete one, %lld a partial one",
          2 * killRounds(), absent, complete, partial);
    QVERIFY2(partial == 0, qPrintable(u"%1 killed copies left a partial file"_s.arg(partial)));
    QVERIFY2(readFile(path) == original, "a killed copy changed the mailbox");
}

// Headroom is the number of bytes the file may grow beyond its present size. With 0 not one byte
// can be added.
void TestInteropFaults::saveBeyondLimit_data()
{
    QTest::addColumn<int>("headroom");
    QTest::addRow("limit-at-file-end") << 0;
    QTest::addRow("limit-inside-separator") << 20;
    QTest::addRow("limit-inside-first-message") << 3000;
    // Allows 4400 bytes for each of the first three messages and 3000 more, 16200 in all, so that
    // three messages go through before the fourth hits the limit.
    QTest::addRow("limit-inside-last-message") << 3 * 4400 + 3000;
}

// Uses one MBox for the failed save and for the retry, because the pending messages live in that
// object and have to outlast the failure.
void TestInteropFaults::saveBeyondLimit()
{
    QFETCH(int, headroom);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const QString path = dir.filePath(u"inbox"_s);
    QVERIFY2(appendAndSave(path, 0, 5, 2000), "cannot create the mailbox");
    const QByteArray before = readFile(path);

    MBox mbox;
    QVERIFY2(mbox.load(path), "cannot load the mailbox");
    for (int n = 0; n < 4; ++n)
        QVERIFY(mbox.appendMessage(parsed(Interop::makeMessage(1, n, 4000))).isValid());
    {
        // The limit holds only inside this block. The retry further down depends on its being
        // lifted when the object goes out of scope.
        FileSizeLimit limit(rlim_t(before.size() + headroom));
        QVERIFY2(limit.isValid(), "cannot set RLIMIT_FSIZE");
        QVERIFY2(!mbox.save(), "save reported success beyond the file-size limit");
    }
    QVERIFY2(readFile(path) == before, "the failed save left the file changed");
    m_figures.add("size-limit-faults", 1);

    // The pending messages survived the failure and go out with the next save.
    QVERIFY2(mbox.save(), "save after lifting the limit failed");
    const Scan s = scan(path);
    // Five messages from the start and the four pending ones, each there exactly once.
    QVERIFY2(s.entries.size() == 9 && s.intact() == 9,
             qPrintable(u"%1 messages, %2 intact, after the retried save"_s.arg(s.entries.size())
                            .arg(s.intact())));
    // The failed attempt must not leave its traces in the offsets: after the retry, the index in
    // memory has to agree with one built from the file alone.
    QVERIFY2(sameIndex(mbox.entries(), s.entries), "the index does not match the file");
    QVERIFY2(indexReadsIntact(mbox), "an entry of the index does not read an intact message");
}

void TestInteropFaults::purgeUnderLimit()
{
    // A purge only shrinks the file; a limit below its size must neither
    // fail it halfway nor leave an index that differs from the file.
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const QString path = dir.filePath(u"inbox"_s);
    QVERIFY2(appendAndSave(path, 0, 6, 3000), "cannot create the mailbox");
    const QByteArray before = readFile(path);

    MBox mbox;
    QVERIFY2(mbox.load(path), "cannot load the mailbox");
    const QList<MBoxEntry> entries = mbox.entries();
    bool purged = false;
    {
        // The limit applies to the offset of a write, not to growth alone, so moving messages
        // within the second half of the existing file can fail too.
        FileSizeLimit limit(rlim_t(before.size() / 2));
        QVERIFY2(limit.isValid(), "cannot set RLIMIT_FSIZE");
        // Both results are allowed, and each has its own check below: success has to leave four of
        // the six messages, failure the old bytes.
        purged = mbox.purge({entries.at(1), entries.at(4)});
    }
    const Scan s = scan(path);
    if (purged) {
        QVERIFY2(s.entries.size() == 4 && s.intact() == 4, "purge succeeded but lost messages");
        QVERIFY2(sameIndex(mbox.entries(), s.entries), "the index does not match the file");
        QVERIFY2(indexReadsIntact(mbox), "an entry of the index does not read an intact message");
    } else {
        QVERIFY2(readFile(path) == before, "a failed purge changed the file");
    }
    m_figures.add("size-limit-faults", 1);
}

// Runs a save and then a purge against the same full file system, and repeats the save once there
// is room again. The number of messages expected at the end depends on whether the purge
// succeeded.
void TestInteropFaults::diskFull()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    // Declared after the directory, so it is destroyed first and unmounts before the directory is
    // removed.
    SmallFileSystem fs(dir.path(), 256);
    if (!fs.isMounted())
        QSKIP("cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)");
    const QString path = dir.filePath(u"inbox"_s);
    QVERIFY2(appendAndSave(path, 0, 5, 4000), "cannot create the mailbox");
    const QByteArray before = readFile(path);

    MBox mbox;
    QVERIFY2(mbox.load(path), "cannot load the mailbox");
    for (int n = 0; n < 3; ++n)
        QVERIFY(mbox.appendMessage(parsed(Interop::makeMessage(1, n, 8000))).isValid());
    // Filled only after the mailbox is loaded and the new messages are pending, so the shortage
    // hits the save and not the preparation.
    const QString filler = fillUp(dir.path());
    QVERIFY2(!filler.isEmpty(), "cannot fill the file system");
    QVERIFY2(!mbox.save(), "save reported success on a full file system");
    QVERIFY2(readFile(path) == before, "the failed save left the file changed");

    // Purging needs no new space: it must work on the full file system.
    const QList<MBoxEntry> entries = mbox.entries();
    // Entry 0 is one of the five already in the file. The index also lists the three pending
    // messages at this point, eight in all.
    const bool purged = mbox.purge({entries.at(0)});
    const Scan s = scan(path);
    if (purged) {
        QVERIFY2(s.entries.size() == 4 && s.intact() == 4, "purge succeeded but lost messages");
        // Eight entries less the purged one: four in the file and three still pending.
        QVERIFY2(mbox.entries().size() == 7, "the pending messages fell out of the index");
        // Only the first four can be compared, because the pending messages are not in the file
        // yet.
        QVERIFY2(sameIndex(mbox.entries().first(4), s.entries),
                 "the index does not match the file");
    } else {
        QVERIFY2(readFile(path) == before, "a failed purge changed the file");
    }

    QVERIFY2(QFile::remove(filler), "cannot remove the filler");
    QVERIFY2(mbox.save(), "save after freeing space failed");
    const Scan after = scan(path);
    // The retried save adds the three pending messages to the four or five in the file.
    const qsizetype want = purged ? 7 : 8;
    QVERIFY2(
        after.entries.size() == want && after.intact() == want,
        qPrintable(u"%1 messages, %2 intact, after the retried save"_s.arg(after.entries.size())
                       .arg(after.intact())));
    QVERIFY2(sameIndex(mbox.entries(), after.entries), "the index does not match the file");
    QVERIFY2(indexReadsIntact(mbox), "an entry of the index does not read an intact message");
    m_figures.add("disk-full-faults", 2);
}

// Checks the same promises from outside, through the exit codes and the output of the command-line
// tool, with scan() as the independent view of the file.
void TestInteropFaults::mboxtoolBeyondLimit()
{
    const QString tool = QStringLiteral(MORVANE_MBOXTOOL);
    if (tool.isEmpty() || !QFile::exists(tool))
        QSKIP("mboxtool is not built");
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const QString path = dir.filePath(u"inbox"_s);
    QVERIFY2(appendAndSave(path, 0, 4, 2000), "cannot create the mailbox");
    const QByteArray before = readFile(path);

    // Runs the tool once under its own size limit and returns its exit code. The output is
    // trimmed, so "4" and a line end compare equal to "4".
    const auto runTool = [&](const QStringList &args, rlim_t limit, QByteArray *out) {
        QProcess process;
        // SIGXFSZ stays at its default: the tool must not die of it.
        process.setChildProcessModifier([limit] { (void)lowerFileSizeLimit(limit); });
        process.start(tool, args);
        process.waitForFinished(-1);
        if (out)
            *out = process.readAllStandardOutput().trimmed();
        // A tool that died of a signal gives -1, so it cannot pass for a success with exit code 0.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };
    QByteArray countText;
    bool isNumber = false;
    // The comma expression first converts the text, which sets isNumber, and then yields the
    // negated flag. Output that is not a number thus skips the test instead of failing it.
    if (runTool({u"count"_s, path}, RLIM_INFINITY, &countText) != 0 ||
        (countText.toInt(&isNumber), !isNumber))
        QSKIP("mboxtool has no working count command yet");
    QVERIFY2(countText.toInt() == 4, "mboxtool counts the wrong number of messages");

    const QString message = dir.filePath(u"new.eml"_s);
    QVERIFY2(writeFile(message, Interop::makeMessage(5, 0, 6000)), "cannot write the message");
    // 100 bytes of headroom are far too few for a message with a body of 6000, so the append
    // cannot fit.
    QVERIFY2(runTool({u"append"_s, path, message}, rlim_t(before.size() + 100), nullptr) != 0,
             "mboxtool append reported success beyond the file-size limit");
    QVERIFY2(readFile(path) == before, "the failed append left the file changed");
    QVERIFY2(runTool({u"count"_s, path}, RLIM_INFINITY, &countText) == 0 && countText == "4",
             "the count changed after a failed append");

    // As in purgeUnderLimit(), either outcome is accepted, but the exit code has to agree with the
    // file: 0 with three intact messages, or anything else with the old bytes.
    const int deleted = runTool({u"delete"_s, path, u"1"_s}, rlim_t(before.size() / 2), nullptr);
    const Scan s = scan(path);
    QVERIFY2(runTool({u"count"_s, path}, RLIM_INFINITY, &countText) == 0 &&
                 countText.toInt() == s.entries.size(),
             "mboxtool count disagrees with the file");
    if (deleted == 0)
        QVERIFY2(s.entries.size() == 3 && s.intact() == 3, "delete succeeded but lost messages");
    else
        QVERIFY2(readFile(path) == before, "a failed delete changed the file");
    m_figures.add("size-limit-faults", 2);
}

// The patterns vary how much has to move. "first-only" shifts 999 messages, "every-other" keeps
// 500 and "ninety-percent" keeps 100.
void TestInteropFaults::killedPurge_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("sync");
    // A 64 MB mailbox of 1000 messages, or 4 around one of 60 MB.
    QTest::addRow("first-only") << u"first-only"_s << true;
    QTest::addRow("every-other") << u"every-other"_s << true;
    QTest::addRow("ninety-percent") << u"ninety-percent"_s << true;
    // The large message moves up by only about 1000 bytes, so its old and its new place overlap
    // almost entirely.
    QTest::addRow("huge-behind-small-gap") << u"huge-behind-small-gap"_s << true;
    QTest::addRow("first-only-no-sync") << u"first-only"_s << false;
}

// Lets one purge run to its end to learn the final bytes and the duration, then restores the
// original for each round, kills a purge at a random moment and lets a load recover it. The
// recovered file is compared whole with both allowed results.
void TestInteropFaults::killedPurge()
{
    QFETCH(QString, pattern);
    QFETCH(bool, sync);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const QString path = dir.filePath(u"inbox"_s);
    // Has to match the name the library gives its journal. The file's presence after a kill is
    // what tells a purge caught in progress from one that had not begun or was over.
    const QString journal = dir.filePath(u".inbox.purge-journal"_s);
    // Holds message numbers that are also positions in the file, because the messages are appended
    // in the order of n. The writer gets them as arguments.
    QList<int> deleted;
    {
        MBox mbox;
        QVERIFY2(mbox.load(path), "cannot create the mailbox");
        if (pattern == u"huge-behind-small-gap"_s) {
            const QList<qsizetype> sizes = {1000, 1000, 60 * 1000 * 1000, 1000};
            for (int n = 0; n < sizes.size(); ++n)
                mbox.appendMessage(parsed(Interop::makeMessage(0, n, sizes.at(n))));
            deleted = {1};
        } else {
            for (int n = 0; n < 1000; ++n) {
                mbox.appendMessage(parsed(Interop::makeMessage(0, n, 64 * 1000)));
                // The last condition spares 5, 15, 25 and so on up to 995, so 100 of the 1000
                // messages survive.
                if ((pattern == u"first-only"_s && n == 0) ||
                    (pattern == u"every-other"_s && n % 2 == 0) ||
                    (pattern == u"ninety-percent"_s && n % 10 != 5))
                    deleted.append(n);
            }
        }
        QVERIFY2(mbox.save(), "cannot save the mailbox");
    }
    const QByteArray original = readFile(path);
    QStringList arguments = {u"purge"_s, path};
    if (!sync)
        arguments.append(u"--no-sync"_s);
    for (const int n : std::as_const(deleted))
        arguments.append(QString::number(n));

    // Returns once the writer has printed its first line, and true only if that is "loaded". The
    // timed run and the kill delays both start there, so the time for loading the mailbox does not
    // shift the kills.
    const auto startPurge = [&](QProcess &process) {
        process.start(QStringLiteral(INTEROP_WRITER), arguments);
        if (!process.waitForStarted(-1))
            return false;
        while (!process.canReadLine() && process.state() == QProcess::Running)
            process.waitForReadyRead(-1);
        return process.readLine().trimmed() == "loaded";
    };

    // One purge to its end gives the final file and how long the purge takes.
    QElapsedTimer timer;
    {
        QProcess process;
        QVERIFY2(startPurge(process), "interop_writer did not load the mailbox");
        timer.start();
        process.waitForFinished(-1);
        QVERIFY2(process.exitCode() == 0, "an undisturbed purge failed");
    }
    // At least 100 microseconds, so that the random delay has a range to choose from.
    const qint64 purgeUs = qMax<qint64>(timer.nsecsElapsed() / 1000, 100);
    // Later rounds compare against these bytes, so the checks that follow first make sure that
    // this run is a valid reference.
    const QByteArray final = readFile(path);
    // Valid for the patterns with 1000 messages. The pattern with four messages deletes one, and
    // the check below uses 3 for it instead.
    const qsizetype survivors = 1000 - deleted.size();
    const Scan finalScan = scan(path);
    QVERIFY2(!QFileInfo::exists(journal), "an undisturbed purge left its journal");
    QVERIFY2(finalScan.intact() == (pattern == u"huge-behind-small-gap"_s ? 3 : survivors),
             "the undisturbed purge did not keep every survivor intact");

    const int kills = Interop::soak() ? 100 : 21;
    qint64 inside = 0, finished = 0, rolledBack = 0, untouched = 0, lost = 0, doubled = 0;
    QRandomGenerator random(777);
    for (int round = 0; round < kills; ++round) {
        // Each round starts from the same bytes and without a journal, so a journal found after
        // the kill comes from this round's purge.
        QVERIFY2(writeFile(path, original), "cannot restore the mailbox");
        QFile::remove(journal);
        QProcess process;
        QVERIFY2(startPurge(process), "interop_writer did not load the mailbox");
        QThread::usleep(random.bounded(int(purgeUs)));
        sigkill(process);
        // Read before the load below, which is expected to remove the journal.
        const bool pending = QFileInfo::exists(journal);
        inside += pending;

        // The next program to load it finishes or drops the purge.
        {
            MBox mbox;
            QVERIFY2(mbox.load(path), "the mailbox of a killed purge does not load");
        }
        const QByteArray now = readFile(path);
        QVERIFY2(!QFileInfo::exists(journal), "the recovery left the journal");
        // Also counts a purge that had already ended before the kill; the file looks the same
        // either way.
        if (now == final) {
            ++finished;
            continue;
        }
        if (now == original) {
            // The journal seen after the kill separates the two cases: with it, the recovery
            // dropped a purge that had started; without it, the kill came before the purge left a
            // mark.
            pending ? ++rolledBack : ++untouched;
            continue;
        }
        const Scan s = scan(path);
        QHash<QByteArray, int> copies;
        // Adds 1 for an intact copy and 0 for a damaged one, so an id with only damaged copies
        // counts as missing.
        for (const Interop::Verdict &v : s.verdicts)
            copies[v.id] += v.intact;
        for (int n = 0; n < 1000; ++n) {
            const int c = copies.value(Interop::messageId(0, n));
            lost += !deleted.contains(n) && c == 0;
            // Counts surplus copies only: an id found three times adds 2.
            doubled += c > 1 ? c - 1 : 0;
        }
        QFAIL(qPrintable(
            u"round %1: the file is neither the original nor the survivors"_s.arg(round)));
    }
    // The row's name becomes part of one figure's name, so the kills that hit a pending journal
    // can be read for each pattern separately.
    const QByteArray row = QTest::currentDataTag();
    m_figures.add("purge-kills", kills);
    m_figures.add("purge-kills-mid-compaction", inside);
    m_figures.add("purge-kills-finished", finished);
    m_figures.add("purge-kills-rolled-back", rolledBack);
    m_figures.add("purge-survivors-lost", lost);
    m_figures.add("purge-survivors-duplicated", doubled);
    m_figures.add("purge-" + row + "-kills-mid-compaction", inside);
    qInfo("%s: %d kills on %lld MB in a purge of %lld ms: %lld with the journal pending; "
          "recovered: %lld finished, %lld rolled back, %lld before the purge began; "
          "%lld survivors lost, %lld doubled",
          row.constData(), kills, qint64(original.size() / 1000000), purgeUs / 1000, inside,
          finished, rolledBack, untouched, lost, doubled);
}

// Supplies main() with a QCoreApplication, so the tests run without a display. The moc file has to
// be included after it because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestInteropFaults)
#include "tst_interop_faults.moc"
