// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Paths that name no regular file, handed to the mailbox as its file, as the
// source of a copy and as the copy's target. Each is refused at once with a
// message saying what it is, and is left as it was: a FIFO is not blocked
// on, a device not read, a dangling symbolic link not followed. The
// non-blocking open that keeps a FIFO from hanging leaves a regular file's
// descriptor blocking, with no other status flag set.

#include <morvane/mbox.h>

#include "fileio.h"
#include "filekinds.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cstdlib>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using Morvane::MBox;
using Morvane::MBoxEntry;
using namespace TestUtil;

namespace {

const QByteArray oneMessage = separator1 + "Subject: kept\n\nbody\n";

} // namespace

class TestBadInput : public QObject
{
    Q_OBJECT

private:
    // Makes the path of row `name` in `dir`; empty when it cannot be made.
    QString makePath(const QString &name, const MailboxDir &dir)
    {
        if (name.startsWith(u"/dev/"_s))
            return name;
        const QString path = dir.filePath(name);
        if (name == u"fifo"_s)
            return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 ? path : QString();
        if (name == u"directory"_s)
            return QDir().mkdir(path) ? path : QString();
        if (name == u"socket"_s) {
            m_socket = std::make_unique<SocketFile>(path);
            return m_socket->isValid() ? path : QString();
        }
        if (name == u"dangling-symlink"_s)
            return QFile::link(dir.filePath(u"missing-target"_s), path) ? path : QString();
        return dir.filePath(u"missing-directory/inbox"_s);
    }

    std::unique_ptr<SocketFile> m_socket;

private Q_SLOTS:
    void initTestCase() { enableDebugLog(); }
    void cleanup() { m_socket.reset(); }

    void refused_data();
    void refused();
    void regularFileOpensBlocking_data();
    void regularFileOpensBlocking();
};

void TestBadInput::refused_data()
{
    QTest::addColumn<QString>("name");
    // What the refusal says the path is; empty where the open itself fails.
    QTest::addColumn<QString>("kind");

    QTest::newRow("fifo") << u"fifo"_s << u"a FIFO"_s;
    QTest::newRow("dev-null") << u"/dev/null"_s << u"a character device"_s;
    QTest::newRow("dev-zero") << u"/dev/zero"_s << u"a character device"_s;
    QTest::newRow("directory") << u"directory"_s << u"a directory"_s;
    QTest::newRow("socket") << u"socket"_s << u"a socket"_s;
    QTest::newRow("dangling-symlink-not-followed")
        << u"dangling-symlink"_s << u"a symbolic link to a missing file"_s;
    QTest::newRow("missing-directory") << u"missing-directory"_s << QString();
}

// A FIFO that were opened for reading, or a device that were read, would
// block or run on for ever: the watchdog set in main() turns that into a
// failure within seconds.
void TestBadInput::refused()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);

    MailboxDir dir;
    QVERIFY(dir.write(oneMessage));
    const QString path = makePath(name, dir);
    if (path.isEmpty())
        QSKIP("cannot make this kind of file here");
    const QString before = snapshot(path);
    const QString missingTarget = snapshot(dir.filePath(u"missing-target"_s));

    const QString openRefused = kind.isEmpty()
                                    ? u"Cannot open mbox file ` \""_s + path +
                                          u"\" ' FileError: \"No such file or directory\""_s
                                    : u"Cannot open mbox file ` \""_s + path + u"\" ': it is "_s +
                                          kind + u" and no regular file"_s;
    for (const bool readOnly : {false, true}) {
        const QString where = readOnly ? u"read-only: "_s : u"read-write: "_s;
        MBox mbox;
        mbox.setReadOnly(readOnly);
        LogCapture log;
        QVERIFY2(!mbox.load(path), qPrintable(where + u"load() accepted it"_s));
        QVERIFY2(log.take() == QStringList({openRefused, u"Failed to lock"_s}),
                 qPrintable(where + log.joined()));
        QVERIFY(mbox.entries().isEmpty());
        QVERIFY(!mbox.locked());
        QVERIFY2(!mbox.lock(), qPrintable(where + u"lock() succeeded"_s));
        QVERIFY(!mbox.locked());
        QVERIFY2(mbox.readRawMessage(MBoxEntry(0)).isEmpty(), qPrintable(where));
        QVERIFY2(!mbox.purge({MBoxEntry(0)}), qPrintable(where + u"purge() succeeded"_s));
        QVERIFY2(log.take().size() == (readOnly ? 2 : 3),
                 qPrintable(where + u"lock(), read and purge should each be refused once: "_s +
                            log.joined()));

        // The mailbox stays bound to the path: a copy of it is refused too.
        const QString copy = dir.filePath(u"copy"_s);
        QVERIFY2(!mbox.save(copy), qPrintable(where + u"a copy of it was made"_s));
        const QString copyRefused =
            kind.isEmpty() ? u"Cannot copy mbox file \""_s + path + u"\" to \""_s + copy + u'"'
                           : u"Cannot copy mbox file \""_s + path + u"\" to \""_s + copy +
                                 u"\" : the mbox file is "_s + kind + u" and no regular file"_s;
        QVERIFY2(log.take() == QStringList{copyRefused}, qPrintable(where + log.joined()));
        QVERIFY2(!QFileInfo::exists(copy), "a refused copy left a file");
        QVERIFY2(snapshot(path) == before, qPrintable(where + u"now "_s + snapshot(path)));
    }

    // A real mailbox copied onto the path.
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    mbox.appendMessage(makeMessage("Subject: pending\n\nnot saved\n"));
    LogCapture log;
    QVERIFY2(!mbox.save(path), "the copy was written onto it");
    const QString targetRefused =
        kind.isEmpty() ? u"Cannot copy mbox file \""_s + dir.path() + u"\" to \""_s + path + u'"'
                       : u"Cannot copy mbox file \""_s + dir.path() + u"\" to \""_s + path +
                             u"\" : the target is "_s + kind;
    QVERIFY2(log.take() == QStringList{targetRefused}, qPrintable(log.joined()));
    QVERIFY2(snapshot(path) == before, qPrintable(u"now "_s + snapshot(path)));
    QVERIFY2(snapshot(dir.filePath(u"missing-target"_s)) == missingTarget,
             "the target of the dangling link was created");
    QCOMPARE(readFile(dir.path()), oneMessage);
    QCOMPARE(mbox.entries().size(), 2);
}

void TestBadInput::regularFileOpensBlocking_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("access");

    using Morvane::FileIo;
    QTest::newRow("read-only") << int(FileIo::ReadOnly) << O_RDONLY;
    QTest::newRow("read-write") << int(FileIo::ReadWrite) << O_RDWR;
    QTest::newRow("create-exclusive") << int(FileIo::CreateExclusive) << O_RDWR;
}

void TestBadInput::regularFileOpensBlocking()
{
    QFETCH(int, mode);
    QFETCH(int, access);

    MailboxDir dir;
    const auto openMode = Morvane::FileIo::OpenMode(mode);
    if (openMode != Morvane::FileIo::CreateExclusive)
        QVERIFY(dir.write(oneMessage));
    Morvane::FileIo *const io = Morvane::FileIo::system();
    const int fd = io->open(dir.path(), openMode);
    QVERIFY2(fd >= 0, qPrintable(qt_error_string(errno)));
    const int flags = ::fcntl(fd, F_GETFL);
    const int fdFlags = ::fcntl(fd, F_GETFD);
    QVERIFY(io->close(fd));
    QVERIFY(flags >= 0 && fdFlags >= 0);
    QCOMPARE(flags & O_ACCMODE, access);
    QVERIFY2(!(flags & O_NONBLOCK), "the descriptor was left non-blocking");
    QVERIFY2(!(flags & O_APPEND), "the descriptor appends");
    QVERIFY2(fdFlags & FD_CLOEXEC, "the descriptor would be inherited by programs run");
}

int main(int argc, char *argv[])
{
    // Every refusal is immediate; a blocked open or an endless read shows
    // as this watchdog's abort instead of a hang.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "20000");
    QCoreApplication app(argc, argv);
    TestBadInput test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_badinput.moc"
