// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Files in the styles the real writers use, read with the settings that fit
// them: each message must be what the writing program reads back, and
// mboxtool check must name the dialect. Round trips through Python's
// mailbox per quoting must keep every byte.

#include "testutil.h"
#include "toolrun.h"

#include <morvane/mbox.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace TestUtil;
using Morvane::MBox;

namespace {

const QString toolPath = QStringLiteral(MORVANE_MBOXTOOL);
const QString pyDialect = QStringLiteral(MORVANE_TEST_SOURCE "/dialect/pydialect.py");
const QString dovecotFixture = QStringLiteral(MORVANE_TEST_DATA "/content-length/dovecot-lda.mbox");

// Messages whose bodies hold the lines the dialects treat differently.
const QList<QByteArray> originals = {
    "From: alice@example.org\nSubject: quoting\n\nFrom here on, the plan:\n"
    ">From the archive\n>>From deeper\nFrom: not a header\nend\n",
    "From: bob@example.net\nSubject: plain\n\nnothing to quote\n",
    "From: carol@example.com\nSubject: once more\n\n>From the archive, quoted once\n"
    "From noon on\n",
};

// The same without the line ">>From deeper", which a writer that quotes
// only "From " lines keeps as it is, so that the file looks as one written
// in mboxrd; check then names mboxrd.
QList<QByteArray> withoutDeeperQuoting(QList<QByteArray> messages)
{
    for (QByteArray &message : messages)
        message.replace(">>From deeper\n", "");
    return messages;
}

QString writeMessageFiles(const QTemporaryDir &dir, const QList<QByteArray> &messages,
                          QStringList *files)
{
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const QString file = dir.filePath(u"message%1"_s.arg(i + 1));
        if (!writeFile(file, messages.at(i)))
            return file;
        files->append(file);
    }
    return {};
}

// Python's mailbox writes `messages` to `path`; empty on success.
QString pythonWrites(const QString &path, const QList<QByteArray> &messages)
{
    QTemporaryDir dir;
    QStringList files;
    if (const QString failed = writeMessageFiles(dir, messages, &files); !failed.isEmpty())
        return u"cannot write "_s + failed;
    const RunResult run = runProgram(python3(), QStringList{pyDialect, u"write"_s, path} + files);
    return run.exitCode == 0 ? QString() : describe(run);
}

// What Python's mailbox reads from `path`, message by message.
bool pythonReads(const QString &path, QList<QByteArray> *messages)
{
    QTemporaryDir dir;
    const RunResult run = runProgram(python3(), {pyDialect, u"dump"_s, path, dir.path()});
    if (run.exitCode != 0) {
        qWarning().noquote() << describe(run);
        return false;
    }
    for (int number = 1; QFileInfo::exists(dir.filePath(QString::number(number))); ++number)
        messages->append(readFile(dir.filePath(QString::number(number))));
    return true;
}

// The library writes `messages` to a new file `path` with `quoting`.
bool libraryWrites(const QString &path, const QList<QByteArray> &messages, MBox::Quoting quoting)
{
    MBox mbox;
    mbox.setQuoting(quoting);
    if (!mbox.load(path))
        return false;
    for (const QByteArray &message : messages) {
        if (!mbox.appendMessage(makeMessage(message)).isValid())
            return false;
    }
    return mbox.save();
}

bool libraryReads(const QString &path, MBox::Quoting quoting, bool contentLength,
                  QList<QByteArray> *messages)
{
    MBox mbox;
    mbox.setReadOnly(true);
    mbox.setQuoting(quoting);
    mbox.setHonorContentLength(contentLength);
    if (!mbox.load(path))
        return false;
    for (const Morvane::MBoxEntry &entry : mbox.entries())
        messages->append(mbox.readRawMessage(entry));
    return true;
}

// One message as mutt saves it to a folder: with Content-Length, its
// "From " lines left as they are. Empty when mutt cannot run here.
QByteArray muttSaves(const QTemporaryDir &dir, const QByteArray &draft, int number)
{
    const QString draftFile = dir.filePath(u"draft%1"_s.arg(number));
    const QString folder = dir.filePath(u"mutt%1"_s.arg(number));
    if (!writeFile(draftFile, draft))
        return {};
    RunOptions options;
    options.inputFile = u"/dev/null"_s;
    options.environment.insert(u"HOME"_s, dir.path());
    const RunResult run = runProgram(
        u"mutt"_s,
        {u"-n"_s, u"-F"_s, u"/dev/null"_s, u"-e"_s,
         u"set record=%1; set copy=yes; set sendmail=/bin/true; set mbox_type=mbox"_s.arg(folder),
         u"-H"_s, draftFile},
        options);
    return run.exitCode == 0 ? readFile(folder) : QByteArray();
}

// The messages of a file made of whole single-message files: each is its
// bytes behind the separator line, less the empty line behind it.
QList<QByteArray> messagesOf(const QList<QByteArray> &singleMessageFiles)
{
    QList<QByteArray> messages;
    for (const QByteArray &file : singleMessageFiles)
        messages.append(file.mid(file.indexOf('\n') + 1).chopped(1));
    return messages;
}

QJsonObject checkSummary(const QString &path)
{
    const RunResult run = runProgram(toolPath, {u"check"_s, u"--json"_s, path});
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last()).object();
}

} // namespace

class TestDialect : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (python3().isEmpty())
            QSKIP("python3 is not installed: its mailbox module is the peer here");
        if (toolPath.isEmpty() || !QFileInfo(toolPath).isExecutable())
            QSKIP("mboxtool is not built (MORVANE_BUILD_TOOLS is off)");
    }

    void peerFiles_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QList<QByteArray>>("expected");
        QTest::addColumn<int>("quoting");
        QTest::addColumn<bool>("contentLength");
        QTest::addColumn<QString>("dialect");

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QList<QByteArray> plainer = withoutDeeperQuoting(originals);
        {
            // Python reads its own file back without unquoting anything.
            const QString path = dir.filePath(u"python"_s);
            const QString failed = pythonWrites(path, plainer);
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
            QList<QByteArray> expected;
            QVERIFY(pythonReads(path, &expected));
            QCOMPARE(expected.size(), plainer.size());
            QTest::newRow("python mailbox, mboxo")
                << readFile(path) << expected << int(MBox::Mboxo) << false << u"mboxo"_s;
        }
        {
            // The separator line "From - date" and the quoting of Thunderbird.
            QByteArray file;
            for (qsizetype i = 0; i < plainer.size(); ++i) {
                QByteArray quoted = plainer.at(i);
                quoted.replace("\nFrom ", "\n>From ");
                file += "From - Thu Dec 31 10:0" + QByteArray::number(i) +
                        ":00 2026\nX-Mozilla-Status: 0001\n" + quoted + "\n";
            }
            const QString path = dir.filePath(u"thunderbird"_s);
            QVERIFY(writeFile(path, file));
            QList<QByteArray> expected;
            QVERIFY(pythonReads(path, &expected));
            QCOMPARE(expected.size(), originals.size());
            QTest::newRow("From - separator lines, mboxo")
                << file << expected << int(MBox::Mboxo) << false << u"mboxo"_s;
        }
        if (!QStandardPaths::findExecutable(u"procmail"_s).isEmpty()) {
            const QString path = dir.filePath(u"procmail"_s);
            const QString rcfile = dir.filePath(u"rc"_s);
            QVERIFY(writeFile(rcfile, ":0\n" + path.toUtf8() + "\n"));
            for (qsizetype i = 0; i < plainer.size(); ++i) {
                RunOptions options;
                options.input = "From sender@example.org Thu Dec 31 10:00:0" +
                                QByteArray::number(i) + " 2026\n" + plainer.at(i);
                const RunResult run = runProgram(u"procmail"_s, {u"-m"_s, rcfile}, options);
                QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
            }
            QList<QByteArray> expected;
            QVERIFY(pythonReads(path, &expected));
            QCOMPARE(expected.size(), originals.size());
            QTest::newRow("procmail, mboxo")
                << readFile(path) << expected << int(MBox::Mboxo) << false << u"mboxo"_s;
        }
        {
            // Dovecot's deliverer: Content-Length and a "From " line left
            // unquoted in the body, which passes for a separator line.
            const QByteArray file = readFile(dovecotFixture);
            QVERIFY(!file.isEmpty());
            QTest::newRow("dovecot-lda, Content-Length")
                << file << messagesOf({file}) << int(MBox::Mboxo) << true << u"mboxcl2"_s;
        }
        if (!QStandardPaths::findExecutable(u"mutt"_s).isEmpty()) {
            QList<QByteArray> saved;
            for (qsizetype i = 0; i < originals.size(); ++i) {
                const QByteArray draft = "To: dave@example.org\n" + originals.at(i);
                saved.append(muttSaves(dir, draft, int(i)));
                QVERIFY2(saved.last().contains("\nContent-Length: "), saved.last().constData());
            }
            QTest::newRow("mutt, Content-Length")
                << saved.join() << messagesOf(saved) << int(MBox::Mboxo) << true << u"mboxcl2"_s;
        }
        {
            const QString path = dir.filePath(u"library"_s);
            QVERIFY(libraryWrites(path, originals, MBox::Mboxrd));
            QTest::newRow("this library, mboxrd")
                << readFile(path) << originals << int(MBox::Mboxrd) << false << u"mboxrd"_s;
        }
    }

    // Read with the setting that fits it, each file gives the messages its
    // writer reads back, and check names the dialect.
    void peerFiles()
    {
        QFETCH(QByteArray, file);
        QFETCH(QList<QByteArray>, expected);
        QFETCH(int, quoting);
        QFETCH(bool, contentLength);
        QFETCH(QString, dialect);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"inbox"_s);
        QVERIFY(writeFile(path, file));

        QList<QByteArray> messages;
        QVERIFY(libraryReads(path, MBox::Quoting(quoting), contentLength, &messages));
        QCOMPARE(messages.size(), expected.size());
        for (qsizetype i = 0; i < messages.size(); ++i)
            QCOMPARE(show(messages.at(i)), show(expected.at(i)));

        const QJsonObject summary = checkSummary(path);
        QCOMPARE(summary.value(u"dialect"_s).toString(), dialect);
        QVERIFY(!summary.value(u"confidence"_s).toString().isEmpty());
        QVERIFY(!summary.value(u"evidence"_s).toString().isEmpty());

        // The options check names read the file as the setting does.
        const QString options = summary.value(u"options"_s).toString();
        const bool mboxo = options.contains(u"--quoting mboxo"_s);
        // Content-Length is believed unless check says otherwise.
        const bool lengths = !options.contains(u"--no-content-length"_s);
        QList<QByteArray> advised;
        QVERIFY(libraryReads(path, mboxo ? MBox::Mboxo : MBox::Mboxrd, lengths, &advised));
        QCOMPARE(advised, messages);
    }

    void lineEnds_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("messages");
        QTest::addColumn<bool>("stored");
        const QByteArray lf =
            "From alice@example.org Thu Feb 01 10:20:30 2024\nSubject: one\n"
            "From: alice@example.org\n\nbody\n\n"
            "From bob@example.net Fri Mar 08 07:05:09 2024\nSubject: two\n\nbye\n";
        QTest::newRow("crlf") << QByteArray(lf).replace("\n", "\r\n") << 2 << false;
        QTest::newRow("cr-only") << QByteArray(lf).replace('\n', '\r') << 1 << true;
        QTest::newRow("mixed-crlf-and-lf")
            << QByteArray(lf).replace("Subject: one\n", "Subject: one\r\n") << 2 << false;
    }

    // On every file show can read, headers prints the front of what show
    // prints and list names the same subject.
    void lineEnds()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, messages);
        QFETCH(bool, stored);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"inbox"_s);
        QVERIFY(writeFile(path, file));
        const RunResult list = runProgram(toolPath, {u"list"_s, path});
        QCOMPARE(list.exitCode, 0);
        const QList<QByteArray> rows = list.out.trimmed().split('\n');
        QCOMPARE(rows.size(), messages);
        for (int number = 1; number <= messages; ++number) {
            const QString n = QString::number(number);
            const RunResult shown = runProgram(toolPath, {u"show"_s, path, n});
            const RunResult headers = runProgram(toolPath, {u"headers"_s, path, n});
            QVERIFY2(shown.exitCode == 0, qPrintable(describe(shown)));
            QVERIFY2(headers.exitCode == 0, qPrintable(describe(headers)));
            // headers begins with the separator line, which show prints only
            // for a message read as stored.
            const QByteArray head =
                stored ? headers.out : headers.out.mid(headers.out.indexOf('\n') + 1);
            QVERIFY2(shown.out.startsWith(head), qPrintable(u"show "_s + show(shown.out) +
                                                            u"\nheaders "_s + show(headers.out)));
            const QByteArray subject = rows.at(number - 1).split('\t').last();
            QVERIFY2(
                QByteArray(headers.out).replace('\r', '\n').contains("Subject: " + subject + '\n'),
                rows.at(number - 1).constData());
        }
    }

    // mboxo: what Python wrote, read and written again by the library,
    // reads back in Python byte for byte.
    void mboxoRoundTrip()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString python = dir.filePath(u"python"_s);
        const QString failed = pythonWrites(python, originals);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        QList<QByteArray> read;
        QVERIFY(libraryReads(python, MBox::Mboxo, false, &read));
        const QString library = dir.filePath(u"library"_s);
        QVERIFY(libraryWrites(library, read, MBox::Mboxo));

        QList<QByteArray> first;
        QList<QByteArray> second;
        QVERIFY(pythonReads(python, &first));
        QVERIFY(pythonReads(library, &second));
        QCOMPARE(second, first);
        QCOMPARE(read, first);
    }

    // mboxrd: what the library wrote, carried through Python's mailbox as
    // the bytes it reads, reads back in the library as the originals.
    void mboxrdRoundTrip()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString library = dir.filePath(u"library"_s);
        QVERIFY(libraryWrites(library, originals, MBox::Mboxrd));
        QList<QByteArray> carried;
        QVERIFY(pythonReads(library, &carried));
        QCOMPARE(carried.size(), originals.size());
        const QString python = dir.filePath(u"python"_s);
        const QString failed = pythonWrites(python, carried);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        QCOMPARE(readFile(python).count(">>From"), readFile(library).count(">>From"));

        QList<QByteArray> back;
        QVERIFY(libraryReads(python, MBox::Mboxrd, false, &back));
        QCOMPARE(back, originals);
    }
};

QTEST_GUILESS_MAIN(TestDialect)
#include "tst_dialect.moc"
