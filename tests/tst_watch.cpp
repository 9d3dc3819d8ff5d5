// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// mboxtool watch, run as a child process the way a user runs it, while
// other programs deliver to, purge, remove and recreate the mailbox.

#include <morvane/mbox.h>

#include "testutil.h"
#include "toolrun.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

using namespace Morvane;
using namespace TestUtil;
using namespace Qt::StringLiterals;

namespace {

// Path of the tool as the build passes it in; an empty string means it was not built, and
// initTestCase() then skips the whole suite.
const QString toolPath = QStringLiteral(MORVANE_MBOXTOOL);

// Generous: watch looks at least every 0.3 s here, and notices most
// changes at once; the bound only keeps a broken watch from hanging.
constexpr int eventTimeoutMs = 15000;

// Who removes the first two messages in followsDeliveriesAndPurges(). Both ways have to give the
// same events from watch.
enum class Purger { MboxtoolDelete, Python };

QByteArray content(const QByteArray &subject)
{
    return "From: Writer <w@example.org>\nDate: Thu, 01 Feb 2024 10:20:30 +0000\nSubject: " +
           subject + "\n\nbody of " + subject + "\n";
}

// Delivers through an MBox of its own, separate from the one in the watch process. The lock type
// is chosen before load(), so that it covers the load as well as the save. False means that some
// step failed, and the steps after it were not tried.
bool deliver(const QString &path, const QByteArray &subject, bool lock = false)
{
    MBox writer;
    if (lock && !writer.setLockType(MBox::DotlockTool))
        return false;
    return writer.load(path) && writer.appendMessage(makeMessage(content(subject))).isValid() &&
           writer.save();
}

// The next line watch prints as a JSON object; an empty object when none
// comes in time.
QJsonObject nextEvent(QProcess &watch)
{
    // One deadline for the whole line: output that arrives in pieces does not start the time
    // again.
    QDeadlineTimer deadline(eventTimeoutMs);
    // Looks at the buffer before it waits. One read may bring several lines, such as a rewrite and
    // the new messages behind it, and waiting for more output would then time out with the next
    // event already here.
    while (!watch.canReadLine()) {
        if (deadline.hasExpired() || !watch.waitForReadyRead(int(deadline.remainingTime())))
            return {};
    }
    // A line that is not a JSON object gives an empty object too, so callers see it fail on the
    // missing "event" value just like a timeout.
    return QJsonDocument::fromJson(watch.readLine()).object();
}

} // namespace

// Each event test writes a mailbox with one message, starts watch on it and reads the listing of
// that message, which shows that the mailbox has been read and that changes may begin. It then
// changes the file and takes one line of output per expected event, in order. As lines are
// consumed strictly one by one, an extra or repeated event shows up as a mismatch at the next
// read, or as leftover output when the process is stopped. usageErrors() instead runs commands
// that have to end by themselves.
class TestWatch : public QObject
{
    Q_OBJECT

private:
    // Starts watch --json --all on `path`, which holds one message, and
    // waits until it has listed it.
    void startWatch(QProcess &watch, const QString &path, const QStringList &options = {});
    // Takes one event and checks that it announces this message under this number, counted from 1.
    // A failed check returns from the helper only, so callers have to ask
    // QTest::currentTestFailed() before they go on; the same holds for startWatch().
    void verifyNew(QProcess &watch, int number, const QString &subject);
    // Comes last in a test: it expects every line of output to have been read already, and watch
    // to be still running.
    void verifyStopsWith(QProcess &watch, int signal);

private Q_SLOTS:
    void initTestCase();
    void followsDeliveriesAndPurges_data();
    void followsDeliveriesAndPurges();
    void rewriteBringingMail();
    void removedMailboxComesBack();
    void interruptEndsIt();
    void textLines();
    void usageErrors_data();
    void usageErrors();
};

void TestWatch::initTestCase()
{
    // A skip in initTestCase() skips all the test functions, so none of them checks for the tool
    // again.
    if (toolPath.isEmpty())
        QSKIP("mboxtool is not built");
}

void TestWatch::startWatch(QProcess &watch, const QString &path, const QStringList &options)
{
    // `options` go in front of the command name, where mboxtool takes --lock. Without --all there
    // would be no line for the message already there, and so no sign that watch is ready.
    watch.start(toolPath, options + QStringList{u"watch"_s, u"--json"_s, u"--all"_s,
                                                u"--interval"_s, u"0.3"_s, path});
    QVERIFY2(watch.waitForStarted(30000), qPrintable(watch.errorString()));
    const QJsonObject existing = nextEvent(watch);
    QVERIFY2(existing.value(u"event"_s) == u"existing"_s,
             qPrintable(u"instead of the existing message: "_s +
                        QString::fromUtf8(QJsonDocument(existing).toJson(QJsonDocument::Compact)) +
                        u" "_s + QString::fromUtf8(watch.readAllStandardError())));
    QCOMPARE(existing.value(u"number"_s).toInt(), 1);
}

void TestWatch::verifyNew(QProcess &watch, int number, const QString &subject)
{
    const QJsonObject event = nextEvent(watch);
    const QString shown = QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact));
    QVERIFY2(event.value(u"event"_s) == u"new"_s,
             qPrintable(u"expected message %1, got %2"_s.arg(subject, shown)));
    // The number is the message's place in the file as it now is, so it shows whether watch counts
    // correctly after a purge.
    QVERIFY2(event.value(u"subject"_s) == subject && event.value(u"number"_s).toInt() == number,
             qPrintable(u"expected message %1 as number %2, got %3"_s.arg(subject).arg(number).arg(
                 shown)));
    QCOMPARE(event.value(u"address"_s).toString(), u"w@example.org"_s);
}

void TestWatch::verifyStopsWith(QProcess &watch, int signal)
{
    // A plain kill() rather than QProcess::terminate(), so that SIGINT can be tested as well as
    // SIGTERM.
    QVERIFY(::kill(pid_t(watch.processId()), signal) == 0);
    if (!watch.waitForFinished(eventTimeoutMs)) {
        watch.kill();
        QFAIL("watch did not end on the signal");
    }
    // A process that dies of the signal's default action is reported as CrashExit. NormalExit with
    // code 0 therefore shows that watch handled the signal and ended by itself.
    QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
    QVERIFY2(watch.exitCode() == 0, watch.readAllStandardError().constData());
    // Catches events that no check asked for, such as a message announced twice after the last one
    // read.
    QVERIFY2(watch.readAllStandardOutput().isEmpty(), "watch printed more than expected");
}

void TestWatch::followsDeliveriesAndPurges_data()
{
    QTest::addColumn<Purger>("purger");
    QTest::newRow("purged-in-place-by-mboxtool-delete") << Purger::MboxtoolDelete;
    QTest::newRow("purged-by-python-replacing-the-file") << Purger::Python;
}

// The numbers: one message at the start and three deliveries, announced as 2, 3 and 4, make four.
// Removing two leaves a count of 2, and the delivery after that is number 3 again.
void TestWatch::followsDeliveriesAndPurges()
{
    QFETCH(Purger, purger);
    if (purger == Purger::Python && python3().isEmpty())
        QSKIP("python3 is not installed");
    // Everyone takes the same lock, as mail programs sharing a mailbox do:
    // without it watch could look while the purge is half done.
    if (QStandardPaths::findExecutable(u"mutt_dotlock"_s).isEmpty())
        QSKIP("mutt_dotlock is not installed (package mutt)");
    const QStringList lock = {u"--lock"_s, u"dotlock"_s};

    MailboxDir dir;
    QVERIFY(dir.write(separator1 + "Subject: there before\n\nbody\n\n"));
    QProcess watch;
    startWatch(watch, dir.path(), lock);
    if (QTest::currentTestFailed())
        return;

    // Waits for each announcement before the next delivery, so every message comes in a change of
    // its own.
    for (int i = 1; i <= 3; ++i) {
        const QByteArray subject = "delivery " + QByteArray::number(i);
        QVERIFY2(deliver(dir.path(), subject, true), "cannot deliver");
        verifyNew(watch, 1 + i, QString::fromLatin1(subject));
        if (QTest::currentTestFailed())
            return;
    }

    // Another program removes the first two messages.
    QByteArray errors;
    // mboxtool numbers messages from 1, while the Python script takes the first two of the sorted
    // keys. Python's remove() leaves the other keys as they are until the flush, so keys[1] is
    // still the second message after keys[0] is gone.
    if (purger == Purger::MboxtoolDelete) {
        QVERIFY2(runsCleanly(toolPath, lock + QStringList{u"delete"_s, dir.path(), u"1"_s, u"2"_s},
                             {}, &errors),
                 errors.constData());
    } else {
        const QString script = u"import mailbox, sys\n"
                               "box = mailbox.mbox(sys.argv[1], create=False)\n"
                               "box.lock()\n"
                               "keys = sorted(box.keys())\n"
                               "box.remove(keys[0])\n"
                               "box.remove(keys[1])\n"
                               "box.flush()\n"
                               "box.unlock()\n"
                               "box.close()\n"_s;
        QVERIFY2(runsCleanly(python3(), {u"-c"_s, script, dir.path()}, {}, &errors),
                 errors.constData());
    }
    // The two messages that stay are part of the count and get no line of their own; a "new" event
    // for one of them would be read in place of the next delivery.
    const QJsonObject rewritten = nextEvent(watch);
    QCOMPARE(rewritten.value(u"event"_s).toString(), u"rewritten"_s);
    QCOMPARE(rewritten.value(u"count"_s).toInt(), 2);

    // Nothing else comes in between: the next line is the next delivery.
    QVERIFY2(deliver(dir.path(), "after the purge", true), "cannot deliver");
    verifyNew(watch, 3, u"after the purge"_s);
    if (QTest::currentTestFailed())
        return;
    verifyStopsWith(watch, SIGTERM);
}

// Three messages less one plus two make the count of 4. The kept ones become 1 and 2, so the added
// ones have to be announced as 3 and 4.
void TestWatch::rewriteBringingMail()
{
    // Python's mailbox removes a message, marks one as read (a Status
    // header written into it) and adds two, in one rewrite: only the two
    // are new. The messages carry no Message-ID, so they are told apart by
    // their headers and body sizes.
    if (python3().isEmpty())
        QSKIP("python3 is not installed");
    if (QStandardPaths::findExecutable(u"mutt_dotlock"_s).isEmpty())
        QSKIP("mutt_dotlock is not installed (package mutt)");
    const QStringList lock = {u"--lock"_s, u"dotlock"_s};
    MailboxDir dir;
    QVERIFY(dir.write(separator1 + "Subject: there before\n\nbody\n\n"));
    QProcess watch;
    startWatch(watch, dir.path(), lock);
    if (QTest::currentTestFailed())
        return;
    for (int i = 1; i <= 2; ++i) {
        const QByteArray subject = "delivery " + QByteArray::number(i);
        QVERIFY2(deliver(dir.path(), subject, true), "cannot deliver");
        verifyNew(watch, 1 + i, QString::fromLatin1(subject));
        if (QTest::currentTestFailed())
            return;
    }

    // Assigning to box[keys[1]] replaces the message under its old key, so it keeps its place in
    // front of the third message and of the two added ones.
    const QString script = u"import mailbox, sys\n"
                           "box = mailbox.mbox(sys.argv[1], create=False)\n"
                           "box.lock()\n"
                           "keys = sorted(box.keys())\n"
                           "box.remove(keys[0])\n"
                           "kept = box[keys[1]]\n"
                           "kept.set_flags('RO')\n"
                           "box[keys[1]] = kept\n"
                           "for subject in ('added 1', 'added 2'):\n"
                           "    box.add(mailbox.mboxMessage('From: Writer <w@example.org>\\n'\n"
                           "        'Date: Thu, 01 Feb 2024 10:20:30 +0000\\n'\n"
                           "        'Subject: %s\\n\\nbody of %s\\n' % (subject, subject)))\n"
                           "box.flush()\n"
                           "box.unlock()\n"
                           "box.close()\n"_s;
    QByteArray errors;
    QVERIFY2(runsCleanly(python3(), {u"-c"_s, script, dir.path()}, {}, &errors),
             errors.constData());
    // Makes sure that the kept message really changed on disk. Without the Status header the test
    // would pass without showing that a message marked as read is still recognised.
    QVERIFY2(readFile(dir.path()).contains("\nStatus: RO\n"), "Python wrote no Status header");
    const QJsonObject rewritten = nextEvent(watch);
    QCOMPARE(rewritten.value(u"event"_s).toString(), u"rewritten"_s);
    QCOMPARE(rewritten.value(u"count"_s).toInt(), 4);
    // One look at currentTestFailed() after both calls is enough: a failure in the first stays
    // recorded.
    verifyNew(watch, 3, u"added 1"_s);
    verifyNew(watch, 4, u"added 2"_s);
    if (QTest::currentTestFailed())
        return;
    // Nothing else comes in between: the next line is the next delivery.
    QVERIFY2(deliver(dir.path(), "after the rewrite", true), "cannot deliver");
    verifyNew(watch, 5, u"after the rewrite"_s);
    if (QTest::currentTestFailed())
        return;
    verifyStopsWith(watch, SIGTERM);
}

// Runs without the dotlock, and so also where mutt_dotlock is missing: the file goes and comes
// back in single steps, and the later delivery uses MBox's own default lock.
void TestWatch::removedMailboxComesBack()
{
    MailboxDir dir;
    QVERIFY(dir.write(separator1 + "Subject: there before\n\nbody\n\n"));
    QProcess watch;
    startWatch(watch, dir.path());
    if (QTest::currentTestFailed())
        return;

    QVERIFY(QFile::remove(dir.path()));
    // Waiting for this event before the file is made again matters: watch might otherwise see only
    // the new file and never report the removal.
    QCOMPARE(nextEvent(watch).value(u"event"_s).toString(), u"removed"_s);
    QVERIFY2(!QFile::exists(dir.path()), "watch created the removed mailbox");

    // Made under another name and renamed, so that it appears whole.
    const QString made = dir.filePath(u"made"_s);
    QVERIFY(writeFile(made, separator2 + "Subject: a\n\nbody\n\n" + separator3 +
                                "Subject: b\n\nbody\n\n"));
    // QFile::rename() does not replace an existing file; it works here because the mailbox is
    // gone.
    QVERIFY(QFile::rename(made, dir.path()));
    const QJsonObject back = nextEvent(watch);
    QCOMPARE(back.value(u"event"_s).toString(), u"rewritten"_s);
    QCOMPARE(back.value(u"count"_s).toInt(), 2);
    // Both messages of the file that came back are new, and listed once.
    for (const auto &[number, subject] : {std::pair{1, u"a"_s}, std::pair{2, u"b"_s}}) {
        const QJsonObject event = nextEvent(watch);
        QCOMPARE(event.value(u"event"_s).toString(), u"new"_s);
        QCOMPARE(event.value(u"number"_s).toInt(), number);
        QCOMPARE(event.value(u"subject"_s).toString(), subject);
    }
    QVERIFY2(deliver(dir.path(), "into the new file"), "cannot deliver");
    verifyNew(watch, 3, u"into the new file"_s);
    if (QTest::currentTestFailed())
        return;
    verifyStopsWith(watch, SIGTERM);
}

// SIGINT is what Ctrl-C sends in a terminal. It has to end watch as cleanly as SIGTERM does in the
// other tests.
void TestWatch::interruptEndsIt()
{
    MailboxDir dir;
    QVERIFY(dir.write(separator1 + "Subject: there before\n\nbody\n\n"));
    QProcess watch;
    startWatch(watch, dir.path());
    if (QTest::currentTestFailed())
        return;
    verifyStopsWith(watch, SIGINT);
}

void TestWatch::textLines()
{
    // Without --json: list's lines, and the events as words.
    if (QStandardPaths::findExecutable(u"mutt_dotlock"_s).isEmpty())
        QSKIP("mutt_dotlock is not installed (package mutt)");
    const QStringList lock = {u"--lock"_s, u"dotlock"_s};
    MailboxDir dir;
    QVERIFY(dir.write(separator1 + "Subject: there before\n\nbody\n\n"));
    QProcess watch;
    watch.start(toolPath,
                lock + QStringList{u"watch"_s, u"--all"_s, u"--interval"_s, u"0.3"_s, dir.path()});
    QVERIFY(watch.waitForStarted(30000));
    // As nextEvent(), but gives the raw line with its line end, or an empty array when none comes
    // in time.
    const auto nextLine = [&watch] {
        QDeadlineTimer deadline(eventTimeoutMs);
        while (!watch.canReadLine()) {
            if (deadline.hasExpired() || !watch.waitForReadyRead(int(deadline.remainingTime())))
                return QByteArray();
        }
        return watch.readLine();
    };
    // The 27 is the message without its separator and without the line ends behind the body: 21
    // bytes of Subject line, 2 line ends and 4 bytes of body. The two dashes stand for the date
    // and the sender, which this message does not have. Reading this line also shows that watch is
    // ready for the delivery.
    QCOMPARE(nextLine(),
             "1\t0\t" + QByteArray::number(separator1.size()) + "\t27\t-\t-\tthere before\n");
    QVERIFY(deliver(dir.path(), "by text", true));
    // The subject is the last of the seven fields, so it still carries the line end. Fields 1 to 3
    // are not compared; the line above covers the offset and the sizes.
    const QList<QByteArray> fields = nextLine().split('\t');
    QVERIFY2(fields.size() == 7, fields.join('\t').constData());
    QCOMPARE(fields.at(0), "2");
    QCOMPARE(fields.at(4), "2024-02-01T10:20:30Z");
    QCOMPARE(fields.at(5), "Writer");
    QCOMPARE(fields.at(6), "by text\n");

    QByteArray errors;
    QVERIFY2(
        runsCleanly(toolPath, lock + QStringList{u"delete"_s, dir.path(), u"1"_s}, {}, &errors),
        errors.constData());
    // Two messages less one: the count of one also tests the singular "message".
    QCOMPARE(nextLine(), "rewritten: 1 message\n");
    // terminate() sends SIGTERM on Unix, and text output has to end with code 0 just as JSON
    // output does.
    watch.terminate();
    QVERIFY(watch.waitForFinished(eventTimeoutMs));
    QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
    QCOMPARE(watch.exitCode(), 0);
}

void TestWatch::usageErrors_data()
{
    // `named` is text that the error output has to contain, so that the user learns what was
    // wrong: mostly the option, but the bad value itself for "soon".
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("named");
    QTest::newRow("all-outside-watch") << QStringList{u"--all"_s, u"count"_s} << u"--all"_s;
    QTest::newRow("interval-outside-watch")
        << QStringList{u"--interval"_s, u"1"_s, u"list"_s} << u"--interval"_s;
    QTest::newRow("interval-zero")
        << QStringList{u"--interval"_s, u"0"_s, u"watch"_s} << u"--interval"_s;
    QTest::newRow("interval-not-a-number")
        << QStringList{u"--interval"_s, u"soon"_s, u"watch"_s} << u"soon"_s;
    // The one row that runs without a mailbox path; usageErrors() recognises it by this text.
    QTest::newRow("no-file") << QStringList{u"watch"_s} << u"missing arguments"_s;
}

void TestWatch::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);
    MailboxDir dir;
    QVERIFY(dir.write(separator1 + "Subject: a\n\nbody\n\n"));
    // The other rows get a valid mailbox, so that the option is the only thing wrong with the
    // command.
    if (named != u"missing arguments"_s)
        arguments.append(dir.path());
    QProcess process;
    process.start(toolPath, arguments);
    QVERIFY(process.waitForStarted(30000));
    // A watch command that was accepted by mistake would run on without end; the bound turns that
    // into a failure, and the process is killed first.
    if (!process.waitForFinished(eventTimeoutMs)) {
        process.kill();
        QFAIL("the usage error did not end mboxtool");
    }
    QCOMPARE(process.exitCode(), 64); // EX_USAGE
    const QByteArray errors = process.readAllStandardError();
    QVERIFY2(errors.contains(named.toUtf8()), errors.constData());
}

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestWatch)
#include "tst_watch.moc"
