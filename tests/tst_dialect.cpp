// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Files in the styles the real writers use, read with the settings that fit
// them: each message must be what the writing program reads back, and
// mboxtool check must name the dialect. Round trips through Python's
// mailbox per quoting, and through mailutils for mboxrd, must keep every
// byte. The mail programs run on folders in a home of their own, with no
// startup file, and deliver nothing.

#include "testutil.h"
#include "toolrun.h"

#include <morvane/mbox.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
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

// What the rows of the mail programs hand them: the quoting lines above, an
// empty body, a line longer than any line buffer of 1 KiB, and a body line
// that is a whole separator line.
const QList<QByteArray> programMessages =
    originals +
    QList<QByteArray>{
        "From: dave@example.org\nSubject: empty\n\n",
        "From: erin@example.org\nSubject: long\n\n" + QByteArray(3000, 'x') + "\nFrom noon on\n",
        "From: frank@example.org\nSubject: separator\n\nline\n"
        "From alice@example.org Thu Dec 31 10:00:00 2026\nend\n",
    };

// The environment of a mail program under test: a home of its own, no
// mail spool or startup file of the user's.
RunOptions hermetic(const QTemporaryDir &home)
{
    RunOptions options;
    options.inputFile = u"/dev/null"_s;
    for (const QString &name : {u"MAIL"_s, u"MBOX"_s, u"NEOMUTTRC"_s, u"XDG_CONFIG_HOME"_s})
        options.environment.remove(name);
    options.environment.insert(u"HOME"_s, home.path());
    options.environment.insert(u"MAILRC"_s, u"/dev/null"_s);
    return options;
}

// `messages` as a maildir (names in the order of the list) or an MH folder.
bool writeMaildir(const QString &path, const QList<QByteArray> &messages)
{
    QDir dir;
    for (const char *sub : {"/cur", "/new", "/tmp"}) {
        if (!dir.mkpath(path + QLatin1String(sub)))
            return false;
    }
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (!writeFile(path + u"/new/%1.test"_s.arg(1000001 + i), messages.at(i)))
            return false;
    }
    return true;
}

bool writeMhFolder(const QString &path, const QList<QByteArray> &messages)
{
    if (!QDir().mkpath(path) || !writeFile(path + u"/.mh_sequences"_s, {}))
        return false;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (!writeFile(path + u"/%1"_s.arg(i + 1), messages.at(i)))
            return false;
    }
    return true;
}

// The numbers in a file name, in their order: MH names its files 1, 2, ...,
// a maildir by the time of delivery ("1798744452.M348288P22541...").
QList<qlonglong> numbersIn(const QString &name)
{
    QList<qlonglong> numbers;
    for (const QString &digits : name.split(QRegularExpression(u"[^0-9]+"_s), Qt::SkipEmptyParts))
        numbers.append(digits.toLongLong());
    return numbers;
}

// The files of `dir` (not its hidden ones) in the order the numbers in
// their names give.
QList<QByteArray> filesIn(const QString &dir)
{
    QFileInfoList files = QDir(dir).entryInfoList(QDir::Files, QDir::Name);
    std::stable_sort(files.begin(), files.end(), [](const QFileInfo &a, const QFileInfo &b) {
        return numbersIn(a.fileName()) < numbersIn(b.fileName());
    });
    QList<QByteArray> contents;
    for (const QFileInfo &file : std::as_const(files))
        contents.append(readFile(file.filePath()));
    return contents;
}

// `message` without the header fields named in `names`.
QByteArray withoutFields(const QByteArray &message, const QList<QByteArray> &names)
{
    if (names.isEmpty())
        return message;
    const qsizetype end = message.indexOf("\n\n");
    QList<QByteArray> lines = message.first(end < 0 ? message.size() : end).split('\n');
    lines.removeIf([&](const QByteArray &line) {
        return std::any_of(names.cbegin(), names.cend(), [&](const QByteArray &name) {
            return line.size() > name.size() && line.at(name.size()) == ':' &&
                   line.first(name.size()).compare(name, Qt::CaseInsensitive) == 0;
        });
    });
    return lines.join('\n') + (end < 0 ? QByteArray() : message.sliced(end));
}

QString shellQuoted(const QString &word)
{
    return u"'"_s + QString(word).replace(u"'"_s, u"'\\''"_s) + u"'"_s;
}

// neomutt on `folder`, on a terminal of its own (script(1)), with `settings`
// and then `keys` pushed; empty on success, else what went wrong.
QString neomuttRuns(const QTemporaryDir &home, const QString &folder, const QString &settings,
                    const QString &keys, bool readOnly)
{
    // With the folder in place, no question whether to create ~/Mail eats
    // the keys.
    QStringList command{u"neomutt"_s, u"-n"_s,
                        u"-F"_s,      u"/dev/null"_s,
                        u"-e"_s,      u"set folder=\"%1\"; "_s.arg(home.path()) + settings};
    if (readOnly)
        command.append(u"-R"_s);
    command += {u"-f"_s, folder, u"-e"_s, u"push \"%1\""_s.arg(keys)};
    for (QString &word : command)
        word = shellQuoted(word);
    RunOptions options = hermetic(home);
    options.environment.insert(u"TERM"_s, u"vt100"_s);
    const RunResult run =
        runProgram(u"script"_s, {u"-qec"_s, command.join(u' '), u"/dev/null"_s}, options);
    return run.exitCode == 0 ? QString() : describe(run);
}

const QString neomuttSettings =
    u"set sort=unsorted; set quit=yes; set move=no; set delete=no; set mark_old=no; "
    "set confirmcreate=no; set confirmappend=no; set wait_key=no; set mbox_type=mbox"_s;

// neomutt copies the messages of the MH folder `source` to the new mbox
// `path`, as its users save mail: with Content-Length, "From " lines left
// as they are.
QString neomuttWrites(const QTemporaryDir &home, const QString &path,
                      const QList<QByteArray> &messages)
{
    const QString source = home.filePath(u"neomutt-source"_s);
    if (!writeMhFolder(source, messages))
        return u"cannot write "_s + source;
    return neomuttRuns(
        home, source, neomuttSettings,
        u"<tag-pattern>~A<enter><tag-prefix><copy-message>%1<enter><quit>"_s.arg(path), false);
}

// What neomutt reads from `path`: each message piped out as it is stored,
// less the separator line in front.
QString neomuttReads(const QTemporaryDir &home, const QString &path, QList<QByteArray> *messages)
{
    const QString out = home.filePath(u"neomutt-read"_s);
    const QString dump = home.filePath(u"dump"_s);
    if (!QDir().mkpath(out) ||
        !writeFile(dump, "#!/bin/sh\nn=$(ls \"$1\" | wc -l)\ncat > \"$1/$((n + 1))\"\n") ||
        !QFile::setPermissions(dump, QFile::ReadOwner | QFile::ExeOwner))
        return u"cannot write "_s + dump;
    const QString failed = neomuttRuns(
        home, path,
        neomuttSettings + u"; set pipe_split=yes; set pipe_decode=no; set pipe_sep=\"\""_s,
        u"<tag-pattern>~A<enter><tag-prefix><pipe-message>%1 %2<enter><quit>"_s.arg(dump, out),
        true);
    if (!failed.isEmpty())
        return failed;
    for (const QByteArray &piped : filesIn(out))
        messages->append(piped.sliced(piped.indexOf('\n') + 1));
    return {};
}

// GNU mailutils' movemail, which keeps the source (-p): from `from` to
// `to`, both mailbox URLs.
QString movemail(const QTemporaryDir &home, const QString &from, const QString &to)
{
    const RunResult run =
        runProgram(u"movemail.mailutils"_s, {u"--no-config"_s, u"-p"_s, from, to}, hermetic(home));
    return run.exitCode == 0 ? QString() : describe(run);
}

// mailutils writes `messages` to the new mbox `path` (mboxrd, with its
// X-IMAPbase and X-UID fields).
QString mailutilsWrites(const QTemporaryDir &home, const QString &path,
                        const QList<QByteArray> &messages)
{
    const QString source = home.filePath(u"mailutils-source"_s);
    if (!writeMhFolder(source, messages))
        return u"cannot write "_s + source;
    return movemail(home, u"mh://"_s + source, u"mbox://"_s + path);
}

// What mailutils reads from `path`, moved into an MH folder message by
// message; its own bookkeeping fields it keeps to itself.
QString mailutilsReads(const QTemporaryDir &home, const QString &path, QList<QByteArray> *messages)
{
    static int reads = 0;
    const QString out = home.filePath(u"mailutils-read%1"_s.arg(++reads));
    if (const QString failed = movemail(home, u"mbox://"_s + path, u"mh://"_s + out);
        !failed.isEmpty())
        return failed;
    *messages = filesIn(out);
    return {};
}

const QList<QByteArray> mailutilsFields = {"X-IMAPbase", "X-UID"};

// s-nail, without any startup file, in batch mode on `folder` with
// `commands` on standard input.
QString snailRuns(const QTemporaryDir &home, const QString &folder, const QByteArray &commands)
{
    RunOptions options = hermetic(home);
    options.inputFile.clear();
    options.input = commands;
    const RunResult run =
        runProgram(u"s-nail"_s, {u"-:/"_s, u"-#"_s, u"-R"_s, u"-f"_s, folder}, options);
    return run.exitCode == 0 ? QString() : describe(run);
}

// s-nail copies the messages of a maildir to the new mbox `path`: "From "
// quoted as mboxo, where a line would pass for a separator line.
QString snailWrites(const QTemporaryDir &home, const QString &path,
                    const QList<QByteArray> &messages)
{
    const QString source = home.filePath(u"snail-source"_s);
    if (!writeMaildir(source, messages))
        return u"cannot write "_s + source;
    return snailRuns(home, u"maildir://"_s + source, "copy * " + path.toUtf8() + '\n');
}

// What s-nail reads from `path`, copied into a maildir. It counts the empty
// line in front of the next separator line (or the end of the file) to the
// message, where this library and the others count it to the separator:
// that line is left out here.
QString snailReads(const QTemporaryDir &home, const QString &path, QList<QByteArray> *messages)
{
    const QString out = home.filePath(u"snail-read"_s);
    if (const QString failed = snailRuns(home, path, "copy * maildir://" + out.toUtf8() + '\n');
        !failed.isEmpty())
        return failed;
    for (QByteArray message : filesIn(out + u"/new"_s) + filesIn(out + u"/cur"_s)) {
        if (message.endsWith("\n\n"))
            message.chop(1);
        messages->append(message);
    }
    return {};
}

bool installed(const QString &program)
{
    return !QStandardPaths::findExecutable(program).isEmpty();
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

    // Rows of programs missing here: they skip, with the reason.
    QHash<QByteArray, QString> m_missing;

    void missingRow(const char *name, const QString &reason)
    {
        m_missing.insert(name, reason);
        QTest::newRow(name) << QByteArray() << QList<QByteArray>() << int(MBox::Mboxrd) << false
                            << QString() << QList<QByteArray>();
    }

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
        // Header fields the writer keeps to itself, left out when it reads.
        QTest::addColumn<QList<QByteArray>>("hidden");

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
            QTest::newRow("python mailbox, mboxo") << readFile(path) << expected << int(MBox::Mboxo)
                                                   << false << u"mboxo"_s << QList<QByteArray>();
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
                << file << expected << int(MBox::Mboxo) << false << u"mboxo"_s
                << QList<QByteArray>();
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
            QTest::newRow("procmail, mboxo") << readFile(path) << expected << int(MBox::Mboxo)
                                             << false << u"mboxo"_s << QList<QByteArray>();
        }
        {
            // Dovecot's deliverer: Content-Length and a "From " line left
            // unquoted in the body, which passes for a separator line.
            const QByteArray file = readFile(dovecotFixture);
            QVERIFY(!file.isEmpty());
            QTest::newRow("dovecot-lda, Content-Length")
                << file << messagesOf({file}) << int(MBox::Mboxo) << true << u"mboxcl2"_s
                << QList<QByteArray>();
        }
        if (!QStandardPaths::findExecutable(u"mutt"_s).isEmpty()) {
            QList<QByteArray> saved;
            for (qsizetype i = 0; i < originals.size(); ++i) {
                const QByteArray draft = "To: dave@example.org\n" + originals.at(i);
                saved.append(muttSaves(dir, draft, int(i)));
                QVERIFY2(saved.last().contains("\nContent-Length: "), saved.last().constData());
            }
            QTest::newRow("mutt, Content-Length")
                << saved.join() << messagesOf(saved) << int(MBox::Mboxo) << true << u"mboxcl2"_s
                << QList<QByteArray>();
        }
        if (installed(u"neomutt"_s) && installed(u"script"_s)) {
            // Saved from a folder of single files: Content-Length, and the
            // "From " lines left as they are.
            QTemporaryDir home;
            const QString path = dir.filePath(u"neomutt"_s);
            const QString failed = neomuttWrites(home, path, programMessages);
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
            QList<QByteArray> expected;
            const QString unread = neomuttReads(home, path, &expected);
            QVERIFY2(unread.isEmpty(), qPrintable(unread));
            QCOMPARE(expected.size(), programMessages.size());
            QVERIFY2(readFile(path).contains("\nFrom alice@example.org Thu Dec 31 10:00:00 2026\n"),
                     "neomutt quoted a separator line in a body");
            QTest::newRow("neomutt, Content-Length")
                << readFile(path) << expected << int(MBox::Mboxo) << true << u"mboxcl2"_s
                << QList<QByteArray>();
        } else {
            missingRow(
                "neomutt, Content-Length",
                u"neomutt or script(1) is not installed (scripts/install-deps --test installs it)"_s);
        }
        if (installed(u"movemail.mailutils"_s)) {
            QTemporaryDir home;
            const QString path = dir.filePath(u"mailutils"_s);
            const QString failed = mailutilsWrites(home, path, programMessages);
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
            QList<QByteArray> expected;
            const QString unread = mailutilsReads(home, path, &expected);
            QVERIFY2(unread.isEmpty(), qPrintable(unread));
            QCOMPARE(expected.size(), programMessages.size());
            QTest::newRow("mailutils, mboxrd") << readFile(path) << expected << int(MBox::Mboxrd)
                                               << false << u"mboxrd"_s << mailutilsFields;
        } else {
            missingRow(
                "mailutils, mboxrd",
                u"GNU mailutils is not installed (scripts/install-deps --test installs it)"_s);
        }
        if (installed(u"s-nail"_s)) {
            QTemporaryDir home;
            const QString path = dir.filePath(u"s-nail"_s);
            const QList<QByteArray> messages = withoutDeeperQuoting(programMessages);
            const QString failed = snailWrites(home, path, messages);
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
            QList<QByteArray> expected;
            const QString unread = snailReads(home, path, &expected);
            QVERIFY2(unread.isEmpty(), qPrintable(unread));
            QCOMPARE(expected.size(), messages.size());
            QTest::newRow("s-nail, mboxo") << readFile(path) << expected << int(MBox::Mboxo)
                                           << false << u"mboxo"_s << QList<QByteArray>();
        } else {
            missingRow("s-nail, mboxo",
                       u"s-nail is not installed (scripts/install-deps --test installs it)"_s);
        }
        {
            const QString path = dir.filePath(u"library"_s);
            QVERIFY(libraryWrites(path, originals, MBox::Mboxrd));
            QTest::newRow("this library, mboxrd")
                << readFile(path) << originals << int(MBox::Mboxrd) << false << u"mboxrd"_s
                << QList<QByteArray>();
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
        QFETCH(QList<QByteArray>, hidden);
        if (const QString missing = m_missing.value(QTest::currentDataTag()); !missing.isEmpty())
            QSKIP(qPrintable(missing));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"inbox"_s);
        QVERIFY(writeFile(path, file));

        QList<QByteArray> messages;
        QVERIFY(libraryReads(path, MBox::Quoting(quoting), contentLength, &messages));
        QCOMPARE(messages.size(), expected.size());
        for (qsizetype i = 0; i < messages.size(); ++i)
            QCOMPARE(show(withoutFields(messages.at(i), hidden)), show(expected.at(i)));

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

    // mboxrd with a program that reads and writes it: what the library
    // wrote, mailutils reads as the originals; what mailutils writes of
    // them, the library reads as the originals, byte for byte.
    void mailutilsRoundTrip()
    {
        if (!installed(u"movemail.mailutils"_s))
            QSKIP("GNU mailutils is not installed (scripts/install-deps --test installs it)");
        // mailutils writes an empty body as one empty line (and reads it
        // back so, as the peer row shows): the bodies here are not empty.
        QList<QByteArray> messages = programMessages;
        messages.removeIf([](const QByteArray &message) { return message.endsWith("\n\n"); });
        QCOMPARE(messages.size(), programMessages.size() - 1);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString library = dir.filePath(u"library"_s);
        QVERIFY(libraryWrites(library, messages, MBox::Mboxrd));
        QList<QByteArray> read;
        const QString unread = mailutilsReads(dir, library, &read);
        QVERIFY2(unread.isEmpty(), qPrintable(unread));
        QCOMPARE(read, messages);

        const QString mailutils = dir.filePath(u"mailutils"_s);
        const QString failed = mailutilsWrites(dir, mailutils, read);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        QVERIFY2(readFile(mailutils).contains("\n>>>From deeper\n"),
                 "mailutils did not write mboxrd");
        QList<QByteArray> back;
        QVERIFY(libraryReads(mailutils, MBox::Mboxrd, false, &back));
        for (QByteArray &message : back)
            message = withoutFields(message, mailutilsFields);
        QCOMPARE(back, messages);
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
