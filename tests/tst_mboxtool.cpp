// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "appendintent.h"
#include "faultio.h"
#include "purgefixture.h"
#include "purgejournal.h"
#include "testhooks.h"
#include "testutil.h"
#include "toolrun.h"

#include <morvane/mbox.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

// mboxtool is run as a child process on real mailbox files, the way a user
// or a script runs it; only its exit code and its output are looked at.

namespace {

// The build passes the path in; it is empty when the tool is not built, which initTestCase() looks
// for before a test runs.
const QString toolPath = QStringLiteral(MORVANE_MBOXTOOL);
// The tests count on what this mailbox holds: six messages, encoded words in the headers of the
// third, a folded subject in the fifth, and an empty line at the end. Tests that write work on a
// copy from copySample(), and several compare that copy with this file afterwards.
const QString samplePath = QStringLiteral(MORVANE_TEST_DATA "/../../examples/sample.mbox");
const QString manPagePath = QStringLiteral(MORVANE_TEST_DATA "/../../doc/mboxtool.1");

using namespace TestUtil;
using Result = RunResult;

// The owner's execute bit has to be set once the file is written, since the tool finds these
// scripts on PATH and runs them as programs. A false result covers both steps.
bool writeScript(const QString &path, const QByteArray &body)
{
    return writeFile(path, "#!/bin/sh\n" + body) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString messages(qsizetype count)
{
    return QStringLiteral("(the mailbox has %1 messages)").arg(count);
}

// A delete of `c`'s messages from `mailbox` (holding c.file), killed half
// way: its journal is left beside the mailbox. False when it did not crash.
bool interruptedDelete(const QString &mailbox, const PurgeCase &c)
{
    // Loads the mailbox and purges it through `io`, ending at call `crashAt`; 0 lets it run
    // through. The file layer goes in before the load, and both runs get the same tuning, so that
    // they make the same calls and a number counted in the first means the same place in the
    // second.
    const auto purge = [&](FaultIo &io, int crashAt) {
        Morvane::MBox mbox;
        Morvane::setFileIo(mbox, &io);
        Morvane::setPurgeTuning(mbox, true, 512, 200, 512);
        if (!mbox.load(mailbox))
            return false;
        QList<Morvane::MBoxEntry> deleted;
        for (qsizetype i = 0; i < mbox.entries().size(); ++i) {
            if (c.deleted.value(i))
                deleted.append(mbox.entries().at(i));
        }
        // Set behind the load, so that the crash falls into the purge and not into the reading of
        // the mailbox.
        io.setFault(crashAt, FaultIo::Fault::Crash);
        return mbox.purge(deleted);
    };
    // The first run finishes the purge and thereby counts its calls. It leaves the file shortened,
    // so the file is written again before the run that crashes.
    FaultIo counting;
    if (!writeFile(mailbox, c.file) || !purge(counting, 0) || !writeFile(mailbox, c.file))
        return false;
    FaultIo io;
    (void)purge(io, counting.calls() / 2);
    // The result of the purge is dropped, as it is bound to fail. Whether the fault was reached
    // decides: without the crash there would be no interrupted purge to repair.
    return io.crashed();
}

} // namespace

// The tests share no files that they change: those that write make a temporary directory. The tool
// is started afresh for each command, so what one command leaves for the next is in the files. A
// data-driven test runs once for each row of the slot with _data behind its name.
class TestMboxTool : public QObject
{
    Q_OBJECT

private:
    // Runs one command of the tool and gives its exit code, output and errors. The environment is
    // the test's own by default; tests that fake a lock program pass one with a changed PATH.
    Result run(const QStringList &arguments, const QByteArray &input = QByteArray(),
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        RunOptions options;
        options.input = input;
        options.environment = environment;
        return runProgram(toolPath, arguments, options);
    }

    // The sample mailbox copied into `dir`, so that a test may change it.
    QString copySample(const QTemporaryDir &dir)
    {
        const QString path = dir.filePath(QStringLiteral("inbox"));
        // QFile::copy() does not overwrite, so this works once for each directory; a test that
        // needs a second mailbox gives it another name.
        QFile::copy(samplePath, path);
        return path;
    }

    // In `dir`: the sample mailbox, a message file, and a mutt_dotlock made
    // of `script` on PATH in the returned environment. `command`'s "{mbox}"
    // and "{message}" become their paths.
    struct FakeDotlock
    {
        // Empty when the setup failed, which callers check before they run the tool.
        QString mailbox;
        QString message;
        QProcessEnvironment environment;
    };
    FakeDotlock fakeDotlock(const QTemporaryDir &dir, const QByteArray &script,
                            QStringList &command)
    {
        FakeDotlock fake;
        fake.mailbox = copySample(dir);
        fake.message = dir.filePath(QStringLiteral("message"));
        const QString bin = dir.filePath(QStringLiteral("bin"));
        // The steps stop at the first that fails, and the empty result then stands for failure.
        if (!writeFile(fake.message, "From: a@example.org\nSubject: new\n\nnew body\n") ||
            !QDir().mkpath(bin) || !writeScript(bin + QStringLiteral("/mutt_dotlock"), script))
            return {};
        fake.environment = QProcessEnvironment::systemEnvironment();
        // In front of the old PATH, so that the script is found before an installed mutt_dotlock
        // while the shell commands it uses are still found.
        fake.environment.insert(QStringLiteral("PATH"),
                                bin + QLatin1Char(':') +
                                    fake.environment.value(QStringLiteral("PATH")));
        for (QString &argument : command)
            argument.replace(QStringLiteral("{mbox}"), fake.mailbox)
                .replace(QStringLiteral("{message}"), fake.message);
        return fake;
    }

    // Every message of `mailbox`, read back with "show".
    QList<QByteArray> allMessages(const QString &mailbox)
    {
        QList<QByteArray> result;
        // If count fails its output does not convert and the list comes out empty, so a comparison
        // with the expected messages fails. For a mailbox of six messages the tool is started
        // seven times.
        const int count = run({QStringLiteral("count"), mailbox}).out.trimmed().toInt();
        for (int i = 1; i <= count; ++i)
            result.append(run({QStringLiteral("show"), mailbox, QString::number(i)}).out);
        return result;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip here skips the whole test program. A missing sample is a failure instead, since
        // it belongs to the sources and not to an option of the build.
        if (toolPath.isEmpty() || !QFileInfo(toolPath).isExecutable())
            QSKIP("mboxtool is not built (MORVANE_BUILD_TOOLS is off)");
        QVERIFY2(QFileInfo::exists(samplePath),
                 qPrintable(samplePath + QStringLiteral(" missing")));
    }

    void listSample()
    {
        const Result list = run({QStringLiteral("list"), samplePath});
        QVERIFY2(list.exitCode == 0, list.err.constData());
        const Result count = run({QStringLiteral("count"), samplePath});
        QCOMPARE(count.exitCode, 0);

        // The output ends with a line feed, so the split gives one empty piece more than there are
        // messages: two lines give three pieces.
        const QList<QByteArray> lines = list.out.split('\n');
        QCOMPARE(lines.last(), QByteArray());
        const qsizetype messageCount = lines.size() - 1;
        QCOMPARE(QByteArray::number(messageCount) + '\n', count.out);
        QVERIFY2(messageCount >= 5, "the sample should hold several messages");

        const QByteArray file = readFile(samplePath);
        // Walks through the file by the listed numbers alone: each offset must be where the
        // message before it ended. That finds gaps and overlaps that a look at single lines would
        // miss.
        quint64 expectedOffset = 0;
        for (qsizetype i = 0; i < messageCount; ++i) {
            // The tabs split a line into number, offset, separator size, size, date, sender and
            // subject. A tab let through from a header would change the count of fields.
            const QList<QByteArray> fields = lines.at(i).split('\t');
            QVERIFY2(fields.size() == 7, lines.at(i).constData());
            QCOMPARE(fields.at(0).toLongLong(), i + 1);
            const quint64 offset = fields.at(1).toULongLong();
            const quint64 separatorSize = fields.at(2).toULongLong();
            const quint64 size = fields.at(3).toULongLong();
            // Each message is followed by one empty line, and the next
            // separator line starts right behind it.
            QVERIFY2(offset == expectedOffset,
                     qPrintable(QStringLiteral("message %1 at %2, expected %3")
                                    .arg(i + 1)
                                    .arg(offset)
                                    .arg(expectedOffset)));
            // The separator size counts the line's own line feed, so the byte at offset +
            // separatorSize - 1 has to be that line feed.
            QVERIFY2(file.mid(offset, 5) == "From " && file.at(offset + separatorSize - 1) == '\n',
                     qPrintable(QStringLiteral("no separator line at %1").arg(offset)));
            // The listed size leaves out two bytes, the line feed that ends the text and the empty
            // line. A separator of 40 bytes and a size of 100 at offset 0 put the next message at
            // 142.
            expectedOffset = offset + separatorSize + size + 2;
        }
        // The last message must end exactly at the end of the file, so no bytes are left that no
        // message accounts for.
        QCOMPARE(expectedOffset, quint64(file.size()));

        // Encoded words are decoded; the Date is shown in UTC.
        const QList<QByteArray> first = lines.at(0).split('\t');
        QCOMPARE(first.at(4), QByteArray("2024-02-01T10:20:30Z"));
        QCOMPARE(first.at(5), QByteArray("Alice Martin"));
        const QList<QByteArray> encoded = lines.at(2).split('\t');
        QCOMPARE(QString::fromUtf8(encoded.at(5)), QStringLiteral("Ren\u00e9e Dubois"));
        QCOMPARE(QString::fromUtf8(encoded.at(6)),
                 QStringLiteral("D\u00e9j\u00e0 vu: r\u00e9union de f\u00e9vrier"));
        // A folded subject must come out as one line, as a line of the list stands for one
        // message; its last words show that the rest was not cut off.
        const QList<QByteArray> folded = lines.at(4).split('\t');
        QVERIFY2(!folded.at(6).contains('\n') && folded.at(6).endsWith("schedule for March"),
                 folded.at(6).constData());
    }

    void listJsonMatchesText()
    {
        const Result text = run({QStringLiteral("list"), samplePath});
        const Result json = run({QStringLiteral("list"), QStringLiteral("--json"), samplePath});
        QVERIFY2(json.exitCode == 0, json.err.constData());
        // --json gives one object for each line and no array around them, so the two outputs can
        // be compared line by line.
        const QList<QByteArray> textLines = text.out.trimmed().split('\n');
        const QList<QByteArray> jsonLines = json.out.trimmed().split('\n');
        QCOMPARE(jsonLines.size(), textLines.size());

        const auto orDash = [](const QJsonValue &value) {
            return value.isNull() ? QStringLiteral("-") : value.toString();
        };
        for (qsizetype i = 0; i < jsonLines.size(); ++i) {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(jsonLines.at(i), &error);
            QVERIFY2(document.isObject(), qPrintable(error.errorString()));
            const QJsonObject object = document.object();
            for (const char *key : {"number", "offset", "separatorSize", "size"}) {
                QVERIFY2(object.value(QLatin1String(key)).isDouble(),
                         qPrintable(QStringLiteral("no number %1 in line %2")
                                        .arg(QLatin1String(key))
                                        .arg(i + 1)));
            }
            // Null is allowed but not absence: a missing key gives an undefined value, which is
            // neither a string nor null, so the four keys must be there even when a message lacks
            // the header.
            for (const char *key : {"date", "from", "address", "subject"}) {
                const QJsonValue value = object.value(QLatin1String(key));
                QVERIFY2(value.isString() || value.isNull(),
                         qPrintable(QStringLiteral("no field %1 in line %2")
                                        .arg(QLatin1String(key))
                                        .arg(i + 1)));
            }
            const QStringList fields = QString::fromUtf8(textLines.at(i)).split(QLatin1Char('\t'));
            // In the order of the text's columns. The address is left out, as it is in the JSON
            // alone; the third message's is checked below.
            const QStringList fromJson = {
                QString::number(object.value(QStringLiteral("number")).toInteger()),
                QString::number(object.value(QStringLiteral("offset")).toInteger()),
                QString::number(object.value(QStringLiteral("separatorSize")).toInteger()),
                QString::number(object.value(QStringLiteral("size")).toInteger()),
                orDash(object.value(QStringLiteral("date"))),
                orDash(object.value(QStringLiteral("from"))),
                orDash(object.value(QStringLiteral("subject"))),
            };
            QCOMPARE(fromJson, fields);
        }
        const QJsonObject third = QJsonDocument::fromJson(jsonLines.at(2)).object();
        QCOMPARE(third.value(QStringLiteral("address")).toString(),
                 QStringLiteral("renee@example.net"));
    }

    void listWithoutHeaders()
    {
        QTemporaryDir dir;
        const QString mailbox = dir.filePath(QStringLiteral("bare"));
        // The name in the separator line is there to be taken by mistake: the sender must come
        // from the headers, and without a From header the list shows "-".
        QVERIFY(writeFile(mailbox, "From someone Thu Feb 01 10:20:30 2024\n"
                                   "X-Note: nothing else\n"
                                   "\n"
                                   "text\n"
                                   "\n"));
        const Result text = run({QStringLiteral("list"), mailbox});
        QVERIFY2(text.exitCode == 0, text.err.constData());
        QCOMPARE(text.out.split('\t').mid(4), QList<QByteArray>({"-", "-", "-\n"}));

        const Result json = run({QStringLiteral("list"), QStringLiteral("--json"), mailbox});
        const QJsonObject object = QJsonDocument::fromJson(json.out).object();
        // isNull() is false for an absent key, so the keys have to be present with null as value.
        for (const char *key : {"date", "from", "address", "subject"}) {
            QVERIFY2(object.value(QLatin1String(key)).isNull(),
                     qPrintable(QStringLiteral("%1 should be null").arg(QLatin1String(key))));
        }
    }

    void showGivesAppendedBytes_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray plain = "From: Alice Martin <alice@example.org>\n"
                                 "Date: Thu, 01 Feb 2024 11:20:30 +0100\n"
                                 "Subject: Lunch\n"
                                 "\n"
                                 "Noon at the usual place?\n";
        QTest::newRow("plain") << plain << plain;
        // Two body lines that the mailbox format makes ambiguous: one that looks like the start of
        // a separator line and one that looks already quoted. Both must come back as they were, so
        // whatever is done to them on the way in has to be undone on the way out.
        const QByteArray fromLine = "From: Bob Lee <bob@example.com>\n"
                                    "Subject: Minutes\n"
                                    "\n"
                                    "From the minutes, 10:30:\n"
                                    ">From an older quote\n"
                                    "end\n";
        QTest::newRow("body-lines-beginning-with-from") << fromLine << fromLine;
        const QByteArray encoded = "From: =?UTF-8?Q?Ren=C3=A9e?= <renee@example.net>\n"
                                   "Subject: =?UTF-8?B?RMOpasOgIHZ1?=\n"
                                   "\n"
                                   "Bonjour\n";
        QTest::newRow("encoded-words-kept-raw") << encoded << encoded;
        // The text gets the line feed it lacks, so that the empty line behind the message is a
        // line by itself; show gives that line feed back too.
        QTest::newRow("last-line-without-lf") << QByteArray("Subject: short\n\nno newline")
                                              << QByteArray("Subject: short\n\nno newline\n");
    }

    void showGivesAppendedBytes()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, expected);
        QTemporaryDir dir;
        const QString mailbox = dir.filePath(QStringLiteral("new.mbox"));
        const QString messageFile = dir.filePath(QStringLiteral("message.eml"));
        QVERIFY(writeFile(messageFile, message));

        // The mailbox is not there yet and append has to create it. Its output is the number of
        // the new message, 1 in a new file, which show then takes.
        const Result append = run({QStringLiteral("append"), mailbox, messageFile});
        QVERIFY2(append.exitCode == 0, append.err.constData());
        QCOMPARE(append.out, QByteArray("1\n"));
        const Result show = run({QStringLiteral("show"), mailbox, QStringLiteral("1")});
        QVERIFY2(show.exitCode == 0, show.err.constData());
        QCOMPARE(show.out, expected);
    }

    void appendFilesToSample()
    {
        QTemporaryDir dir;
        const QString mailbox = copySample(dir);
        const QByteArray before = readFile(mailbox);
        const QList<QByteArray> old = allMessages(mailbox);
        const QByteArray first = "From: carol@example.org\nSubject: one\n\nfirst\n";
        const QByteArray second = "From: dave@example.net\nSubject: two\n\nsecond\n";
        QVERIFY(writeFile(dir.filePath(QStringLiteral("1.eml")), first));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("2.eml")), second));

        const Result append =
            run({QStringLiteral("append"), mailbox, dir.filePath(QStringLiteral("1.eml")),
                 dir.filePath(QStringLiteral("2.eml"))});
        QVERIFY2(append.exitCode == 0, append.err.constData());
        // The numbers go on behind the messages already there: 7 and 8 for the six of the sample,
        // in the order of the files on the command line.
        const QByteArray expectedNumbers =
            QByteArray::number(old.size() + 1) + '\n' + QByteArray::number(old.size() + 2) + '\n';
        QCOMPARE(append.out, expectedNumbers);
        QVERIFY2(readFile(mailbox).startsWith(before), "appending changed the existing messages");
        // The sample ends with an empty line already: the old last message
        // keeps its bytes.
        const QList<QByteArray> expected = old + QList<QByteArray>({first, second});
        QCOMPARE(allMessages(mailbox), expected);
    }

    // Without the index the file gets the same bytes; only the numbers of
    // the new messages are not known.
    void appendWithoutIndexStoresTheSame()
    {
        QTemporaryDir dir;
        const QString indexed = copySample(dir);
        const QString unindexed = dir.filePath(QStringLiteral("unindexed.mbox"));
        // Copied before the first append, so that both mailboxes start from the same bytes. The
        // message is later appended twice in one run, which covers the empty line between two new
        // messages as well.
        QVERIFY(QFile::copy(indexed, unindexed));
        const QString created = dir.filePath(QStringLiteral("created.mbox"));
        const QString message = dir.filePath(QStringLiteral("1.eml"));
        // Dated, so that the separator lines do not depend on when each run
        // happens.
        QVERIFY(writeFile(message, "From: carol@example.org\nDate: Thu, 01 Feb 2024 10:20:30 "
                                   "+0000\nSubject: one\n\nFrom here\n"));

        const Result append = run({QStringLiteral("append"), indexed, message, message});
        QVERIFY2(append.exitCode == 0, append.err.constData());
        for (const QString &mailbox : {unindexed, created}) {
            const Result fast = run({QStringLiteral("--no-index"), QStringLiteral("append"),
                                     mailbox, message, message});
            QVERIFY2(fast.exitCode == 0, fast.err.constData());
            QCOMPARE(fast.out, QByteArray());
        }
        // Byte for byte: separator lines, the treatment of the body's "From here" and the empty
        // lines must not depend on the way taken.
        QCOMPARE(readFile(unindexed), readFile(indexed));
        QCOMPARE(allMessages(created).size(), 2);
        // list has nothing to show without an index, so the option is refused as wrong usage
        // rather than ignored.
        const Result refused = run({QStringLiteral("--no-index"), QStringLiteral("list"), indexed});
        QCOMPARE(refused.exitCode, 64);
        QVERIFY2(refused.err.contains("--no-index"), refused.err.constData());
    }

    void appendFromStdinStoresLf()
    {
        QTemporaryDir dir;
        const QString mailbox = dir.filePath(QStringLiteral("inbox"));
        const QByteArray crlf = "From: Alice Martin <alice@example.org>\r\n"
                                "Subject: from a pipe\r\n"
                                "\r\n"
                                "line one\r\n"
                                "From here on\r\n";
        const Result append = run({QStringLiteral("append"), mailbox}, crlf);
        QVERIFY2(append.exitCode == 0, append.err.constData());
        QCOMPARE(append.out, QByteArray("1\n"));
        QVERIFY2(!readFile(mailbox).contains('\r'), "the mailbox still holds CR bytes");
        const Result show = run({QStringLiteral("show"), mailbox, QStringLiteral("1")});
        QCOMPARE(show.out, QByteArray(crlf).replace("\r\n", "\n"));
        const Result list = run({QStringLiteral("list"), mailbox});
        QVERIFY2(list.out.endsWith("\tAlice Martin\tfrom a pipe\n"), list.out.constData());
    }

    void appendEmptyMessageRefused()
    {
        QTemporaryDir dir;
        const QString mailbox = copySample(dir);
        const QString created = dir.filePath(QStringLiteral("created"));
        const QByteArray before = readFile(mailbox);
        const QString good = dir.filePath(QStringLiteral("good.eml"));
        const QString empty = dir.filePath(QStringLiteral("empty.eml"));
        QVERIFY(writeFile(good, "Subject: fine\n\nbody\n"));
        QVERIFY(writeFile(empty, QByteArray()));

        // The good message comes first and still must not be stored: the inputs have to be looked
        // at before the mailbox is written, so that the command can be run again after the bad
        // file is put right without delivering the good one twice.
        const Result append = run({QStringLiteral("append"), mailbox, good, empty});
        QCOMPARE(append.exitCode, 65); // EX_DATAERR
        QVERIFY2(append.err.contains(empty.toUtf8()), append.err.constData());
        QVERIFY2(readFile(mailbox) == before, "the mailbox changed although nothing was appended");
        // Here the empty message comes from standard input and the mailbox does not exist. The
        // refusal has to come before the file is created.
        const Result fresh = run({QStringLiteral("append"), created}, QByteArray());
        QCOMPARE(fresh.exitCode, 65);
        QVERIFY2(!QFileInfo::exists(created), "a mailbox was created for an empty message");
    }

    void headersMatchShow()
    {
        const Result list = run({QStringLiteral("list"), samplePath});
        const QList<QByteArray> lines = list.out.trimmed().split('\n');
        const QByteArray file = readFile(samplePath);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString number = QString::number(i + 1);
            const Result headers = run({QStringLiteral("headers"), samplePath, number});
            QVERIFY2(headers.exitCode == 0, headers.err.constData());
            const QList<QByteArray> fields = lines.at(i).split('\t');
            // Cut out of the file itself by the offset and separator size that list gives, as show
            // leaves the separator line out.
            const QByteArray separator = file.mid(fields.at(1).toLongLong(), fields.at(2).toInt());
            const QByteArray show = run({QStringLiteral("show"), samplePath, number}).out;
            // Up to and with the first of the two line feeds: it ends the last header line, and
            // the empty line is not part of what headers prints.
            const QByteArray headerBlock = show.left(show.indexOf("\n\n") + 1);
            QVERIFY2(headers.out == separator + headerBlock,
                     qPrintable(QStringLiteral("headers of message %1 differ").arg(number)));
        }
    }

    void copyToNewFile()
    {
        QTemporaryDir dir;
        const QString mailbox = copySample(dir);
        const QString destination = dir.filePath(QStringLiteral("copy.mbox"));
        const Result copy = run({QStringLiteral("copy"), mailbox, destination});
        QVERIFY2(copy.exitCode == 0, copy.err.constData());
        QCOMPARE(readFile(destination), readFile(samplePath));
        QCOMPARE(readFile(mailbox), readFile(samplePath));
    }

    void copyRefusesExistingFile()
    {
        QTemporaryDir dir;
        const QString mailbox = copySample(dir);
        const QString destination = dir.filePath(QStringLiteral("taken"));
        QVERIFY(writeFile(destination, "keep me\n"));
        const Result copy = run({QStringLiteral("copy"), mailbox, destination});
        QCOMPARE(copy.exitCode, 73); // EX_CANTCREAT
        QVERIFY2(copy.err.contains(destination.toUtf8()), copy.err.constData());
        // Opening the destination for writing before the check would have emptied it.
        QCOMPARE(readFile(destination), QByteArray("keep me\n"));
    }

    void deleteKeepsSurvivors_data()
    {
        QTest::addColumn<QList<int>>("numbers");
        QTest::newRow("middle") << QList<int>{3};
        QTest::newRow("first") << QList<int>{1};
        QTest::newRow("last") << QList<int>{6};
        // The repeated 5 must be deleted once, and 2 after 5 must still mean the second message of
        // the mailbox as it was before the command.
        QTest::newRow("several-repeated-unordered") << QList<int>{5, 2, 5};
        QTest::newRow("all") << QList<int>{1, 2, 3, 4, 5, 6};
    }

    void deleteKeepsSurvivors()
    {
        QFETCH(QList<int>, numbers);
        QTemporaryDir dir;
        const QString mailbox = copySample(dir);
        const QList<QByteArray> before = allMessages(mailbox);
        QCOMPARE(before.size(), 6);

        QStringList arguments = {QStringLiteral("delete"), mailbox};
        QList<QByteArray> survivors;
        // Index, from 0, of the first message to go; it starts past the end so that the first
        // number lowers it.
        int firstDeleted = int(before.size());
        for (int number : std::as_const(numbers)) {
            arguments.append(QString::number(number));
            firstDeleted = qMin(firstDeleted, number - 1);
        }
        int moved = 0;
        for (int i = 0; i < before.size(); ++i) {
            if (numbers.contains(i + 1))
                continue;
            survivors.append(before.at(i));
            // A survivor has moved when something in front of it was deleted. For {5, 2, 5} the
            // first deleted index is 1, the survivors are 0, 2, 3 and 5, and the last three of
            // them move: "deleted 2, moved 3". For {6} nothing moves.
            moved += i > firstDeleted ? 1 : 0;
        }
        const qsizetype deleted = before.size() - survivors.size();

        const Result result = run(arguments);
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QCOMPARE(result.out, QStringLiteral("deleted %1, moved %2\n")
                                 .arg(deleted)
                                 .arg(survivors.isEmpty() ? 0 : moved)
                                 .toUtf8());
        // Also holds for the row that deletes all: the emptied file must still count as a mailbox,
        // with 0 messages.
        QCOMPARE(run({QStringLiteral("count"), mailbox}).out,
                 QByteArray::number(survivors.size()) + '\n');
        QCOMPARE(allMessages(mailbox), survivors);
    }

    void repairFinishesInterruptedDelete()
    {
        QTemporaryDir dir;
        QVERIFY2(dir.isValid(), "cannot create a temporary directory");
        const QString mailbox = dir.filePath(QStringLiteral("inbox"));
        const TestUtil::PurgeCase c = TestUtil::makePurgeCase(QStringLiteral("every-other"), 12);
        QVERIFY2(interruptedDelete(mailbox, c), "the purge did not crash");
        const QString journal = TestUtil::journalBeside(mailbox);
        // The file as the crash left it. A command that reads must leave it at that; repair is the
        // one to change it.
        const QByteArray halfway = readFile(mailbox);

        const Result list = run({QStringLiteral("list"), mailbox});
        QCOMPARE(list.exitCode, 75); // EX_TEMPFAIL: a repair lets it through
        QVERIFY2(list.err.contains(journal.toUtf8()) && list.err.contains("mboxtool repair"),
                 list.err.constData());
        QVERIFY2(readFile(mailbox) == halfway, "list wrote the mailbox");

        const Result repair = run({QStringLiteral("repair"), mailbox});
        QVERIFY2(repair.exitCode == 0, repair.err.constData());
        QVERIFY2(repair.out.startsWith("finished the interrupted purge"), repair.out.constData());
        // The outcome is that of a purge that had not been interrupted, not a return to the old
        // file. The journal goes with it, and a second repair finds nothing and succeeds.
        QVERIFY2(readFile(mailbox) == c.survivors(), "repair did not finish the purge");
        QVERIFY2(!QFileInfo::exists(journal), "repair left the journal");
        const Result again = run({QStringLiteral("repair"), mailbox});
        QCOMPARE(again.exitCode, 0);
        QVERIFY2(again.out.startsWith("nothing to repair"), again.out.constData());
    }

    // The journal of another mailbox's interrupted delete, beside this one:
    // reads go on and delete is refused, and repair says so instead of
    // finding nothing to do, and changes neither file.
    void repairNamesJournalOfAnotherFile()
    {
        QTemporaryDir dir;
        QVERIFY2(dir.isValid(), "cannot create a temporary directory");
        const QString other = dir.filePath(QStringLiteral("other"));
        const QString mailbox = dir.filePath(QStringLiteral("inbox"));
        const TestUtil::PurgeCase c = TestUtil::makePurgeCase(QStringLiteral("every-other"), 12);
        QVERIFY2(interruptedDelete(other, c), "the purge did not crash");
        const QString journal = TestUtil::journalBeside(mailbox);
        QVERIFY(QFile::rename(TestUtil::journalBeside(other), journal));
        // The mailbox gets the very bytes that the other one's purge began with. Equal content
        // must not make the journal pass for this mailbox's own: applied here, it would delete
        // messages nobody asked to delete.
        QVERIFY(writeFile(mailbox, c.file));
        const QByteArray journalBytes = readFile(journal);

        QCOMPARE(run({QStringLiteral("count"), mailbox}).exitCode, 0);
        // Reading can do without the journal's place, deleting cannot: a purge here would need a
        // journal of its own under the same name.
        const Result refused = run({QStringLiteral("delete"), mailbox, QStringLiteral("1")});
        QCOMPARE(refused.exitCode, 75);
        const Result repair = run({QStringLiteral("repair"), mailbox});
        QCOMPARE(repair.exitCode, refused.exitCode);
        QVERIFY2(
            repair.out.startsWith("refused (journal " + journal.toUtf8() + " names another file"),
            qPrintable(describe(repair)));
        // Repair leaves the removal to the user: the other mailbox's purge still depends on this
        // journal.
        QVERIFY2(repair.out.contains("remove it"), repair.out.constData());
        QVERIFY2(readFile(mailbox) == c.file, "repair changed the mailbox");
        QVERIFY2(readFile(journal) == journalBytes, "repair changed the journal");
    }

    void repairSettlesInterruptedAppend_data()
    {
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QByteArray>("delivered");
        QTest::addColumn<QByteArray>("verdict");
        const QByteArray delivered = separator3 + "Subject: delivered since\n\nforeign\n";
        // Half of the appended data, 84 bytes, is in the file and counts as torn. In the next row
        // 83 are removed: the first of the 84 is the empty line behind the old last message, and
        // it stays to keep the delivered message apart.
        QTest::newRow("torn-data-cut-off")
            << false << QByteArray()
            << QByteArray("settled an interrupted append: removed the 84 bytes it had left "
                          "unfinished, 2 messages now\n");
        QTest::newRow("torn-data-compacted-out-before-mail-delivered-since")
            << false << delivered
            << QByteArray("settled an interrupted append: removed the 83 bytes it had left "
                          "unfinished, 3 messages now\n");
        QTest::newRow("complete-data-kept")
            << true << QByteArray()
            << QByteArray("settled an interrupted append: its messages were all written "
                          "and are kept, 4 messages now\n");
    }

    void repairSettlesInterruptedAppend()
    {
        QFETCH(bool, complete);
        QFETCH(QByteArray, delivered);
        QFETCH(QByteArray, verdict);
        QTemporaryDir dir;
        QVERIFY2(dir.isValid(), "cannot create a temporary directory");
        const QString mailbox = dir.filePath(QStringLiteral("inbox"));
        // The text ends without an empty line, so that the append has to begin with a line feed of
        // its own; the rows with torn data depend on that byte.
        const QByteArray base =
            separator1 + "Subject: one\n\nfirst\n\n" + separator2 + "Subject: two\n\nsecond\n";
        const QList<QByteArray> added{"Subject: three\n\nthird\n", "Subject: four\n\nfourth\n"};
        // Writes the base afresh, appends two messages and saves, crashing at call `crashAt` of
        // the save or not at all for 0. Gives -1 when the setup fails, 0 when no append was seen,
        // and else the number of the append call within the save, from 1.
        const auto save = [&](FaultIo &io, int crashAt) {
            Morvane::MBox mbox;
            Morvane::setFileIo(mbox, &io);
            if (!writeFile(mailbox, base) || !mbox.load(mailbox))
                return -1;
            for (const QByteArray &message : added)
                mbox.appendMessage(makeMessage(message));
            // Counted from here on, as the calls of the save.
            io.setFault(crashAt, FaultIo::Fault::Crash);
            const int before = io.calls();
            (void)mbox.save();
            // The history holds the calls from before the save too, so the search starts at
            // `before`. With 10 earlier calls and the append at index 12 the result is 3, the
            // number setFault() takes.
            for (int i = before; i < io.history().size(); ++i) {
                if (io.history().at(i).kind == FaultIo::Call::Append)
                    return i - before + 1;
            }
            return 0;
        };
        FaultIo counting;
        const int appendCall = save(counting, 0);
        QVERIFY2(appendCall > 0, "the save appended nothing");
        const QByteArray after = readFile(mailbox);
        // The finished save leaves its intent file behind; without its removal the second save
        // would start beside the record of the first.
        QVERIFY(QFile::remove(Morvane::AppendIntent::pathBeside(mailbox)));
        // Killed right behind the append, or in it: half the data written.
        FaultIo io;
        (void)save(io, complete ? appendCall + 1 : appendCall);
        QVERIFY2(io.crashed(), "the save did not crash");
        // The remains are cut from the file of the finished run and not read back from the crashed
        // one, so the torn part has a known length: all of the base and half of what was added.
        const QByteArray left =
            complete ? after : after.first(base.size() + (after.size() - base.size()) / 2);
        // Another program's delivery goes on behind what was left.
        QVERIFY(writeFile(mailbox, left + delivered));

        const Result repair = run({QStringLiteral("repair"), mailbox});
        QVERIFY2(repair.exitCode == 0, qPrintable(describe(repair)));
        QCOMPARE(repair.out, verdict);
        // Our line feed in front of the mail delivered since stays.
        QCOMPARE(readFile(mailbox),
                 complete ? after : base + (delivered.isEmpty() ? "" : "\n") + delivered);
        // Settling has to do away with the intent as well, or a second repair would find something
        // to settle.
        const Result again = run({QStringLiteral("repair"), mailbox});
        QVERIFY2(again.out.startsWith("nothing to repair"), qPrintable(describe(again)));
    }

    void errorsLeaveMailboxUnchanged_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");

        // The placeholders stand for paths that are known once the test has made its directory;
        // they are replaced in the arguments and in the message. The exit codes follow sysexits.h:
        // 64 for wrong usage, 65 for bad data, 66 for input that cannot be opened or a message
        // that is not there.
        const QString mbox = QStringLiteral("{mbox}");
        QTest::newRow("missing-file")
            << QStringList{QStringLiteral("list"), QStringLiteral("{missing}")} << 66
            << QStringLiteral("Cannot open mbox file {missing}: No such file or directory");
        QTest::newRow("missing-file-not-created-by-delete")
            << QStringList{QStringLiteral("delete"), QStringLiteral("{missing}"),
                           QStringLiteral("1")}
            << 66 << QStringLiteral("Cannot open mbox file {missing}: No such file or directory");
        QTest::newRow("not-an-mbox")
            << QStringList{QStringLiteral("count"), QStringLiteral("{junk}")} << 65
            << QStringLiteral("{junk} is not an mbox file");
        QTest::newRow("directory") << QStringList{QStringLiteral("count"), QStringLiteral("{dir}")}
                                   << 66 << QStringLiteral("{dir}: is a directory");
        QTest::newRow("number-beyond-last")
            << QStringList{QStringLiteral("show"), mbox, QStringLiteral("7")} << 66
            << QStringLiteral("{mbox}: no message 7 ") + messages(6);
        QTest::newRow("number-zero")
            << QStringList{QStringLiteral("headers"), mbox, QStringLiteral("0")} << 66
            << QStringLiteral("no message 0");
        // 2 is valid and 9 is not. The mailbox must stay as it is, so the numbers have to be
        // checked before the first message is deleted.
        QTest::newRow("delete-one-number-out-of-range")
            << QStringList{QStringLiteral("delete"), mbox, QStringLiteral("2"), QStringLiteral("9")}
            << 66 << QStringLiteral("no message 9");
        QTest::newRow("not-a-number")
            << QStringList{QStringLiteral("show"), mbox, QStringLiteral("two")} << 64
            << QStringLiteral("two");
        // A word among the numbers is wrong usage, 64, where a number out of range is missing
        // input, 66. Again the valid 1 must not be deleted.
        QTest::newRow("delete-one-not-a-number")
            << QStringList{QStringLiteral("delete"), mbox, QStringLiteral("1"), QStringLiteral("x")}
            << 64 << QStringLiteral("not a message number: x");
        QTest::newRow("unknown-command") << QStringList{QStringLiteral("frob"), mbox} << 64
                                         << QStringLiteral("unknown command: frob");
        QTest::newRow("no-command") << QStringList{} << 64 << QStringLiteral("no command");
        QTest::newRow("missing-arguments") << QStringList{QStringLiteral("show"), mbox} << 64
                                           << QStringLiteral("missing arguments");
        QTest::newRow("too-many-arguments") << QStringList{QStringLiteral("count"), mbox, mbox}
                                            << 64 << QStringLiteral("too many arguments");
        QTest::newRow("bad-lock-value")
            << QStringList{QStringLiteral("--lock"), QStringLiteral("flock"),
                           QStringLiteral("count"), mbox}
            << 64 << QStringLiteral("flock");
        QTest::newRow("unknown-option")
            << QStringList{QStringLiteral("--frob"), QStringLiteral("count"), mbox} << 64
            << QStringLiteral("frob");
        // An option that another command has no use for is an error, so that a script does not
        // take plain text for JSON.
        QTest::newRow("json-outside-list")
            << QStringList{QStringLiteral("--json"), QStringLiteral("count"), mbox} << 64
            << QStringLiteral("--json");
        QTest::newRow("help-for-unknown-command")
            << QStringList{QStringLiteral("help"), QStringLiteral("frob")} << 64
            << QStringLiteral("frob");
    }

    void errorsLeaveMailboxUnchanged()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString mailbox = copySample(dir);
        const QString junk = dir.filePath(QStringLiteral("junk"));
        const QString missing = dir.filePath(QStringLiteral("missing"));
        QVERIFY(writeFile(junk, "hello\nno separator here\n"));
        const auto expand = [&](QString text) {
            return text.replace(QStringLiteral("{mbox}"), mailbox)
                .replace(QStringLiteral("{junk}"), junk)
                .replace(QStringLiteral("{missing}"), missing)
                .replace(QStringLiteral("{dir}"), dir.path());
        };
        for (QString &argument : arguments)
            argument = expand(argument);

        const Result result = run(arguments);
        QVERIFY2(result.exitCode == exitCode, qPrintable(QStringLiteral("exit code %1, stderr: %2")
                                                             .arg(result.exitCode)
                                                             .arg(QString::fromUtf8(result.err))));
        // Errors begin with the program's name and go to stderr; stdout stays empty, so a script
        // that reads it does not take an error for a result.
        QVERIFY2(result.err.startsWith("mboxtool: ") &&
                     QString::fromUtf8(result.err).contains(expand(message)),
                 result.err.constData());
        QVERIFY2(result.out.isEmpty(), result.out.constData());
        QVERIFY2(readFile(mailbox) == readFile(samplePath), "the mailbox changed");
        QVERIFY2(readFile(junk) == "hello\nno separator here\n", "the non-mailbox changed");
        QVERIFY2(!QFileInfo::exists(missing), "the missing file was created");
    }

    void unreadableFile()
    {
        // Root reads files whatever their permissions: the tool runs as nobody.
        QTemporaryDir dir;
        const QString mailbox = copySample(dir);
        // Empty when the test runs as root and has no way to start the tool as another user. Root
        // would read the file in spite of its mode, hence the skip.
        const QStringList command =
            TestUtil::asNobody(toolPath, {QStringLiteral("count"), mailbox});
        if (command.isEmpty())
            QSKIP("running as root, and setpriv is not installed to run as nobody");
        // A temporary directory is closed to other users. Search permission for them lets the tool
        // reach the mailbox, so that it is the mailbox's own mode that refuses it.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ExeOther));
        // Write permission alone: the owner cannot read the file either, so the test also holds
        // when it is not run as root.
        QVERIFY(QFile::setPermissions(mailbox, QFile::WriteOwner));
        const Result result = TestUtil::runProgram(command.first(), command.mid(1));
        QCOMPARE(result.exitCode, 77); // EX_NOPERM
        QCOMPARE(result.err,
                 "mboxtool: Cannot open mbox file " + mailbox.toUtf8() + ": Permission denied\n");
    }

    void helpExplainsCommand_data()
    {
        QTest::addColumn<QString>("command");
        for (const char *name :
             {"list", "count", "show", "headers", "append", "copy", "delete", "unlock", "help"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void helpExplainsCommand()
    {
        QFETCH(QString, command);
        const Result help = run({QStringLiteral("help"), command});
        QVERIFY2(help.exitCode == 0, help.err.constData());
        const QString text = QString::fromUtf8(help.out);
        QVERIFY2(text.startsWith(QStringLiteral("Usage: mboxtool [OPTIONS] %1").arg(command)),
                 qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Exit status")) &&
                     text.contains(QStringLiteral("Locking")),
                 qPrintable(text));

        const Result general = run({QStringLiteral("--help")});
        QCOMPARE(general.exitCode, 0);
        // The name must begin a line of the command list, indented by two spaces, and be followed
        // by a space; a mention within a sentence does not count.
        QVERIFY2(general.out.contains("\n  " + command.toUtf8() + ' '),
                 qPrintable(command + QStringLiteral(" is missing from --help")));
        QVERIFY2(readFile(manPagePath).contains(".B " + command.toUtf8()),
                 qPrintable(command + QStringLiteral(" is missing from the man page")));
    }

    void helpAndManPageAgree()
    {
        const Result help = run({QStringLiteral("--help")});
        QCOMPARE(help.exitCode, 0);
        QCOMPARE(run({QStringLiteral("help")}).out, help.out);
        const QByteArray manPage = readFile(manPagePath);
        QVERIFY2(!manPage.isEmpty(), qPrintable(manPagePath + QStringLiteral(" missing")));

        // Takes the lines of the option list: two spaces, perhaps a short option as in "-x, ",
        // then the long one, whose name without the leading dashes is captured: "  -x,
        // --some-name" gives "some-name". The multiline option lets ^ match at each line and not
        // just at the start of the text.
        static const QRegularExpression option(QStringLiteral("^  (?:-\\w, )?--([\\w-]+)"),
                                               QRegularExpression::MultilineOption);
        int options = 0;
        for (const auto &match : option.globalMatch(QString::fromUtf8(help.out))) {
            ++options;
            // In the man page hyphens are written as \-, so "some-name" is looked for as
            // \-\-some\-name.
            const QByteArray roff = "\\-\\-" + match.captured(1).toUtf8().replace("-", "\\-");
            QVERIFY2(
                manPage.contains(roff),
                qPrintable(
                    QStringLiteral("--%1 is missing from the man page").arg(match.captured(1))));
        }
        // Guards the loop above: if the help's layout changed and the pattern matched nothing, the
        // test would pass without comparing an option.
        QVERIFY2(options >= 5, help.out.constData());
        for (const char *field : {"separatorSize", "address", "subject"})
            QVERIFY2(help.out.contains(field) && manPage.contains(field), field);
    }

    void version()
    {
        const Result result = run({QStringLiteral("--version")});
        QCOMPARE(result.exitCode, 0);
        // Three numbers and a line feed; a suffix as in 1.2.3-rc1 does not match.
        static const QRegularExpression pattern(QStringLiteral("^mboxtool \\d+\\.\\d+\\.\\d+\\n$"));
        QVERIFY2(pattern.match(QString::fromUtf8(result.out)).hasMatch(), result.out.constData());
    }

    void failedLockReported_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("list") << QStringList{QStringLiteral("list")};
        QTest::newRow("count") << QStringList{QStringLiteral("count")};
        QTest::newRow("show") << QStringList{QStringLiteral("show"), QStringLiteral("1")};
        QTest::newRow("headers") << QStringList{QStringLiteral("headers"), QStringLiteral("1")};
        QTest::newRow("append") << QStringList{QStringLiteral("append"),
                                               QStringLiteral("{message}")};
        QTest::newRow("copy") << QStringList{QStringLiteral("copy"), QStringLiteral("{copy}")};
        QTest::newRow("delete") << QStringList{QStringLiteral("delete"), QStringLiteral("1")};
    }

    void failedLockReported()
    {
        QFETCH(QStringList, arguments);
        QTemporaryDir dir;
        const QString mailbox = copySample(dir);
        const QString bin = dir.filePath(QStringLiteral("bin"));
        const QString message = dir.filePath(QStringLiteral("message.eml"));
        const QString copy = dir.filePath(QStringLiteral("copy"));
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(writeScript(bin + QStringLiteral("/lockfile"), "exit 1\n"));
        QVERIFY(writeFile(message, "Subject: x\n\ny\n"));
        for (QString &argument : arguments) {
            argument.replace(QStringLiteral("{message}"), message)
                .replace(QStringLiteral("{copy}"), copy);
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"),
                           bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));

        // The rows leave the mailbox out. It belongs right behind the command's name, so "show",
        // "1" becomes "show", the mailbox, "1".
        arguments.insert(1, mailbox);
        const Result result =
            run(QStringList{QStringLiteral("--lock"), QStringLiteral("lockfile")} + arguments,
                QByteArray(), environment);
        QCOMPARE(result.exitCode, 75); // EX_TEMPFAIL
        const QByteArray expected = "Cannot lock mbox file " + mailbox.toUtf8() + ": lockfile";
        // One line and no more: the first failure ends the command, and no later step adds an
        // error of its own.
        QVERIFY2(result.err.startsWith("mboxtool: " + expected) && result.err.count('\n') == 1,
                 result.err.constData());
        QVERIFY2(readFile(mailbox) == readFile(samplePath), "the mailbox changed");
        // The lock comes before the destination is written, so a failed copy does not leave a file
        // that would make the next try fail as well.
        QVERIFY2(!QFileInfo::exists(copy), "a copy was written without the lock");
    }

    void lockfileArguments_data()
    {
        QTest::addColumn<bool>("chooseLockFile");
        QTest::newRow("beside-the-mailbox") << false;
        QTest::newRow("chosen-with-lock-file") << true;
    }

    void lockfileArguments()
    {
        QFETCH(bool, chooseLockFile);
        QTemporaryDir dir;
        const QString mailbox = copySample(dir);
        const QString bin = dir.filePath(QStringLiteral("bin"));
        const QString log = dir.filePath(QStringLiteral("calls.log"));
        // The lock file is beside the mailbox unless --lock-file names one. The release has to
        // remove it from the same place that the program was given.
        const QString lockFile = chooseLockFile ? dir.filePath(QStringLiteral("my.lock"))
                                                : mailbox + QStringLiteral(".lock");
        QVERIFY(QDir().mkpath(bin));
        // The fake creates the lock file, as the real program does: the tool
        // removes it to release the lock.
        QVERIFY(writeScript(bin + QStringLiteral("/lockfile"),
                            "echo \"$*\" >> '" + log.toUtf8() + "'\n: > \"$3\"\n"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"),
                           bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));

        QStringList arguments = {QStringLiteral("--lock"), QStringLiteral("lockfile")};
        if (chooseLockFile)
            arguments << QStringLiteral("--lock-file") << lockFile;
        const Result result = run(arguments + QStringList{QStringLiteral("list"), mailbox},
                                  QByteArray(), environment);
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QCOMPARE(result.out, run({QStringLiteral("list"), samplePath}).out);

        const QList<QByteArray> calls = readFile(log).trimmed().split('\n');
        QVERIFY2(!calls.isEmpty(), "lockfile was not run");
        // The path comes third, behind the two options, and the fake creates its third argument.
        // Other options would make it create a file of the wrong name.
        for (const QByteArray &call : calls)
            QCOMPARE(call, "-l20 -r5 " + lockFile.toUtf8());
        QVERIFY2(!QFileInfo::exists(lockFile), "the lock file was left behind");
    }

    void missingLockProgram()
    {
        QTemporaryDir dir;
        const QString mailbox = copySample(dir);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The directory holds no programs, and as it is the whole PATH an installed mutt_dotlock
        // is not found either.
        environment.insert(QStringLiteral("PATH"), dir.path());
        const Result result = run(
            {QStringLiteral("--lock"), QStringLiteral("dotlock"), QStringLiteral("count"), mailbox},
            QByteArray(), environment);
        QCOMPARE(result.exitCode, 69); // EX_UNAVAILABLE
        QVERIFY2(result.err.contains("lock type dotlock: program mutt_dotlock not found"),
                 result.err.constData());
    }

    // The work is done and only the release of the lock fails (a lock
    // program that cannot remove its lock file): an append must not be
    // reported failed, or it would be delivered again, and a delete must
    // say that its messages may be gone, or deleting the same numbers again
    // would hit others.
    void releaseFails_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("said");
        QTest::addColumn<int>("messagesAfter");

        QTest::newRow("append-delivered")
            << QStringList{QStringLiteral("append"), QStringLiteral("{mbox}"),
                           QStringLiteral("{message}")}
            << 0
            << QByteArray("the messages were appended, but the lock on the mailbox could not be "
                          "released")
            << 7;
        QTest::newRow("delete-done")
            << QStringList{QStringLiteral("delete"), QStringLiteral("{mbox}"), QStringLiteral("2")}
            << 74 // EX_IOERR: the release program failed
            << QByteArray("cannot release the lock on the mailbox; the messages may have been "
                          "deleted: list them before deleting again")
            << 5;
    }

    void releaseFails()
    {
        QFETCH(QStringList, command);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, said);
        QFETCH(int, messagesAfter);
        QTemporaryDir dir;
        // Locks as the real program does; refuses every release.
        const FakeDotlock fake =
            fakeDotlock(dir, "[ \"$1\" = -u ] && exit 1\n: > \"$1.lock\"\n", command);
        QVERIFY2(!fake.mailbox.isEmpty(), "cannot set up the fake mutt_dotlock");

        const Result result =
            run(QStringList{QStringLiteral("--lock"), QStringLiteral("dotlock")} + command,
                QByteArray(), fake.environment);
        QVERIFY2(result.exitCode == exitCode, qPrintable(describe(result)));
        // The whole of stderr is compared, so the failed release is told once and without a
        // second, general error.
        QVERIFY2(result.err == "mboxtool: " + fake.mailbox.toUtf8() + ": " + said + '\n',
                 result.err.constData());
        // The refused release left the lock file, which this proves; it has to go before count
        // takes a lock of its own.
        QVERIFY(QFile::remove(fake.mailbox + QStringLiteral(".lock")));
        QCOMPARE(run({QStringLiteral("count"), fake.mailbox}).out.trimmed().toInt(), messagesAfter);
    }

    void oneLockFromLoadToWrite_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<int>("messagesAfter");
        QTest::newRow("append") << QStringList{QStringLiteral("append"), QStringLiteral("{mbox}"),
                                               QStringLiteral("{message}")}
                                << 7;
        QTest::newRow("delete") << QStringList{QStringLiteral("delete"), QStringLiteral("{mbox}"),
                                               QStringLiteral("2")}
                                << 5;
    }

    // append and delete take the lock once, from their load to the end of
    // their write: a release in between would let another program change
    // the file under an index that no longer fits it.
    void oneLockFromLoadToWrite()
    {
        QFETCH(QStringList, command);
        QFETCH(int, messagesAfter);
        QTemporaryDir dir;
        const QString calls = dir.filePath(QStringLiteral("calls"));
        // Locks and releases as the real program does, and notes each call.
        FakeDotlock fake =
            fakeDotlock(dir,
                        "echo \"$*\" >> \"$MORVANE_TEST_CALLS\"\n"
                        "if [ \"$1\" = -u ]; then rm -f \"$2.lock\"; else : > \"$1.lock\"; fi\n",
                        command);
        QVERIFY2(!fake.mailbox.isEmpty(), "cannot set up the fake mutt_dotlock");
        // The script appends its arguments to the file named here, one line for each call.
        fake.environment.insert(QStringLiteral("MORVANE_TEST_CALLS"), calls);

        const Result result =
            run(QStringList{QStringLiteral("--lock"), QStringLiteral("dotlock")} + command,
                QByteArray(), fake.environment);
        QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
        const QByteArray mailbox = fake.mailbox.toUtf8();
        // Two lines: one lock with the mailbox alone, one release with -u. Had the tool let go
        // between load and write and locked again, there would be four.
        const QByteArray expected = mailbox + "\n-u " + mailbox + '\n';
        QVERIFY2(readFile(calls) == expected, readFile(calls).constData());
        QVERIFY(!QFile::exists(fake.mailbox + QStringLiteral(".lock")));
        QCOMPARE(run({QStringLiteral("count"), fake.mailbox}).out.trimmed().toInt(), messagesAfter);
    }

    void unlockStale_data()
    {
        QTest::addColumn<int>("lockAge"); // seconds; -1: no lock file
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said"); // begins stdout (exit 0) or stderr
        QTest::addColumn<bool>("lockFileStays");

        // The age decides along with the kernel lock: 600 s is past the bound of 300 s and no
        // process holds the mailbox, so the file goes.
        QTest::newRow("old-unheld-removed")
            << 600 << QStringList() << 0
            << QStringLiteral("removed stale lock file {lock} (600 s old; no process holds the "
                              "mailbox)")
            << false;
        // At 10 s the lock file may belong to a program that is still at work and does not use the
        // kernel lock, so it is not enough that no process holds the mailbox. A refusal is exit
        // code 1, not one of the sysexits.h codes.
        QTest::newRow("young-refused")
            << 10 << QStringList() << 1
            << QStringLiteral("mboxtool: {mbox}: lock file {lock} is 10 s old, younger than 300 "
                              "s; no process holds the mailbox: not removed")
            << true;
        // The same 10 s is past a bound of 5 s. The expected text stops within the message, as the
        // test compares the beginning.
        QTest::newRow("age-option-lowers-the-bound")
            << 10 << QStringList{QStringLiteral("--age"), QStringLiteral("5")} << 0
            << QStringLiteral("removed stale lock file {lock} (10 s old") << false;
        QTest::newRow("no-lock-file-no-error")
            << -1 << QStringList() << 0 << QStringLiteral("no lock file {lock}: nothing to remove")
            << false;
    }

    void unlockStale()
    {
        QFETCH(int, lockAge);
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        QFETCH(bool, lockFileStays);

        QTemporaryDir dir;
        const QString mailbox = copySample(dir);
        const QString lockFile = mailbox + QStringLiteral(".lock");
        if (lockAge >= 0) {
            QFile file(lockFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Sets the file back in time instead of waiting for it to age; the change needs the
            // file open.
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-lockAge),
                                     QFileDevice::FileModificationTime));
        }
        said.replace(QStringLiteral("{lock}"), lockFile).replace(QStringLiteral("{mbox}"), mailbox);

        const Result result = run(
            options + QStringList{QStringLiteral("unlock"), QStringLiteral("--stale"), mailbox});
        QVERIFY2(result.exitCode == exitCode, result.err.constData());
        // Success is told on stdout and a refusal on stderr; the row's text is looked for in the
        // one that fits its exit code.
        const QByteArray &text = exitCode == 0 ? result.out : result.err;
        QVERIFY2(text.startsWith(said.toUtf8()), text.constData());
        QCOMPARE(QFileInfo::exists(lockFile), lockFileStays);
        QVERIFY2(readFile(mailbox) == readFile(samplePath), "the mailbox changed");
    }

    void unlockNeedsStale_data()
    {
        // The test adds the mailbox at the end. In the first two rows --stale and unlock come
        // without each other; in the third both are there and the age is no number.
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("unlock-without-stale") << QStringList{QStringLiteral("unlock")};
        QTest::newRow("stale-on-another-command")
            << QStringList{QStringLiteral("--stale"), QStringLiteral("count")};
        QTest::newRow("bad-age") << QStringList{QStringLiteral("--stale"), QStringLiteral("--age"),
                                                QStringLiteral("soon"), QStringLiteral("unlock")};
    }

    void unlockNeedsStale()
    {
        QFETCH(QStringList, arguments);
        QTemporaryDir dir;
        const QString mailbox = copySample(dir);
        const QString lockFile = mailbox + QStringLiteral(".lock");
        QVERIFY(writeFile(lockFile, QByteArray()));
        const Result result = run(arguments + QStringList{mailbox});
        QCOMPARE(result.exitCode, 64);
        QVERIFY2(QFileInfo::exists(lockFile), "a lock file was removed without the checks");
    }

    // The default lock takes the kernel lock: a program holding it keeps the
    // tool out, and the error says so.
    void defaultLockHonoursKernelLock()
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            QSKIP("python3 is not installed");
        QTemporaryDir dir;
        const QString mailbox = copySample(dir);
        QProcess holder;
        // The script locks the file, says so and then waits on its standard input, so the test
        // decides how long the lock is held. The flush matters: output to a pipe is buffered, and
        // the line would not arrive while the script waits.
        holder.start(python, {QStringLiteral("-c"),
                              QStringLiteral("import fcntl, sys\nf = open(sys.argv[1], 'r+b')\n"
                                             "fcntl.lockf(f, fcntl.LOCK_EX)\nprint('locked', "
                                             "flush=True)\nsys.stdin.read()\n"),
                              mailbox});
        QVERIFY(holder.waitForStarted());
        // Running count before the line has come would race with the holder, which might not have
        // the lock yet.
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));

        const Result held = run({QStringLiteral("count"), mailbox});
        QCOMPARE(held.exitCode, 75); // EX_TEMPFAIL
        const QByteArray expected = "mboxtool: Cannot lock mbox file " + mailbox.toUtf8() +
                                    ": the fcntl lock on " + mailbox.toUtf8() +
                                    " cannot be had: held by a running process (pid " +
                                    QByteArray::number(holder.processId()) + ")\n";
        QCOMPARE(held.err, expected);
        // Without a lock of its own the tool reads the file while the holder keeps it: the kernel
        // lock is advisory and does not stop reads.
        const Result unlocked = run(
            {QStringLiteral("--lock"), QStringLiteral("none"), QStringLiteral("count"), mailbox});
        QVERIFY2(unlocked.exitCode == 0, unlocked.err.constData());

        // Ends the holder's wait: it exits and the kernel drops its lock, so the next count goes
        // through with nothing to remove first.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
        const Result free = run({QStringLiteral("count"), mailbox});
        QVERIFY2(free.exitCode == 0, free.err.constData());
    }
};

QTEST_GUILESS_MAIN(TestMboxTool)
#include "tst_mboxtool.moc"
