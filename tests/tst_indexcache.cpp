// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The index cache: whatever happened to the mailbox or to the cache since
// it was written, a load with the cache gives the index a load without it
// gives; a cache that is not the running user's own, is damaged or is of
// other settings is not used; and an unchanged or grown mailbox is not read
// again.

#include <morvane/mbox.h>

#include "faultio.h"
#include "indexcache.h"
#include "testhooks.h"
#include "testutil.h"
#include "toolrun.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

namespace {

constexpr uid_t nobodyUid = 65534;

QByteArray message(const QByteArray &separator, int number, int bodyLines = 3)
{
    QByteArray body;
    for (int i = 0; i < bodyLines; ++i)
        body +=
            "line " + QByteArray::number(i) + " of message " + QByteArray::number(number) + '\n';
    return separator + "Subject: message " + QByteArray::number(number) + "\nStatus: O\n\n" + body +
           '\n';
}

// `count` messages, enough that the sample leaves some entries unchecked.
QByteArray messages(int count, int first = 1)
{
    QByteArray data;
    const QByteArray separators[] = {separator1, separator2, separator3};
    for (int i = 0; i < count; ++i)
        data += message(separators[(first + i) % 3], first + i);
    return data;
}

// The index a load without the cache builds from `path` now.
QByteArray freshIndex(const QString &path, bool contentLength = true,
                      MBox::SeparatorRule rule = MBox::Strict)
{
    MBox fresh;
    fresh.setReadOnly(true);
    fresh.setHonorContentLength(contentLength);
    fresh.setSeparatorRule(rule);
    (void)fresh.load(path);
    return summary(fresh.entries());
}

// A load with the cache, which caches at once.
QByteArray cachedIndex(const QString &path, FileIo *io = nullptr, bool contentLength = true,
                       MBox::SeparatorRule rule = MBox::Strict, bool *loaded = nullptr)
{
    MBox mbox;
    setIndexCacheQuietTime(mbox, 0);
    if (io)
        setFileIo(mbox, io);
    mbox.setHonorContentLength(contentLength);
    mbox.setSeparatorRule(rule);
    const bool ok = mbox.load(path, MBox::UseIndexCache);
    if (loaded)
        *loaded = ok;
    return summary(mbox.entries());
}

QString cacheFolder()
{
    return QString::fromLocal8Bit(qgetenv("XDG_CACHE_HOME")) + u"/morvane-mbox"_s;
}

QString cacheFileOf(const QString &mailbox)
{
    return IndexCache::cachePath(cacheFolder(), QFileInfo(mailbox).canonicalFilePath());
}

// Counts the bytes read through the seam, the cache's included.
class CountingIo : public FaultIo
{
public:
    qint64 readAt(int fd, char *data, qint64 size, quint64 offset) override
    {
        const qint64 got = FaultIo::readAt(fd, data, size, offset);
        if (got > 0)
            bytesRead += got;
        return got;
    }
    qint64 bytesRead = 0;
};

// A genuine cache of `mailbox` with its second entry merged into the first:
// every separator line it names is still in place, so only the trust checks
// stand between it and a wrong index.
bool plantForgedCache(const QString &mailbox, const QString &at)
{
    CachedIndex index;
    QString why;
    if (!IndexCache::decode(readFile(cacheFileOf(mailbox)), &index, &why) || index.count() < 3)
        return false;
    for (qsizetype i = 0; i < index.count(); ++i)
        index.entries.append(index.at(i));
    index.packed.clear();
    index.entries[0].messageSize =
        index.entries[2].offset - index.entries[0].offset - index.entries[0].separatorSize - 2;
    index.entries.removeAt(1);
    QFile::remove(at);
    QFile file(at);
    return file.open(QIODevice::WriteOnly) && file.write(IndexCache::encode(index)) > 0 &&
           file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool usedNoCache(const QStringList &lines)
{
    for (const QString &line : lines) {
        if (line.contains(u"No index cache used"_s) || line.contains(u"cache of mbox file"_s))
            return true;
    }
    return false;
}

enum class Change {
    Nothing,
    Touch,
    AppendBytes,
    AppendByMBox,
    DeliverByProcmail,
    Truncate,
    Rewrite,
    RewriteKeepingTime,
    RemoveByPython,
};

} // namespace

class TestIndexCache : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_cacheHome;
    void applyChange(Change change, const QByteArray &bytes, const MailboxDir &dir);

private Q_SLOTS:
    void initTestCase();
    void init();

    void afterChange_data();
    void afterChange();
    void unchangedAndGrownAreNotReadAgain();
    void ownForgedCacheIsBelieved();
    void checkedAgainstTheFile_data();
    void checkedAgainstTheFile();
    void untrusted_data();
    void untrusted();
    void bitFlipsAnywhere();
    void truncatedAtEveryLength();
    void otherSettings_data();
    void otherSettings();
    void noUsableHome();
    void failedWritesLeaveNothing();
    void toolUsesItByDefault();
};

void TestIndexCache::initTestCase()
{
    enableDebugLog();
    QVERIFY(m_cacheHome.isValid());
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_cacheHome.path()));
}

void TestIndexCache::init()
{
    QDir(cacheFolder()).removeRecursively();
}

void TestIndexCache::applyChange(Change change, const QByteArray &bytes, const MailboxDir &dir)
{
    const QString &path = dir.path();
    QByteArray errors;
    const auto moveTimeOn = [&] {
        QFile file(path);
        const QDateTime modified = QFileInfo(path).lastModified();
        return file.open(QIODevice::ReadWrite) &&
               file.setFileTime(modified.addSecs(1), QFileDevice::FileModificationTime);
    };
    switch (change) {
    case Change::Nothing:
        break;
    case Change::Touch:
        QVERIFY(moveTimeOn());
        break;
    case Change::AppendBytes: {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write(bytes), bytes.size());
        break;
    }
    case Change::AppendByMBox: {
        MBox other;
        QVERIFY(other.load(path));
        QVERIFY(other.appendMessage(makeMessage(bytes)).isValid());
        QVERIFY(other.save());
        break;
    }
    case Change::DeliverByProcmail: {
        const QString rc = dir.filePath(u"procmailrc"_s);
        QVERIFY(writeFile(rc, "LOGFILE=" + QFile::encodeName(dir.filePath(u"procmail.log"_s)) +
                                  "\nDEFAULT=" + QFile::encodeName(path) + "\n:0:\n" +
                                  QFile::encodeName(path) + '\n'));
        QVERIFY2(runsCleanly(u"procmail"_s, {u"-m"_s, rc},
                             "From procmail@example.org Thu Feb 01 10:20:30 2024\n" + bytes,
                             &errors),
                 errors.constData());
        break;
    }
    case Change::Truncate:
        QVERIFY(QFile::resize(path, bytes.toLongLong()));
        break;
    case Change::Rewrite:
    case Change::RewriteKeepingTime: {
        const QDateTime modified = QFileInfo(path).lastModified();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write(bytes), bytes.size());
        QVERIFY(file.resize(bytes.size()));
        QVERIFY(file.setFileTime(change == Change::Rewrite ? modified.addSecs(1) : modified,
                                 QFileDevice::FileModificationTime));
        break;
    }
    case Change::RemoveByPython: {
        const QByteArray script = "import mailbox, sys\n"
                                  "box = mailbox.mbox(sys.argv[1], create=False)\n"
                                  "box.lock()\n"
                                  "box.remove(next(iter(box.keys())))\n"
                                  "box.flush()\n"
                                  "box.unlock()\n"
                                  "box.close()\n";
        QVERIFY2(runsCleanly(python3(), {u"-c"_s, QString::fromUtf8(script), path}, {}, &errors),
                 errors.constData());
        break;
    }
    }
}

void TestIndexCache::afterChange_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QByteArray>("bytes");

    const QByteArray initial = messages(60);
    // Same size, every separator line but the first and last moved: the
    // bytes of message 2 on shifted by one.
    QByteArray shifted = initial;
    const qsizetype second = shifted.indexOf(separator2);
    shifted.insert(second, 'x');
    shifted.chop(1);
    shifted[shifted.size() - 1] = '\n';
    // Same size, one separator line in the middle quoted away: only a
    // sample that misses it leaves the index to refresh()'s rules.
    QByteArray quoted = initial;
    const qsizetype middle = quoted.indexOf(separator1, initial.size() / 2);
    quoted[middle] = '>';
    QByteArray grownInFront = initial;
    grownInFront.replace("Status: O", "Status: RO");

    QTest::newRow("nothing-changed") << Change::Nothing << QByteArray();
    QTest::newRow("only-the-time-changed") << Change::Touch << QByteArray();
    QTest::newRow("grown-by-bytes-in-the-last-message")
        << Change::AppendBytes << QByteArray("more of the body\n");
    QTest::newRow("grown-by-messages-written-by-hand") << Change::AppendBytes << messages(20, 61);
    QTest::newRow("appended-by-another-mbox")
        << Change::AppendByMBox << QByteArray("From: w@example.org\nSubject: new\n\nnew body\n");
    QTest::newRow("delivered-by-procmail")
        << Change::DeliverByProcmail << QByteArray("From: p@example.org\nSubject: p\n\nbody\n");
    QTest::newRow("truncated-into-a-message")
        << Change::Truncate << QByteArray::number(initial.size() / 2 + 7);
    QTest::newRow("truncated-to-nothing") << Change::Truncate << QByteArray("0");
    QTest::newRow("rewritten-same-size-separators-moved") << Change::Rewrite << shifted;
    QTest::newRow("rewritten-same-size-separator-quoted") << Change::Rewrite << quoted;
    QTest::newRow("rewritten-same-size-time-put-back") << Change::RewriteKeepingTime << quoted;
    QTest::newRow("rewritten-in-front-and-grown") << Change::Rewrite << grownInFront;
    QTest::newRow("replaced-by-rename-after-a-removal") << Change::RemoveByPython << QByteArray();
}

void TestIndexCache::afterChange()
{
    QFETCH(Change, change);
    QFETCH(QByteArray, bytes);
    if (change == Change::DeliverByProcmail &&
        QStandardPaths::findExecutable(u"procmail"_s).isEmpty())
        QSKIP("procmail is not installed (package procmail)");
    if (change == Change::RemoveByPython && python3().isEmpty())
        QSKIP("python3 is not installed");

    MailboxDir dir;
    QVERIFY(dir.write(messages(60)));
    QCOMPARE(cachedIndex(dir.path()), freshIndex(dir.path()));
    QVERIFY2(QFileInfo::exists(cacheFileOf(dir.path())), "the first load wrote no cache");

    applyChange(change, bytes, dir);
    if (QTest::currentTestFailed())
        return;
    const QByteArray expected = freshIndex(dir.path());
    QCOMPARE(cachedIndex(dir.path()), expected);
    // And the cache written behind it describes the file as it is now.
    QCOMPARE(cachedIndex(dir.path()), expected);
}

void TestIndexCache::unchangedAndGrownAreNotReadAgain()
{
    MailboxDir dir;
    QByteArray data;
    for (int i = 0; data.size() < 4 * 1024 * 1024; ++i)
        data += message(separator1, i, 200);
    QVERIFY(dir.write(data));
    const QByteArray expected = freshIndex(dir.path());
    QCOMPARE(cachedIndex(dir.path()), expected);
    const qint64 cacheSize = QFileInfo(cacheFileOf(dir.path())).size();
    QVERIFY(cacheSize > 0);

    CountingIo io;
    QCOMPARE(cachedIndex(dir.path(), &io), expected);
    // The cache, the sampled lines and the tail; nowhere near the file.
    QVERIFY2(io.bytesRead < cacheSize + 256 * 1024,
             qPrintable(u"%1 bytes read for an unchanged file"_s.arg(io.bytesRead)));

    const QByteArray lastMessage = message(separator1, 0, 200);
    const QByteArray added = messages(20, 1000);
    QFile file(dir.path());
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(added), added.size());
    file.close();
    CountingIo grown;
    QCOMPARE(cachedIndex(dir.path(), &grown), freshIndex(dir.path()));
    QVERIFY2(grown.bytesRead < cacheSize + 256 * 1024 + lastMessage.size() + added.size(),
             qPrintable(u"%1 bytes read for a grown file"_s.arg(grown.bytesRead)));
}

void TestIndexCache::ownForgedCacheIsBelieved()
{
    // The control for the rows below: a cache of the user's own that
    // passes every check is taken as it is, so a row whose cache was
    // ignored shows the fresh index for that reason alone.
    MailboxDir dir;
    QVERIFY(dir.write(messages(10)));
    (void)cachedIndex(dir.path());
    QVERIFY(plantForgedCache(dir.path(), cacheFileOf(dir.path())));
    const QByteArray forged = cachedIndex(dir.path());
    QVERIFY(forged != freshIndex(dir.path()));
    QCOMPARE(forged.count('\n'), 9);
}

void TestIndexCache::checkedAgainstTheFile_data()
{
    QTest::addColumn<QString>("forgery");
    QTest::newRow("a-separator-line-moved") << u"moved-line"_s;
    QTest::newRow("the-last-line-moved") << u"moved-last-line"_s;
    QTest::newRow("another-tail") << u"tail"_s;
}

void TestIndexCache::checkedAgainstTheFile()
{
    // A cache of the file as it is now by its times, size and inode, whose
    // entries or tail are not the file's: what a change the times cannot
    // show would leave. The file itself tells.
    QFETCH(QString, forgery);
    MailboxDir dir;
    QVERIFY(dir.write(messages(10)));
    const QByteArray expected = freshIndex(dir.path());
    (void)cachedIndex(dir.path());
    const QString cache = cacheFileOf(dir.path());
    CachedIndex index;
    QString why;
    QVERIFY(IndexCache::decode(readFile(cache), &index, &why));
    for (qsizetype i = 0; i < index.count(); ++i)
        index.entries.append(index.at(i));
    index.packed.clear();
    if (forgery == u"tail") {
        index.tail[index.tail.size() / 2] = '#';
    } else {
        CachedEntry &entry = index.entries[forgery == u"moved-line" ? 5 : 9];
        entry.offset += 1;
        entry.messageSize -= 1;
    }
    QVERIFY(writeFile(cache, IndexCache::encode(index)));
    LogCapture log;
    QCOMPARE(cachedIndex(dir.path()), expected);
    QVERIFY2(log.joined().contains(forgery == u"tail" ? u"bytes in front of its end"_s
                                                      : u"separator line is no longer"_s),
             qPrintable(log.joined()));
}

void TestIndexCache::untrusted_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("owned-by-another-user") << u"foreign-owner"_s;
    QTest::newRow("mode-0644") << u"0644"_s;
    QTest::newRow("mode-0666") << u"0666"_s;
    QTest::newRow("symbolic-link-to-a-good-copy") << u"symlink"_s;
    QTest::newRow("hard-linked") << u"hardlink"_s;
    QTest::newRow("directory-at-its-path") << u"directory"_s;
    QTest::newRow("folder-writable-by-others") << u"folder-0777"_s;
    QTest::newRow("folder-owned-by-another-user") << u"folder-foreign"_s;
}

void TestIndexCache::untrusted()
{
    QFETCH(QString, kind);
    const bool needsRoot = kind.contains(u"foreign"_s);
    if (needsRoot && ::geteuid() != 0)
        QSKIP("Giving a file to another user needs root");

    MailboxDir dir;
    QVERIFY(dir.write(messages(10)));
    const QByteArray expected = freshIndex(dir.path());
    (void)cachedIndex(dir.path());
    const QString cache = cacheFileOf(dir.path());
    const QByteArray encodedFolder = QFile::encodeName(cacheFolder());
    const QByteArray encoded = QFile::encodeName(cache);
    QVERIFY(plantForgedCache(dir.path(), cache));
    const QByteArray planted = readFile(cache);
    const QString copy = dir.filePath(u"copy.index"_s);
    if (kind == u"foreign-owner") {
        QCOMPARE(::chown(encoded.constData(), nobodyUid, nobodyUid), 0);
    } else if (kind == u"0644" || kind == u"0666") {
        QCOMPARE(::chmod(encoded.constData(), kind == u"0644" ? 0644 : 0666), 0);
    } else if (kind == u"symlink") {
        QVERIFY(QFile::rename(cache, copy));
        QVERIFY(QFile::link(copy, cache));
    } else if (kind == u"hardlink") {
        QCOMPARE(::link(encoded.constData(), QFile::encodeName(copy).constData()), 0);
    } else if (kind == u"directory") {
        QVERIFY(QFile::remove(cache));
        QVERIFY(QDir().mkdir(cache));
    } else if (kind == u"folder-0777") {
        QCOMPARE(::chmod(encodedFolder.constData(), 0777), 0);
    } else if (kind == u"folder-foreign") {
        QCOMPARE(::chown(encodedFolder.constData(), nobodyUid, nobodyUid), 0);
    }

    LogCapture log;
    QCOMPARE(cachedIndex(dir.path()), expected);
    QVERIFY2(usedNoCache(log.lines()), qPrintable(log.joined()));
    // Nothing at the path is ever written through, nor replaced in a
    // folder that is not the user's alone.
    if (kind == u"symlink" || kind == u"hardlink")
        QCOMPARE(readFile(copy), planted);
    if (kind.startsWith(u"folder"_s)) {
        CachedIndex index;
        QString why;
        QVERIFY(IndexCache::decode(readFile(cache), &index, &why));
        QCOMPARE(index.count(), 9);
    }
}

void TestIndexCache::bitFlipsAnywhere()
{
    MailboxDir dir;
    QVERIFY(dir.write(messages(4)));
    const QByteArray expected = freshIndex(dir.path());
    (void)cachedIndex(dir.path());
    const QString cache = cacheFileOf(dir.path());
    QVERIFY(plantForgedCache(dir.path(), cache));
    const QByteArray genuine = readFile(cache);
    QVERIFY(!genuine.isEmpty());
    // Every byte, one bit of it (a different one from byte to byte): in the
    // mark, the header, the tail, the entries and the seal.
    for (qsizetype at = 0; at < genuine.size(); ++at) {
        QByteArray damaged = genuine;
        damaged[at] = char(damaged.at(at) ^ (1 << (at % 8)));
        QVERIFY(writeFile(cache, damaged));
        LogCapture log;
        const QByteArray index = cachedIndex(dir.path());
        QVERIFY2(index == expected, qPrintable(u"bit flipped at byte %1"_s.arg(at)));
        QVERIFY2(usedNoCache(log.lines()), qPrintable(u"byte %1: %2"_s.arg(at).arg(log.joined())));
        // The load wrote a good cache again: the next flip starts from the
        // forged one.
    }
}

void TestIndexCache::truncatedAtEveryLength()
{
    MailboxDir dir;
    QVERIFY(dir.write(messages(4)));
    const QByteArray expected = freshIndex(dir.path());
    (void)cachedIndex(dir.path());
    const QString cache = cacheFileOf(dir.path());
    QVERIFY(plantForgedCache(dir.path(), cache));
    const QByteArray genuine = readFile(cache);
    for (qsizetype length = 0; length < genuine.size(); ++length) {
        QVERIFY(writeFile(cache, genuine.first(length)));
        LogCapture log;
        QVERIFY2(cachedIndex(dir.path()) == expected, qPrintable(u"cut to %1"_s.arg(length)));
        QVERIFY2(usedNoCache(log.lines()), qPrintable(log.joined()));
    }
}

void TestIndexCache::otherSettings_data()
{
    QTest::addColumn<bool>("contentLength");
    QTest::addColumn<MBox::SeparatorRule>("rule");
    QTest::newRow("content-length-off") << false << MBox::Strict;
    QTest::newRow("loose-separators") << true << MBox::Loose;
}

void TestIndexCache::otherSettings()
{
    QFETCH(bool, contentLength);
    QFETCH(MBox::SeparatorRule, rule);
    // Content-Length spans a separator line, and a bare "From " line
    // follows an empty line: both settings cut this file differently.
    const QByteArray body = "first line\n\n" + separator2 + "inside\n";
    const QByteArray data =
        separator1 + "Subject: a\nContent-Length: " + QByteArray::number(body.size()) + "\n\n" +
        body + "\n" + separator3 + "Subject: b\n\nbody\n\nFrom someone\nSubject: c\n\nbare\n";
    MailboxDir dir;
    QVERIFY(dir.write(data));
    const QByteArray expected = freshIndex(dir.path(), contentLength, rule);
    QVERIFY2(expected != freshIndex(dir.path()), "the setting does not change this index");
    (void)cachedIndex(dir.path());

    LogCapture log;
    QCOMPARE(cachedIndex(dir.path(), nullptr, contentLength, rule), expected);
    QVERIFY2(usedNoCache(log.lines()), qPrintable(log.joined()));

    // The quoting dialect counts too.
    MBox other;
    setIndexCacheQuietTime(other, 0);
    other.setQuoting(MBox::Mboxo);
    log.take();
    QVERIFY(other.load(dir.path(), MBox::UseIndexCache));
    QVERIFY2(usedNoCache(log.lines()), qPrintable(log.joined()));
}

void TestIndexCache::noUsableHome()
{
    MailboxDir dir;
    QVERIFY(dir.write(messages(3)));
    const QByteArray saved = qgetenv("XDG_CACHE_HOME");
    const QByteArray home = qgetenv("HOME");
    qunsetenv("XDG_CACHE_HOME");
    const QString fakeHome = dir.filePath(u"home"_s);
    QVERIFY(QDir().mkdir(fakeHome));
    for (const QByteArray &value : {QByteArray(), QByteArray("relative/home"),
                                    QFile::encodeName(dir.filePath(u"nothing-here"_s))}) {
        qputenv("HOME", value);
        bool loaded = false;
        QCOMPARE(cachedIndex(dir.path(), nullptr, true, MBox::Strict, &loaded),
                 freshIndex(dir.path()));
        QVERIFY(loaded);
    }
    // A HOME of another user's is not used either.
    if (::geteuid() == 0) {
        QCOMPARE(::chown(QFile::encodeName(fakeHome).constData(), nobodyUid, nobodyUid), 0);
        qputenv("HOME", QFile::encodeName(fakeHome));
        QCOMPARE(cachedIndex(dir.path()), freshIndex(dir.path()));
        QVERIFY2(!QFileInfo::exists(fakeHome + u"/.cache"_s), "a cache went into another's HOME");
    }
    qputenv("HOME", home);
    qputenv("XDG_CACHE_HOME", saved);
    QVERIFY(!QFileInfo::exists(cacheFolder()));
}

void TestIndexCache::failedWritesLeaveNothing()
{
    MailboxDir dir;
    QVERIFY(dir.write(messages(5)));
    const QByteArray expected = freshIndex(dir.path());
    // Counted calls of a load that writes a cache: the folders, the new
    // file, its mode, its bytes, the rename; each failed in turn.
    for (int call = 1; call <= 8; ++call) {
        QDir(cacheFolder()).removeRecursively();
        FaultIo io;
        io.setFault(call, FaultIo::Fault::Fail);
        bool loaded = false;
        QCOMPARE(cachedIndex(dir.path(), &io, true, MBox::Strict, &loaded), expected);
        QVERIFY2(loaded, qPrintable(u"call %1"_s.arg(call)));
        const QStringList left = QDir(cacheFolder()).entryList(QDir::Files | QDir::Hidden);
        for (const QString &name : left)
            QVERIFY2(!name.contains(u".new-"_s),
                     qPrintable(u"call %1 left %2"_s.arg(call).arg(name)));
        QCOMPARE(cachedIndex(dir.path()), expected);
    }
}

void TestIndexCache::toolUsesItByDefault()
{
    const QString tool = QStringLiteral(MORVANE_MBOXTOOL);
    if (tool.isEmpty())
        QSKIP("mboxtool is not built");
    MailboxDir dir;
    QVERIFY(dir.write(messages(12)));
    // The tool caches a file only once it has been left alone for a
    // second, and nothing puts a status change time back: wait.
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(dir.path()).constData(), &st), 0);
    const QDateTime changed = QDateTime::fromSecsSinceEpoch(st.st_ctim.tv_sec).addSecs(2);
    while (QDateTime::currentDateTimeUtc() < changed)
        QThread::msleep(50);

    const QString cache = cacheFileOf(dir.path());
    RunResult result = runProgram(tool, {u"count"_s, u"--no-index-cache"_s, dir.path()});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, QByteArray("12\n"));
    QVERIFY2(!QFileInfo::exists(cache), "--no-index-cache wrote a cache");

    result = runProgram(tool, {u"count"_s, dir.path()});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, QByteArray("12\n"));
    QVERIFY2(QFileInfo::exists(cache), "the tool wrote no cache");

    // With the option an existing cache is neither read nor written: a
    // forged one changes nothing, and stays as it is.
    QVERIFY(plantForgedCache(dir.path(), cache));
    const QByteArray planted = readFile(cache);
    result = runProgram(tool, {u"count"_s, u"--no-index-cache"_s, dir.path()});
    QCOMPARE(result.out, QByteArray("12\n"));
    QCOMPARE(readFile(cache), planted);
    result = runProgram(tool, {u"count"_s, dir.path()});
    QCOMPARE(result.out, QByteArray("11\n"));
}

QTEST_GUILESS_MAIN(TestIndexCache)
#include "tst_indexcache.moc"
