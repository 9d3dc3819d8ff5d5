// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// MBoxWatcher following a mailbox while other processes deliver to it,
// rewrite it, remove it and bring it back: every new message is announced
// once, in file order, and no message twice. The watcher runs in this
// process's event loop, the writers in processes of their own.

#include <morvane/mbox.h>
#include <morvane/mboxwatcher.h>

#include "messageidentity.h"
#include "testutil.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <cstdio>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

namespace {

const QString toolPath = QStringLiteral(MORVANE_MBOXTOOL);

// Far more than any run here needs, also under the sanitizers; the bound
// only keeps a broken watcher from hanging the suite.
constexpr int deliveryTimeoutMs = 120000;
constexpr int eventTimeoutMs = 15000;

// Fast enough that a missed report costs a fraction of a second.
constexpr int pollMs = 200;

QByteArray message(const QByteArray &subject, const QByteArray &messageId = {})
{
    QByteArray text = "From: Writer <w@example.org>\nDate: Thu, 01 Feb 2024 10:20:30 +0000\n"
                      "Subject: " +
                      subject + '\n';
    if (!messageId.isEmpty())
        text += "Message-ID: " + messageId + '\n';
    return text + "\nbody of " + subject + '\n';
}

QByteArray stored(const QByteArray &subject, const QByteArray &messageId = {})
{
    return separator1 + message(subject, messageId) + '\n';
}

QByteArray subjectOf(const QByteArray &headers)
{
    for (const QByteArray &line : headers.split('\n')) {
        if (line.startsWith("Subject: "))
            return line.mid(9).trimmed();
    }
    return {};
}

// Everything a watcher says, with the subjects of the messages it
// announced read back through the mailbox as they were announced.
class Recorder
{
public:
    Recorder(MBoxWatcher &watcher, MBox &mbox)
    {
        QObject::connect(
            &watcher, &MBoxWatcher::messagesAdded, [this, &mbox](qsizetype first, qsizetype count) {
                const QList<MBoxEntry> entries = mbox.entries();
                if (count <= 0 || first < 0 || first + count > entries.size()) {
                    badRanges.append(u"%1+%2 of %3"_s.arg(first).arg(count).arg(entries.size()));
                    return;
                }
                ++batches;
                for (qsizetype i = first; i < first + count; ++i)
                    subjects.append(subjectOf(mbox.readMessageHeaders(entries.at(i))));
            });
        QObject::connect(&watcher, &MBoxWatcher::rewritten, [this] {
            ++rewrites;
            // A rewrite is told before the messages it brought.
            subjects.append("<rewritten>");
        });
        QObject::connect(&watcher, &MBoxWatcher::removed, [this] {
            ++removals;
            subjects.append("<removed>");
        });
        QObject::connect(&watcher, &MBoxWatcher::errorOccurred,
                         [this](MBox::Error, const QString &text) { errors.append(text); });
    }

    QByteArrayList subjects;
    QStringList badRanges;
    QStringList errors;
    int batches = 0;
    int rewrites = 0;
    int removals = 0;
};

QByteArrayList numbered(const QByteArray &prefix, int count)
{
    QByteArrayList list;
    for (int i = 1; i <= count; ++i)
        list.append(prefix + ' ' + QByteArray::number(i));
    return list;
}

QString describe(const QByteArrayList &subjects)
{
    QByteArrayList shown = subjects.size() > 24 ? subjects.first(24) : subjects;
    if (subjects.size() > 24)
        shown.append("... (" + QByteArray::number(subjects.size()) + ')');
    return QString::fromUtf8(shown.join(", "));
}

// Runs Python's mailbox on `path` with `script` (the mailbox is `box`,
// locked, and flushed afterwards).
bool runPython(const QString &path, const QByteArray &script, QByteArray *errors)
{
    const QByteArray whole = "import mailbox, sys\n"
                             "box = mailbox.mbox(sys.argv[1], create=False)\n"
                             "box.lock()\n" +
                             script +
                             "box.flush()\n"
                             "box.unlock()\n"
                             "box.close()\n";
    return runsCleanly(python3(), {u"-c"_s, QString::fromUtf8(whole), path}, {}, errors);
}

} // namespace

class TestWatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void deliveriesFromAnotherProcess_data();
    void deliveriesFromAnotherProcess();
    void rewriteByPythonKeepsAndAdds();
    void removedAndBack();
    void changesThroughTheSameMailbox();
    void pendingMessagesAtStart();
    void startWithLoad();
    void rewriteBetweenLoadAndStart();
    void rewriteKeepingEverySize_data();
    void rewriteKeepingEverySize();
    void destroyedInASlot();
    void failedLookIsReportedOnce();
    void identity_data();
    void identity();
};

void TestWatcher::initTestCase()
{
    enableDebugLog();
}

void TestWatcher::deliveriesFromAnotherProcess_data()
{
    QTest::addColumn<QString>("deliverer");
    QTest::addColumn<int>("count");
    // procmail locks with FILE.lock and fcntl(); the watcher takes the
    // kernel lock only, so that procmail never finds the lock file taken
    // (it would sleep 8 s). Back to back, procmail holds the kernel lock
    // nearly all the time and the watcher's looks wait for a gap; a pause
    // between deliveries, as mail comes, lets it look in between.
    QTest::newRow("procmail") << u"procmail"_s << 200;
    // mboxtool append: the library, in a process of its own.
    QTest::newRow("library") << u"library"_s << 200;
}

// A fresh, empty mailbox; 200 deliveries one after the other from a child
// process while the watcher runs in this process's event loop.
void TestWatcher::deliveriesFromAnotherProcess()
{
    QFETCH(QString, deliverer);
    QFETCH(int, count);
    MailboxDir dir;
    QVERIFY(dir.write({}));
    QString script;
    QStringList arguments;
    if (deliverer == u"procmail") {
        if (QStandardPaths::findExecutable(u"procmail"_s).isEmpty())
            QSKIP("procmail is not installed (package procmail)");
        const QString rc = dir.filePath(u"procmailrc"_s);
        // The second colon of ":0:" makes procmail lock with FILE.lock.
        QVERIFY(writeFile(rc, "LOGFILE=" + QFile::encodeName(dir.filePath(u"procmail.log"_s)) +
                                  "\nDEFAULT=" + QFile::encodeName(dir.path()) + "\n:0:\n" +
                                  QFile::encodeName(dir.path()) + '\n'));
        script = u"i=1; while [ $i -le $2 ]; do "
                 "printf 'From procmail@example.org Thu Feb 01 10:20:30 2024\\nFrom: Writer "
                 "<w@example.org>\\nSubject: procmail %d\\n\\nbody %d\\n' $i $i | "
                 "procmail -m \"$1\" || exit 1; i=$((i+1)); sleep 0.01; done"_s;
        arguments = {u"-c"_s, script, u"deliverer"_s, rc, QString::number(count)};
    } else {
        if (toolPath.isEmpty())
            QSKIP("mboxtool is not built");
        script = u"i=1; while [ $i -le $3 ]; do "
                 "printf 'From: Writer <w@example.org>\\nSubject: library %d\\nMessage-ID: "
                 "<%d@library.test>\\n\\nbody %d\\n' $i $i $i | "
                 "\"$1\" --no-sync append \"$2\" >/dev/null || exit 1; i=$((i+1)); done"_s;
        arguments = {u"-c"_s, script, u"deliverer"_s, toolPath, dir.path(), QString::number(count)};
    }

    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::KernelLock));
    mbox.setReadOnly(true);
    MBoxWatcher watcher(&mbox);
    watcher.setPollInterval(pollMs);
    Recorder recorder(watcher, mbox);
    QVERIFY(watcher.start(dir.path()));

    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(u"/bin/sh"_s, arguments);
    QVERIFY2(writer.waitForStarted(30000), qPrintable(writer.errorString()));
    const QByteArrayList expected = numbered(deliverer.toUtf8(), count);
    // The event loop runs while the deliveries go on.
    QTRY_VERIFY2_WITH_TIMEOUT(recorder.subjects.size() >= count ||
                                  writer.state() == QProcess::NotRunning,
                              qPrintable(describe(recorder.subjects)), deliveryTimeoutMs);
    QVERIFY(writer.state() == QProcess::NotRunning || writer.waitForFinished(deliveryTimeoutMs));
    QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(writer.exitCode(), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(recorder.subjects.size() >= count,
                              qPrintable(describe(recorder.subjects)), eventTimeoutMs);
    // One look more, after the last delivery: it says all there is to say
    // before it returns, and nothing else comes.
    watcher.check();
    QVERIFY2(recorder.subjects == expected,
             qPrintable(u"announced "_s + describe(recorder.subjects)));
    QVERIFY2(recorder.badRanges.isEmpty(), qPrintable(recorder.badRanges.join(u", "_s)));
    QCOMPARE(mbox.entries().size(), qsizetype(count));
    // A look may find the lock taken for longer than it waits (procmail
    // holds it nearly all the time): it says so and the next look goes on.
    qInfo("%d deliveries announced in %d signals; %lld runs of failed looks", count,
          recorder.batches, qint64(recorder.errors.size()));
}

// Python's mailbox removes two messages, marks two as read (writing Status
// headers into them) and adds three, in one rewrite that replaces the file:
// exactly the three are announced, behind the rewrite. Half the messages
// carry a Message-ID and half do not, so that both kinds of identity count.
void TestWatcher::rewriteByPythonKeepsAndAdds()
{
    if (python3().isEmpty())
        QSKIP("python3 is not installed");
    MailboxDir dir;
    QByteArray file;
    for (int i = 1; i <= 10; ++i) {
        const QByteArray subject = "old " + QByteArray::number(i);
        file += stored(subject, i % 2 ? "<old" + QByteArray::number(i) + "@example.org>" : "");
    }
    QVERIFY(dir.write(file));
    MBox mbox;
    mbox.setReadOnly(true);
    QVERIFY(mbox.load(dir.path()));
    MBoxWatcher watcher(&mbox);
    watcher.setPollInterval(pollMs);
    Recorder recorder(watcher, mbox);
    QVERIFY(watcher.start());
    // Nothing is new at the start.
    watcher.check();
    QVERIFY2(recorder.subjects.isEmpty(), qPrintable(describe(recorder.subjects)));

    QByteArray errors;
    QVERIFY2(runPython(dir.path(),
                       "keys = sorted(box.keys())\n"
                       "box.remove(keys[0])\n"
                       "box.remove(keys[5])\n"
                       "for key in (keys[3], keys[4]):\n"
                       "    kept = box[key]\n"
                       "    kept.set_flags('RO')\n"
                       "    box[key] = kept\n"
                       "for n in (1, 2, 3):\n"
                       "    text = ('From: Writer <w@example.org>\\nSubject: added %d\\n' % n)\n"
                       "    if n != 2:\n"
                       "        text += 'Message-ID: <added%d@example.org>\\n' % n\n"
                       "    box.add(mailbox.mboxMessage(text + '\\nbody of added %d\\n' % n))\n",
                       &errors),
             errors.constData());
    QVERIFY2(readFile(dir.path()).count("\nStatus: RO\n") == 2, "Python wrote no Status headers");
    const QByteArrayList expected = {"<rewritten>", "added 1", "added 2", "added 3"};
    QTRY_VERIFY2_WITH_TIMEOUT(recorder.subjects.size() >= expected.size(),
                              qPrintable(describe(recorder.subjects)), eventTimeoutMs);
    watcher.check();
    QVERIFY2(recorder.subjects == expected, qPrintable(describe(recorder.subjects)));
    QCOMPARE(mbox.entries().size(), 11);
    QVERIFY2(recorder.errors.isEmpty(), qPrintable(recorder.errors.join(u"; "_s)));
}

// The file is removed (the watcher says so once and creates nothing), then
// another file comes in its place by a rename, holding two of the old
// messages and one new: the rewrite and the new one are told, nothing else.
void TestWatcher::removedAndBack()
{
    MailboxDir dir;
    QVERIFY(dir.write(stored("one", "<one@example.org>") + stored("two") + stored("three")));
    MBox mbox;
    mbox.setReadOnly(true);
    QVERIFY(mbox.load(dir.path()));
    MBoxWatcher watcher(&mbox);
    watcher.setPollInterval(pollMs);
    Recorder recorder(watcher, mbox);
    QVERIFY(watcher.start());

    QVERIFY(QFile::remove(dir.path()));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.removals, 1, eventTimeoutMs);
    // Looks go on while it is gone, and say it once.
    watcher.check();
    QCOMPARE(recorder.removals, 1);
    QVERIFY2(!QFile::exists(dir.path()), "the watcher created the removed mailbox");
    QVERIFY2(recorder.errors.isEmpty(), qPrintable(recorder.errors.join(u"; "_s)));

    const QString made = dir.filePath(u"made"_s);
    QVERIFY(writeFile(made, stored("two") + stored("new") + stored("one", "<one@example.org>")));
    QVERIFY(QFile::rename(made, dir.path()));
    const QByteArrayList expected = {"<removed>", "<rewritten>", "new"};
    QTRY_VERIFY2_WITH_TIMEOUT(recorder.subjects.size() >= expected.size(),
                              qPrintable(describe(recorder.subjects)), eventTimeoutMs);
    watcher.check();
    QVERIFY2(recorder.subjects == expected, qPrintable(describe(recorder.subjects)));

    // Gone once more, and said once more.
    QVERIFY(QFile::remove(dir.path()));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.removals, 2, eventTimeoutMs);
}

// What the caller does through the watched mailbox is its own doing: a
// purge and a save of its own are not announced; a delivery behind them is.
void TestWatcher::changesThroughTheSameMailbox()
{
    MailboxDir dir;
    QVERIFY(dir.write(stored("one") + stored("two") + stored("three")));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    MBoxWatcher watcher(&mbox);
    watcher.setPollInterval(pollMs);
    Recorder recorder(watcher, mbox);
    QVERIFY(watcher.start());

    QVERIFY(mbox.purge({mbox.entries().first()}));
    QVERIFY(mbox.appendMessage(makeMessage(message("ours"))).isValid());
    // Not saved yet: never announced while pending.
    watcher.check();
    QVERIFY(mbox.save());
    watcher.check();
    {
        MBox other;
        QVERIFY(other.load(dir.path()));
        QVERIFY(other.appendMessage(makeMessage(message("theirs"))).isValid());
        QVERIFY(other.save());
    }
    QTRY_VERIFY2_WITH_TIMEOUT(!recorder.subjects.isEmpty(), "the delivery was not announced",
                              eventTimeoutMs);
    watcher.check();
    QVERIFY2(recorder.subjects == QByteArrayList{"theirs"},
             qPrintable(describe(recorder.subjects)));
    QCOMPARE(mbox.entries().size(), 4);
}

// Unsaved messages of the caller's at start() are not the file's: the
// file's messages are known, the unsaved one is not announced, once saved
// neither, and a delivery by another program is.
void TestWatcher::pendingMessagesAtStart()
{
    MailboxDir dir;
    QVERIFY(dir.write(stored("one") + stored("two")));
    MBox mbox;
    QVERIFY(mbox.load(dir.path()));
    QVERIFY(mbox.appendMessage(makeMessage(message("ours"))).isValid());
    MBoxWatcher watcher(&mbox);
    watcher.setPollInterval(pollMs);
    Recorder recorder(watcher, mbox);
    QVERIFY(watcher.start());
    {
        MBox other;
        QVERIFY(other.load(dir.path()));
        QVERIFY(other.appendMessage(makeMessage(message("theirs"))).isValid());
        QVERIFY(other.save());
    }
    QTRY_VERIFY2_WITH_TIMEOUT(!recorder.subjects.isEmpty(), "the delivery was not announced",
                              eventTimeoutMs);
    QVERIFY(mbox.save());
    watcher.check();
    QVERIFY2(recorder.subjects == QByteArrayList{"theirs"},
             qPrintable(describe(recorder.subjects)));
    QCOMPARE(mbox.entries().size(), 4);
    QCOMPARE(subjectOf(mbox.readMessageHeaders(mbox.entries().at(2))), "theirs");
}

// start(fileName) loads the mailbox with the caller's settings and knows
// its messages from that load; a load that fails starts nothing.
void TestWatcher::startWithLoad()
{
    MailboxDir dir;
    QVERIFY(dir.write(stored("one") + stored("two")));
    MBox mbox;
    QVERIFY(mbox.setLockType(MBox::KernelLock));
    mbox.setReadOnly(true);
    MBoxWatcher watcher(&mbox);
    watcher.setPollInterval(pollMs);
    Recorder recorder(watcher, mbox);
    QVERIFY(!watcher.start(dir.filePath(u"missing"_s)));
    QVERIFY(!watcher.isActive());
    QVERIFY2(!QFile::exists(dir.filePath(u"missing"_s)), "a read-only start created the file");

    QVERIFY(watcher.start(dir.path(), MBox::KeepLock));
    QVERIFY(watcher.isActive());
    // The load's lock, kept as asked.
    QVERIFY(mbox.locked());
    QCOMPARE(mbox.entries().size(), 2);
    QVERIFY(mbox.unlock());
    // Started already: another file is refused.
    QVERIFY(!watcher.start(dir.path()));
    {
        MBox other;
        QVERIFY(other.load(dir.path()));
        QVERIFY(other.appendMessage(makeMessage(message("three"))).isValid());
        QVERIFY(other.save());
    }
    QTRY_VERIFY2_WITH_TIMEOUT(!recorder.subjects.isEmpty(), "the delivery was not announced",
                              eventTimeoutMs);
    watcher.check();
    QVERIFY2(recorder.subjects == QByteArrayList{"three"}, qPrintable(describe(recorder.subjects)));

    // Stopped, nothing is announced; started again, the index as it then
    // is counts as there.
    watcher.stop();
    QVERIFY(!watcher.isActive());
    {
        MBox other;
        QVERIFY(other.load(dir.path()));
        QVERIFY(other.appendMessage(makeMessage(message("four"))).isValid());
        QVERIFY(other.save());
    }
    watcher.check();
    QCOMPARE(recorder.subjects.size(), 1);
}

// A rewrite between load() and start() cannot be told apart from what the
// caller knew: rewritten() comes, and nothing is announced, as the
// contract says. Later mail is announced as always.
void TestWatcher::rewriteBetweenLoadAndStart()
{
    MailboxDir dir;
    QVERIFY(dir.write(stored("one") + stored("two")));
    MBox mbox;
    mbox.setReadOnly(true);
    QVERIFY(mbox.load(dir.path()));
    const QString made = dir.filePath(u"made"_s);
    QVERIFY(writeFile(made, stored("two") + stored("newer")));
    QVERIFY(std::rename(QFile::encodeName(made).constData(),
                        QFile::encodeName(dir.path()).constData()) == 0);
    MBoxWatcher watcher(&mbox);
    watcher.setPollInterval(pollMs);
    Recorder recorder(watcher, mbox);
    QVERIFY(watcher.start());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.rewrites, 1, eventTimeoutMs);
    {
        MBox other;
        QVERIFY(other.load(dir.path()));
        QVERIFY(other.appendMessage(makeMessage(message("later"))).isValid());
        QVERIFY(other.save());
    }
    QTRY_VERIFY2_WITH_TIMEOUT(recorder.subjects.size() >= 2,
                              qPrintable(describe(recorder.subjects)), eventTimeoutMs);
    watcher.check();
    QVERIFY2((recorder.subjects == QByteArrayList{"<rewritten>", "later"}),
             qPrintable(describe(recorder.subjects)));
}

void TestWatcher::rewriteKeepingEverySize_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("replaced-by-a-rename") << false;
    QTest::newRow("overwritten-in-place") << true;
}

// A rewrite that removes a message and adds one of the same size leaves an
// index that looks as before (same offsets, same sizes): the header blocks
// show the new message, which is announced.
void TestWatcher::rewriteKeepingEverySize()
{
    QFETCH(bool, inPlace);
    MailboxDir dir;
    QVERIFY(dir.write(stored("one") + stored("two")));
    MBox mbox;
    mbox.setReadOnly(true);
    MBoxWatcher watcher(&mbox);
    watcher.setPollInterval(pollMs);
    Recorder recorder(watcher, mbox);
    QVERIFY(watcher.start(dir.path()));
    const QByteArray rewritten = stored("two") + stored("new");
    QCOMPARE(rewritten.size(), readFile(dir.path()).size());
    if (inPlace) {
        QFile file(dir.path());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write(rewritten), rewritten.size());
    } else {
        const QString made = dir.filePath(u"made"_s);
        QVERIFY(writeFile(made, rewritten));
        QVERIFY(std::rename(QFile::encodeName(made).constData(),
                            QFile::encodeName(dir.path()).constData()) == 0);
    }
    const QByteArrayList expected = {"<rewritten>", "new"};
    QTRY_VERIFY2_WITH_TIMEOUT(recorder.subjects.size() >= expected.size(),
                              qPrintable(describe(recorder.subjects)), eventTimeoutMs);
    watcher.check();
    QVERIFY2(recorder.subjects == expected, qPrintable(describe(recorder.subjects)));
}

// A slot may destroy the watcher while it announces.
void TestWatcher::destroyedInASlot()
{
    MailboxDir dir;
    QVERIFY(dir.write(stored("one")));
    MBox mbox;
    mbox.setReadOnly(true);
    QVERIFY(mbox.load(dir.path()));
    auto *watcher = new MBoxWatcher(&mbox);
    QPointer<MBoxWatcher> guard(watcher);
    int calls = 0;
    connect(watcher, &MBoxWatcher::rewritten, this, [&] {
        ++calls;
        delete watcher;
    });
    QVERIFY(watcher->start());
    // A rewrite that brings a message: rewritten() comes first and deletes
    // the watcher, which then announces nothing more.
    const QString made = dir.filePath(u"made"_s);
    QVERIFY(writeFile(made, stored("new") + stored("one")));
    // Over the old file, as mail programs replace a mailbox.
    QVERIFY(std::rename(QFile::encodeName(made).constData(),
                        QFile::encodeName(dir.path()).constData()) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), eventTimeoutMs);
    QCOMPARE(calls, 1);
}

// A look that fails for another reason than a removal (here: a directory
// in the file's place) says so once, with the mailbox's error, and the
// watcher goes on once the file is back.
void TestWatcher::failedLookIsReportedOnce()
{
    MailboxDir dir;
    QVERIFY(dir.write(stored("one")));
    MBox mbox;
    mbox.setReadOnly(true);
    QVERIFY(mbox.load(dir.path()));
    MBoxWatcher watcher(&mbox);
    watcher.setPollInterval(pollMs);
    Recorder recorder(watcher, mbox);
    QSignalSpy failures(&watcher, &MBoxWatcher::errorOccurred);
    QVERIFY(watcher.start());

    QVERIFY(QFile::remove(dir.path()));
    QVERIFY(QDir().mkdir(dir.path()));
    QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, eventTimeoutMs);
    // The mailbox's own error, as it stands.
    QCOMPARE(failures.first().at(0).value<MBox::Error>(), mbox.error());
    QCOMPARE(failures.first().at(1).toString(), mbox.errorString());
    watcher.check();
    watcher.check();
    QCOMPARE(failures.size(), 1);
    QVERIFY2(recorder.removals == 0, "a directory in the file's place was taken for a removal");

    QVERIFY(QDir().rmdir(dir.path()));
    QVERIFY(writeFile(dir.path(), stored("one") + stored("two")));
    QTRY_VERIFY2_WITH_TIMEOUT(recorder.subjects.contains("two"),
                              qPrintable(describe(recorder.subjects)), eventTimeoutMs);
    QCOMPARE(recorder.subjects.count("two"), 1);
    QCOMPARE(recorder.subjects.count("one"), 0);
}

void TestWatcher::identity_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<bool>("same");
    const QByteArray plain = "From: a@example.org\nSubject: hello\n";
    QTest::newRow("status-headers-written-in")
        << plain
        << QByteArray(plain + "Status: RO\nX-Status: A\nX-UID: 7\nX-Keywords: $label1\n"
                              "Content-Length: 12\nLines: 1\n")
        << true;
    QTest::newRow("x-imapbase-written-into-the-first")
        << plain << QByteArray("X-IMAPbase: 1700000000 0000000002\n" + plain) << true;
    QTest::newRow("x-mozilla-status-changed")
        << QByteArray(plain + "X-Mozilla-Status: 0001\nX-Mozilla-Status2: 00000000\n")
        << QByteArray(plain + "X-Mozilla-Status: 0005\nX-Mozilla-Status2: 10000000\n") << true;
    QTest::newRow("crlf-line-ends")
        << plain << QByteArray("From: a@example.org\r\nSubject: hello\r\n") << true;
    QTest::newRow("another-subject")
        << plain << QByteArray("From: a@example.org\nSubject: hello again\n") << false;
    QTest::newRow("folded-subject-differs") << QByteArray("Subject: hello\n world\n")
                                            << QByteArray("Subject: hello\n\tthere\n") << false;
    QTest::newRow("same-message-id-other-headers")
        << QByteArray("Message-ID: <x@example.org>\nSubject: a\n")
        << QByteArray("Subject: b\nMessage-Id:   <x@example.org> (copy)\n") << true;
    QTest::newRow("other-message-id")
        << QByteArray("Message-ID: <x@example.org>\n" + plain)
        << QByteArray("Message-ID: <y@example.org>\n" + plain) << false;
    QTest::newRow("message-id-against-none")
        << QByteArray("Message-ID: <x@example.org>\n" + plain) << plain << false;
}

// The identity leaves out what mail programs write into messages they keep
// and nothing else. The body size is the same in every row: the message
// size grows with the header block.
void TestWatcher::identity()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(bool, same);
    constexpr quint64 body = 100;
    const QByteArray a = messageIdentity(first, quint64(first.size()) + 1 + body);
    const QByteArray b = messageIdentity(second, quint64(second.size()) + 1 + body);
    QCOMPARE(a.size(), 16);
    QCOMPARE(a == b, same);
    // The body's size counts where there is no Message-ID.
    if (!first.contains("Message-ID"))
        QVERIFY(messageIdentity(first, quint64(first.size()) + 2 + body) != a);
}

QTEST_GUILESS_MAIN(TestWatcher)
#include "tst_watcher.moc"
