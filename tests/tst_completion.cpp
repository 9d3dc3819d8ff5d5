// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// The bash completion of mboxtool, run the way bash runs it: the script is
// sourced after bash-completion, COMP_WORDS and COMP_CWORD are set for a
// command line and the completion function fills COMPREPLY.

namespace {

// The script as the build writes it, with the tool's option table in it.
const QString completionPath = QStringLiteral(MORVANE_COMPLETION);
// The path climbs two levels from the test data directory, so it follows that directory when it
// moves. Only optionsInManual() reads it.
const QString manualPath = QStringLiteral(MORVANE_TEST_DATA "/../../doc/mboxtool.1");
const QString bashCompletionPath = QStringLiteral("/usr/share/bash-completion/bash_completion");
const QString toolPath = QStringLiteral(MORVANE_MBOXTOOL);
// Limits one run of bash or of mboxtool, not the whole test.
constexpr int timeoutMs = 30000;

// Prints the completions for a command line, given as the line and then its
// words, the last one being completed, one per line.
const QString driver = QStringLiteral(R"(
source "$1" || exit 3
source "$2" || exit 3
COMP_LINE=$3
shift 3
COMP_WORDS=("$@")
COMP_CWORD=${CWORD:-$((${#COMP_WORDS[@]} - 1))}
if [[ -n ${CWORD-} ]]; then
    prefix="${COMP_WORDS[*]:0:CWORD+1}"
    COMP_POINT=${#prefix}
else
    COMP_POINT=${#COMP_LINE}
fi
COMPREPLY=()
_mboxtool
printf '%s\n' "${COMPREPLY[@]}"
)");

// Splits a command line into words as readline does for these lines: at
// spaces, and with "=" as a word of its own.
QStringList wordsOf(const QString &line)
{
    // Empty parts are kept on purpose. "mboxtool --lock " ends in an empty word, which is how bash
    // presents a cursor behind a space, and completing that word asks for every candidate.
    QStringList words;
    for (const QString &part : line.split(QLatin1Char(' '))) {
        const QStringList pieces = part.split(QLatin1Char('='));
        // A part without "=" gives one piece and is appended as it is. "--lock=none" gives two and
        // becomes the three words "--lock", "=" and "none"; "--lock=" would end in an empty word.
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (i > 0)
                words.append(QStringLiteral("="));
            words.append(pieces.at(i));
        }
    }
    return words;
}

// Opening for writing is enough to create an empty file, and the destructor of QFile closes it.
// The completion tests need names only, no content.
bool writeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// The lines of `text` under `heading`, up to the next empty line, split into
// words.
QList<QStringList> linesUnder(const QString &text, const QString &heading)
{
    QList<QStringList> result;
    const QStringList lines = text.split(QLatin1Char('\n'));
    // The heading has to be the whole line, colon included and without indentation. A heading that
    // is not found gives the same empty list as one with nothing under it, so tests check that
    // they got something before they rely on it.
    qsizetype i = lines.indexOf(heading);
    if (i < 0)
        return result;
    for (++i; i < lines.size() && !lines.at(i).isEmpty(); ++i)
        result.append(lines.at(i).split(QLatin1Char(' '), Qt::SkipEmptyParts));
    return result;
}

} // namespace

// Two kinds of tests work together here: prefixes() and optionBeforeCommand() compare with lists
// written down in the test, while matchesTool(), commandOptions() and optionsInManual() take what
// they expect from the help text of the built tool.
class TestCompletion : public QObject
{
    Q_OBJECT

private:
    // The working directory of every bash run, so file names complete to the files that
    // initTestCase() creates here. The tests share it, and a further file in it could change the
    // expected lists of the rows that complete file names.
    QTemporaryDir dir;

    // The sorted completions for `line`, completed in the test directory:
    // of its last word, or of the word `cword` when that is given.
    QStringList complete(const QString &line, int cword = -1)
    {
        QProcess bash;
        bash.setWorkingDirectory(dir.path());
        if (cword >= 0) {
            // setProcessEnvironment() replaces the whole environment, so CWORD is added to a copy
            // of the current one; PATH and the rest stay as they are for the other runs.
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("CWORD"), QString::number(cword));
            bash.setProcessEnvironment(environment);
        }
        // The "bash" behind the driver becomes $0. The two scripts and the line are then $1 to $3,
        // and after the driver's "shift 3" only the words are left for COMP_WORDS.
        bash.start(QStringLiteral("bash"),
                   QStringList{QStringLiteral("--norc"), QStringLiteral("--noprofile"),
                               QStringLiteral("-c"), driver, QStringLiteral("bash"),
                               bashCompletionPath, completionPath, line} +
                       wordsOf(line));
        if (!bash.waitForFinished(timeoutMs)) {
            // The killed process is waited for so that the QProcess is not destroyed while it
            // still runs.
            bash.kill();
            bash.waitForFinished();
            qWarning() << "bash did not finish for" << line;
            // A marker instead of an empty list, because several rows expect no completions at all
            // and would pass if bash hung. The same holds for the exit marker below.
            return {QStringLiteral("<timeout>")};
        }
        // The driver exits with 3 when one of the two scripts cannot be sourced; that ends up here
        // as "<exit 3>".
        if (bash.exitStatus() != QProcess::NormalExit || bash.exitCode() != 0) {
            qWarning() << "bash failed for" << line << bash.readAllStandardError();
            return {QStringLiteral("<exit %1>").arg(bash.exitCode())};
        }
        // For an empty COMPREPLY printf still writes one newline. Skipping empty parts turns that
        // into an empty list rather than a list with one empty string.
        QStringList result = QString::fromUtf8(bash.readAllStandardOutput())
                                 .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The order in COMPREPLY does not matter, but duplicates stay, so a candidate offered
        // twice fails the comparison.
        result.sort();
        return result;
    }

    // Returns standard output only and does not look at the exit code. After a timeout the text is
    // empty, and linesUnder() then finds no heading in it.
    QString toolHelp(const QStringList &arguments = {QStringLiteral("--help")})
    {
        QProcess tool;
        tool.start(toolPath, arguments);
        if (!tool.waitForFinished(timeoutMs)) {
            tool.kill();
            tool.waitForFinished();
            return {};
        }
        return QString::fromUtf8(tool.readAllStandardOutput());
    }

private Q_SLOTS:
    // A QSKIP in here skips all the tests of the class, so the checks for what has to be installed
    // or built come before any set-up.
    void initTestCase()
    {
        if (!QFileInfo::exists(bashCompletionPath))
            QSKIP("bash-completion is not installed (scripts/install-deps installs it)");
        if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty())
            QSKIP("bash is not installed");
        if (completionPath.isEmpty() || toolPath.isEmpty())
            QSKIP("mboxtool and its completion are not built (MORVANE_BUILD_TOOLS is off)");
        QVERIFY(dir.isValid());
        // The names are chosen for their prefixes: "in" matches two files and "s" exactly one.
        // "sent" also shares its first letter with the command "show", so the rows that expect
        // nothing for "s" would notice either kind of candidate.
        for (const char *name : {"inbox", "inbox.old", "sent"})
            QVERIFY(writeFile(dir.filePath(QLatin1String(name))));
    }

    // Each expected list has to be written in sorted order, since complete() sorts its result and
    // QCOMPARE compares element by element.
    void prefixes_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("expected");

        const QStringList inboxes{QStringLiteral("inbox"), QStringLiteral("inbox.old")};
        const QStringList dotlocks{QStringLiteral("dotlock"), QStringLiteral("dotlock-privileged")};
        QTest::newRow("command-from-prefix")
            << QStringLiteral("mboxtool co")
            << QStringList{QStringLiteral("copy"), QStringLiteral("count")};
        // "none" is the value of --lock and must not be taken for the command; otherwise "l" would
        // be completed as an argument.
        QTest::newRow("command-behind-options") << QStringLiteral("mboxtool --lock none --json l")
                                                << QStringList{QStringLiteral("list")};
        QTest::newRow("command-behind-lock-equals")
            << QStringLiteral("mboxtool --lock=none l") << QStringList{QStringLiteral("list")};
        QTest::newRow("option-from-prefix")
            << QStringLiteral("mboxtool --lo")
            << QStringList{QStringLiteral("--lock"), QStringLiteral("--lock-file")};
        QTest::newRow("option-behind-command")
            << QStringLiteral("mboxtool list --j") << QStringList{QStringLiteral("--json")};
        // The counterpart of the row above: --json belongs to list but not to count, so the same
        // prefix gives nothing here.
        QTest::newRow("no-option-of-another-command")
            << QStringLiteral("mboxtool count --j") << QStringList();
        QTest::newRow("own-and-global-options")
            << QStringLiteral("mboxtool append inbox --no-")
            << QStringList{QStringLiteral("--no-content-length"), QStringLiteral("--no-index"),
                           QStringLiteral("--no-index-cache"), QStringLiteral("--no-progress"),
                           QStringLiteral("--no-sync")};
        QTest::newRow("global-options-of-a-command-without-own")
            << QStringLiteral("mboxtool --lock none show --no-")
            << QStringList{QStringLiteral("--no-content-length"), QStringLiteral("--no-index-cache"),
                           QStringLiteral("--no-progress")};
        // Without a command the options of all commands are offered, so --no-index and --no-sync
        // appear here although the row for show leaves them out.
        QTest::newRow("every-option-before-any-command")
            << QStringLiteral("mboxtool --no-")
            << QStringList{QStringLiteral("--no-content-length"), QStringLiteral("--no-index"),
                           QStringLiteral("--no-index-cache"), QStringLiteral("--no-progress"),
                           QStringLiteral("--no-sync")};
        QTest::newRow("lock-kinds-after-lock") << QStringLiteral("mboxtool --lock dot") << dotlocks;
        QTest::newRow("lock-kinds-after-lock-equals")
            << QStringLiteral("mboxtool --lock=dot") << dotlocks;
        QTest::newRow("every-lock-kind")
            << QStringLiteral("mboxtool --lock ")
            << QStringList{QStringLiteral("dotlock"), QStringLiteral("dotlock-privileged"),
                           QStringLiteral("kernel"),  QStringLiteral("lockfile"),
                           QStringLiteral("native"),  QStringLiteral("none")};
        QTest::newRow("quotings-after-quoting")
            << QStringLiteral("mboxtool --quoting ")
            << QStringList{QStringLiteral("mboxo"), QStringLiteral("mboxrd")};
        QTest::newRow("rules-after-separators")
            << QStringLiteral("mboxtool --separators ")
            << QStringList{QStringLiteral("loose"), QStringLiteral("strict")};
        QTest::newRow("content-length-options")
            << QStringLiteral("mboxtool --no-c")
            << QStringList{QStringLiteral("--no-content-length")};
        // --lock is a prefix of --lock-file, yet this option takes a file name and not a lock
        // kind.
        QTest::newRow("file-after-lock-file")
            << QStringLiteral("mboxtool --lock-file in") << inboxes;
        QTest::newRow("mailbox-file") << QStringLiteral("mboxtool list in") << inboxes;
        QTest::newRow("mailbox-file-behind-lock-value")
            << QStringLiteral("mboxtool --lock lockfile count in") << inboxes;
        QTest::newRow("commands-after-help")
            << QStringLiteral("mboxtool help he")
            << QStringList{QStringLiteral("headers"), QStringLiteral("help")};
        // The word being completed is empty and would match all three files, so an empty result
        // shows that no file names are offered in this place.
        QTest::newRow("nothing-for-message-number")
            << QStringLiteral("mboxtool show inbox ") << QStringList();
        QTest::newRow("nothing-for-later-message-numbers")
            << QStringLiteral("mboxtool delete inbox 1 ") << QStringList();
        QTest::newRow("files-for-every-message-to-append")
            << QStringLiteral("mboxtool append inbox inbox.old s")
            << QStringList{QStringLiteral("sent")};
        QTest::newRow("file-for-copy-destination")
            << QStringLiteral("mboxtool copy inbox s") << QStringList{QStringLiteral("sent")};
        // "sent" exists and would match; count takes a single mailbox, so nothing may be offered
        // for a second argument.
        QTest::newRow("nothing-behind-last-argument")
            << QStringLiteral("mboxtool count inbox s") << QStringList();
        QTest::newRow("nothing-for-unknown-command")
            << QStringLiteral("mboxtool frobnicate s") << QStringList();
    }

    void prefixes()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, expected);
        QCOMPARE(complete(line), expected);
    }

    // Fails when a command or option is added to the tool and not to the
    // completion, or the other way round.
    void matchesTool()
    {
        if (toolPath.isEmpty())
            QSKIP("mboxtool is not built (MORVANE_BUILD_TOOLS is off)");
        const QString help = toolHelp();
        QStringList commands;
        for (const QStringList &words : linesUnder(help, QStringLiteral("Commands:")))
            commands.append(words.first());
        // "  -h, --help  Print this help": the names are the leading words.
        QStringList options;
        for (const QStringList &words : linesUnder(help, QStringLiteral("Options:"))) {
            // In "-h, --help  Print this help" the word "-h," is passed over, "--help" is kept and
            // "Print" ends the names, so that an option mentioned in a description is not
            // collected.
            for (const QString &word : words) {
                if (!word.startsWith(QLatin1Char('-')))
                    break;
                if (word.startsWith(QLatin1String("--")))
                    options.append(word.endsWith(QLatin1Char(',')) ? word.chopped(1) : word);
            }
        }
        // Without this check an unreadable help text would give empty lists, and a completion that
        // offers nothing would match them.
        QVERIFY2(!commands.isEmpty() && !options.isEmpty(), qPrintable(help));
        commands.sort();
        options.sort();
        QCOMPARE(complete(QStringLiteral("mboxtool ")), commands);
        QCOMPARE(complete(QStringLiteral("mboxtool --")), options);
    }

    // An option typed in front of the command is completed from that
    // command's options too.
    void optionBeforeCommand()
    {
        // The index counts from the tool's name, so 1 is "--a" with the command still behind it.
        // The driver then puts the cursor behind "mboxtool --a", at 12, and not at the end of the
        // line.
        QCOMPARE(complete(QStringLiteral("mboxtool --a watch inbox"), 1),
                 QStringList{QStringLiteral("--all")});
        QCOMPARE(complete(QStringLiteral("mboxtool --a list inbox"), 1), QStringList());
        // The words are mboxtool, --lock, none, co and inbox, so 3 is "co". The extra parentheses
        // keep the comma inside the braces from splitting the macro's arguments.
        QCOMPARE(complete(QStringLiteral("mboxtool --lock none co inbox"), 3),
                 (QStringList{QStringLiteral("copy"), QStringLiteral("count")}));
    }

    // "help COMMAND" lists the command's options from the tool's table; the
    // completion offers exactly those for the command.
    void commandOptions_data()
    {
        QTest::addColumn<QString>("command");
        const QString help = toolHelp();
        // The rows come from the tool itself, so a new command is tested without a change here.
        for (const QStringList &words : linesUnder(help, QStringLiteral("Commands:")))
            QTest::newRow(qPrintable(words.first())) << words.first();
    }

    void commandOptions()
    {
        QFETCH(QString, command);
        const QString help = toolHelp({QStringLiteral("help"), command});
        QStringList options;
        for (const QString &heading : {QStringLiteral("Options of %1:").arg(command),
                                       QStringLiteral("Options of every command:")}) {
            for (const QStringList &words : linesUnder(help, heading)) {
                for (const QString &word : words) {
                    if (!word.startsWith(QLatin1Char('-')))
                        break;
                    if (word.startsWith(QLatin1String("--")))
                        options.append(word.endsWith(QLatin1Char(',')) ? word.chopped(1) : word);
                }
            }
        }
        // --lock is expected for every command, so its absence means that the help was not read as
        // intended, and the comparison below would say little.
        QVERIFY2(options.contains(QStringLiteral("--lock")), qPrintable(help));
        options.sort();
        QCOMPARE(complete(QStringLiteral("mboxtool %1 --").arg(command)), options);
    }

    // Every option of the tool's table has its entry in the manual page's
    // OPTIONS section: ".B \-\-name" or ".BI \-\-name " VALUE"".
    void optionsInManual()
    {
        QFile manual(manualPath);
        QVERIFY2(manual.open(QIODevice::ReadOnly), qPrintable(manualPath));
        const QString text = QString::fromUtf8(manual.readAll());
        const qsizetype start = text.indexOf(QLatin1String("\n.SH OPTIONS\n"));
        QVERIFY(start >= 0);
        // The search for the next section starts one character later, as it would otherwise find
        // the OPTIONS heading again. Subtracting start turns the position found into a length.
        const QString section =
            text.mid(start, text.indexOf(QLatin1String("\n.SH "), start + 1) - start);
        int count = 0;
        for (const QStringList &words : linesUnder(toolHelp(), QStringLiteral("Options:"))) {
            // Unlike the loops above, this one goes on behind the names, so an option mentioned in
            // a description needs its entry too.
            for (const QString &word : words) {
                if (!word.startsWith(QLatin1String("--")))
                    continue;
                // A copy, because replace() below changes it in place; the message of a failure
                // still shows the word as the help prints it.
                QString name = word.endsWith(QLatin1Char(',')) ? word.chopped(1) : word;
                // roff writes a minus sign as \-.
                const QString roff = QRegularExpression::escape(
                    name.replace(QLatin1Char('-'), QStringLiteral("\\-")));
                // Other names may stand in front on the same line, as in ".B \-h, \-\-help". A
                // space, a quote or the line's end has to follow, so the entry of --lock-file does
                // not pass for one of --lock.
                const QRegularExpression entry(
                    QStringLiteral("^\\.B[IR]? (.* )?%1( |\"|$)").arg(roff),
                    QRegularExpression::MultilineOption);
                QVERIFY2(section.contains(entry),
                         qPrintable(word + QStringLiteral(" has no entry in the OPTIONS of ") +
                                    manualPath));
                ++count;
            }
        }
        // With no options read the loop would check nothing and pass; the count makes an empty or
        // cut-off help text fail.
        QVERIFY(count > 10);
    }
};

QTEST_GUILESS_MAIN(TestCompletion)
#include "tst_completion.moc"
