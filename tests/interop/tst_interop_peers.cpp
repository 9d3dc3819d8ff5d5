// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Mailboxes that other mail programs wrote, read through the library, and
// mailboxes the library wrote, read by other programs' mbox parsers.
//
// The writers differ in one convention only: Python's mailbox module,
// formail and procmail put one '>' in front of lines that begin with "From "
// and leave lines such as ">From " alone, while the library puts one more
// '>' in front of every line of '>' characters followed by "From " and takes
// one away when reading. Messages without such lines must come back byte for
// byte; for the others the tests check the exact difference the two
// conventions imply.

#include "interopsupport.h"
#include "toolrun.h"

#include <morvane/mbox.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using Morvane::MBox;
using Morvane::MBoxEntry;

namespace {

using Run = TestUtil::RunResult;

// Peers on CI-sized mailboxes take well under a second; the bound is for a
// peer that hangs, with room for the soak runs.
Run run(const QString &program, const QStringList &args, const QByteArray &input = {})
{
    TestUtil::RunOptions options;
    options.input = input;
    options.timeoutMs = 600000;
    return TestUtil::runProgram(program, args, options);
}

// Each line that begins with '>' characters followed by "From " gets `delta`
// more '>' (one more or one fewer); the first line is a header and never
// such a line.
QByteArray shiftQuoting(const QByteArray &content, int delta)
{
    QByteArray result;
    qsizetype start = 0;
    while (start < content.size()) {
        qsizetype end = content.indexOf('\n', start);
        end = end < 0 ? content.size() : end + 1;
        const QByteArrayView line(content.constData() + start, end - start);
        qsizetype quotes = 0;
        while (quotes < line.size() && line.at(quotes) == '>')
            ++quotes;
        const bool fromLine = start != 0 && line.sliced(quotes).startsWith("From ");
        if (fromLine && delta > 0)
            result.append('>');
        if (fromLine && delta < 0 && quotes > 0)
            result.append(line.sliced(1));
        else
            result.append(line);
        start = end;
    }
    return result;
}

QByteArray withFinalLF(const QByteArray &content)
{
    return content.endsWith('\n') ? content : content + '\n';
}

bool hasQuotedFromLine(const QByteArray &content)
{
    return shiftQuoting(content, -1) != content;
}

// The content rows: a message of the given kind built around the digest
// scheme, so that a wrong boundary shows as a wrong digest as well.
QByteArray caseContent(const QByteArray &kind)
{
    const QByteArray head = "From: Case <case@interop.test>\n"
                            "Date: Thu, 01 Feb 2024 10:20:30 +0000\n"
                            "Subject: case " +
                            kind + "\nMessage-ID: <case." + kind + "@interop.test>\n\n";
    if (kind == "plain")
        return head + "line one\nline two\n";
    // Each "From " line follows a non-empty line: after an empty line it
    // would start a new message for formail, as the mbox format allows.
    if (kind == "from-lines")
        return head + "see below\nFrom here on it is quoted\nok\nFrom 12:34 looks like a time\n";
    if (kind == "quoted-from-lines")
        return head + "see below\n>From a reply\n>>From deeper 10:20\nend\n";
    if (kind == "no-final-lf")
        return head + "last line has no line feed";
    return {};
}

const QList<QByteArray> caseKinds = {"plain", "from-lines", "quoted-from-lines", "no-final-lf"};

struct Digests
{
    QByteArray id;
    QByteArray head;
    QByteArray body;
    bool operator==(const Digests &) const = default;
};

Digests digestsOf(const QByteArray &view)
{
    const qsizetype split = view.indexOf("\n\n");
    Digests d;
    d.id = Interop::headerValue(QByteArrayView(view).first(split + 1), "Message-ID");
    d.head = Interop::sha256(QByteArrayView(view).first(split + 1));
    d.body = Interop::sha256(QByteArrayView(view).sliced(split + 2));
    return d;
}

// "count N" then "ID<TAB>...<TAB>HEAD<TAB>BODY" lines, as both peer readers print.
QList<Digests> parseReaderOutput(const QByteArray &out, qsizetype *count)
{
    QList<Digests> result;
    const QList<QByteArray> lines = out.split('\n');
    *count = lines.isEmpty() || !lines.first().startsWith("count ")
                 ? -1
                 : lines.first().mid(6).toLongLong();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).split('\t');
        if (fields.size() >= 3)
            result.append({fields.first().trimmed(), fields.at(fields.size() - 2), fields.last()});
    }
    return result;
}

QByteArray angleId(const QByteArray &id)
{
    // GMime reports the Message-ID without its angle brackets.
    return id.startsWith('<') ? id : '<' + id + '>';
}

QByteArray describe(const QList<Digests> &list)
{
    QByteArray text;
    for (const Digests &d : list)
        text += d.id + ' ' + d.head.left(8) + ' ' + d.body.left(8) + "; ";
    return text;
}

} // namespace

class TestInteropPeers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void othersWriteWeRead_data();
    void othersWriteWeRead();
    void weWriteOthersRead_data();
    void weWriteOthersRead();

private:
    Interop::Figures m_figures;
};

void TestInteropPeers::initTestCase()
{
    QVERIFY2(QFile::exists(QStringLiteral(INTEROP_GMIME_READER)), "gmime_reader was not built");
}

void TestInteropPeers::cleanupTestCase()
{
    QVERIFY2(m_figures.write(QStringLiteral(INTEROP_FIGURES_DIR), QStringLiteral("interop_peers")),
             "cannot write the figures file");
}

void TestInteropPeers::othersWriteWeRead_data()
{
    QTest::addColumn<QString>("writer");
    QTest::addColumn<QByteArray>("kind");
    for (const char *writer : {"python", "formail", "procmail"}) {
        for (const QByteArray &kind : caseKinds)
            QTest::addRow("%s-%s", writer, kind.constData()) << QString::fromLatin1(writer) << kind;
    }
}

void TestInteropPeers::othersWriteWeRead()
{
    QFETCH(QString, writer);
    QFETCH(QByteArray, kind);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const QString mboxPath = dir.filePath(u"inbox"_s);

    // The row's message between two plain ones: a wrong boundary on either
    // side shows in a neighbour.
    const QList<QByteArray> contents = {Interop::makeMessage(1, 0, 300), caseContent(kind),
                                        Interop::makeMessage(1, 1, 300)};
    const QByteArray postmark = "From case@interop.test Thu Feb 01 10:20:30 2024\n";

    if (writer == u"python"_s) {
        if (!QFile::exists(QStringLiteral(INTEROP_PYTHON)))
            QSKIP("python3 is not installed");
        QStringList args = {QStringLiteral(INTEROP_PYMBOX), u"write"_s, mboxPath};
        for (qsizetype i = 0; i < contents.size(); ++i) {
            QFile file(dir.filePath(u"msg-%1.eml"_s.arg(i)));
            QVERIFY2(file.open(QIODevice::WriteOnly) && file.write(contents.at(i)) > 0,
                     "cannot write a message file");
            args.append(file.fileName());
        }
        const Run r = run(QStringLiteral(INTEROP_PYTHON), args);
        QVERIFY2(r.exitCode == 0, r.err.constData());
    } else if (writer == u"formail"_s) {
        if (QStandardPaths::findExecutable(u"formail"_s).isEmpty())
            QSKIP("formail (package procmail) is not installed");
        // A stream of messages as a delivery would hand them over; formail
        // does the quoting and the separation.
        QByteArray stream;
        for (const QByteArray &content : contents)
            stream += postmark + withFinalLF(content) + '\n';
        const Run r = run(u"formail"_s, {u"-ds"_s}, stream);
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QFile file(mboxPath);
        QVERIFY2(file.open(QIODevice::WriteOnly) && file.write(r.out) == r.out.size(),
                 "cannot write formail's output");
    } else {
        if (QStandardPaths::findExecutable(u"procmail"_s).isEmpty())
            QSKIP("procmail is not installed");
        QFile rc(dir.filePath(u"procmailrc"_s));
        QVERIFY2(rc.open(QIODevice::WriteOnly), "cannot write the procmailrc");
        rc.write("LOGFILE=" + QFile::encodeName(dir.filePath(u"procmail.log"_s)) + "\nDEFAULT=" +
                 QFile::encodeName(mboxPath) + "\n:0:\n" + QFile::encodeName(mboxPath) + '\n');
        rc.close();
        for (const QByteArray &content : contents) {
            const Run r = run(u"procmail"_s, {u"-m"_s, rc.fileName()}, postmark + content);
            QVERIFY2(r.exitCode == 0, r.err.constData());
        }
    }

    MBox mbox;
    QVERIFY2(mbox.load(mboxPath), "cannot load the mailbox the peer wrote");
    const QList<MBoxEntry> entries = mbox.entries();
    QVERIFY2(entries.size() == contents.size(),
             qPrintable(u"%1 messages instead of %2"_s.arg(entries.size()).arg(contents.size())));
    for (qsizetype i = 0; i < contents.size(); ++i) {
        const QByteArray raw = mbox.readRawMessage(entries.at(i));
        // The three peers end every message with a LF; procmail writes the
        // empty line behind a message only when the message ended with one.
        const QByteArray original =
            writer == u"procmail"_s && i == 1 ? contents.at(i) : withFinalLF(contents.at(i));
        if (!hasQuotedFromLine(original)) {
            QVERIFY2(raw == original,
                     qPrintable(u"message %1 differs: %2"_s.arg(i).arg(QString::fromLatin1(raw))));
            m_figures.add("exact", 1);
            continue;
        }
        // The one difference the conventions imply: a line '>'+"From " was
        // left alone by the peer, so reading takes one '>' away.
        QVERIFY2(raw != original, "a '>From ' line came back unchanged; quoting not undone?");
        QVERIFY2(raw == shiftQuoting(original, -1),
                 qPrintable(u"message %1 differs beyond the quoting convention: %2"_s.arg(i).arg(
                     QString::fromLatin1(raw))));
        m_figures.add("quoting-differences", 1);
    }
    m_figures.add("peer-written-messages", contents.size());
}

void TestInteropPeers::weWriteOthersRead_data()
{
    QTest::addColumn<QList<int>>("purged");
    QTest::addColumn<bool>("appendAfter");
    QTest::addRow("appended") << QList<int>{} << false;
    QTest::addRow("purge-first") << QList<int>{0} << false;
    QTest::addRow("purge-middle") << QList<int>{3, 4} << false;
    QTest::addRow("purge-last") << QList<int>{7} << false;
    QTest::addRow("purge-then-append") << QList<int>{1, 5} << true;
}

void TestInteropPeers::weWriteOthersRead()
{
    QFETCH(QList<int>, purged);
    QFETCH(bool, appendAfter);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "cannot create a temporary directory");
    const QString mboxPath = dir.filePath(u"inbox"_s);

    QList<QByteArray> contents;
    for (int i = 0; i < 8; ++i)
        contents.append(i % 2 ? caseContent(caseKinds.at((i / 2) % caseKinds.size()))
                              : Interop::makeMessage(2, i, 200 + 150 * i));
    // Ids must stay unique: the case messages appear twice.
    for (int i = 5; i < 8; i += 2)
        contents[i].replace("@interop.test>", "-again@interop.test>");

    const auto appendAll = [](MBox &mbox, const QList<QByteArray> &list) {
        for (const QByteArray &content : list) {
            auto message = std::make_shared<Parvex::Message>();
            message->setContent(content);
            message->parse();
            if (!mbox.appendMessage(message).isValid())
                return false;
        }
        return mbox.save();
    };

    MBox mbox;
    QVERIFY2(mbox.load(mboxPath), "cannot create the mailbox");
    QVERIFY2(appendAll(mbox, contents), "append and save failed");
    QList<QByteArray> expected = contents;
    if (!purged.isEmpty()) {
        QVERIFY2(mbox.load(mboxPath), "cannot reload the mailbox");
        const QList<MBoxEntry> entries = mbox.entries();
        QList<MBoxEntry> deleted;
        for (int index : std::as_const(purged))
            deleted.append(entries.at(index));
        QVERIFY2(mbox.purge(deleted), "purge failed");
        for (auto it = purged.crbegin(); it != purged.crend(); ++it)
            expected.removeAt(*it);
    }
    if (appendAfter) {
        const QList<QByteArray> more = {Interop::makeMessage(3, 0, 500),
                                        caseContent("no-final-lf").replace("case.", "late.")};
        QVERIFY2(appendAll(mbox, more), "append after the purge failed");
        expected += more;
    }

    // What a reader that does not undo our quoting must see.
    QList<QByteArray> views;
    for (const QByteArray &content : std::as_const(expected))
        views.append(shiftQuoting(withFinalLF(content), +1));
    // A save writes only what keeps one empty line in front of its first
    // message: the message that was last in the file keeps its bytes.
    if (appendAfter) {
        const qsizetype last = expected.size() - 3;
        QVERIFY2(mbox.load(mboxPath), "cannot reload the mailbox");
        QVERIFY2(mbox.readRawMessage(mbox.entries().at(last)) == withFinalLF(expected.at(last)),
                 "the last message before a later save changed");
    }
    QList<Digests> want;
    for (const QByteArray &view : std::as_const(views))
        want.append(digestsOf(view));

    struct Reader
    {
        const char *name;
        QString program;
        QStringList args;
    };
    const QList<Reader> readers = {
        {"python",
         QStringLiteral(INTEROP_PYTHON),
         {QStringLiteral(INTEROP_PYMBOX), u"read"_s, mboxPath}},
        {"gmime", QStringLiteral(INTEROP_GMIME_READER), {mboxPath}},
    };
    for (const Reader &reader : readers) {
        if (!QFile::exists(reader.program))
            QSKIP("python3 is not installed");
        const Run r = run(reader.program, reader.args);
        QVERIFY2(r.exitCode == 0, r.err.constData());
        qsizetype count = -1;
        QList<Digests> got = parseReaderOutput(r.out, &count);
        QVERIFY2(count == expected.size(),
                 qPrintable(u"%1 counts %2 messages instead of %3"_s.arg(QLatin1String(reader.name))
                                .arg(count)
                                .arg(expected.size())));
        for (Digests &d : got)
            d.id = angleId(d.id);
        QVERIFY2(got == want, qPrintable(u"%1 sees %2\nexpected %3"_s.arg(
                                  QLatin1String(reader.name), QString::fromLatin1(describe(got)),
                                  QString::fromLatin1(describe(want)))));
        m_figures.add(QByteArray(reader.name) + "-read-messages", count);
    }
}

QTEST_GUILESS_MAIN(TestInteropPeers)
#include "tst_interop_peers.moc"
