// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "help.h"

#include "optiontable.h"
#include "output.h"

#include <sysexits.h>

namespace MboxTool {

namespace {

// The manual page has the same table with the library's errors beside it.
const QString exitStatus =
    QStringLiteral("Exit status (from sysexits.h; a mail server retries a delivery on 75):\n"
                   "  0  success\n"
                   "  1  check found something; unlock --stale refused a lock file not stale\n"
                   "  64 wrong usage: an unknown command or option, missing or extra arguments,\n"
                   "     a bad option value, a message number that is not a number\n"
                   "  65 not an mbox mailbox; a message that is empty or larger than --max-size\n"
                   "  66 no such mailbox (or not a regular file), message file or message\n"
                   "     number; check: a file it cannot open\n"
                   "  69 the program of the --lock kind is not installed\n"
                   "  70 a fault of the tool or the library\n"
                   "  73 the mailbox of append or the copy cannot be created or written, a copy\n"
                   "     onto an existing file, a file size limit\n"
                   "  74 an I/O error; check: a file it opened but could not read\n"
                   "  75 try again later: the lock was not had in time or was lost, a purge\n"
                   "     waits for repair or runs elsewhere, the file changed meanwhile, the\n"
                   "     file system or quota is full\n"
                   "  77 the mailbox may not be read, or not written by delete or repair\n");

// Shared by generalHelp() and commandHelp(). Like the other sections it ends in one newline, and
// the callers add the empty line between sections. The defaults and times are written out by hand:
// "native" has to agree with lockOption(), and the 5 minutes with the 300 seconds of ageOption().
const QString locking = QStringLiteral(
    "Locking:\n"
    "  Every command takes the lock chosen with --lock while it reads or writes\n"
    "  the mailbox. \"native\" (the default) makes FILE.lock (or the --lock-file\n"
    "  path) itself, the way procmail, mutt, Dovecot and Python's mailbox do, then\n"
    "  takes an fcntl() record lock on the mailbox: a write lock, or a read lock\n"
    "  for the commands that only read. That pair keeps out every mail program\n"
    "  that takes either. Where the directory may not be written (a mail spool),\n"
    "  it runs \"mutt_dotlock -p FILE\" instead when installed, else it warns and\n"
    "  takes the fcntl() lock alone. A lock file not touched for 5 minutes whose\n"
    "  holder holds no fcntl() lock is taken for left behind and broken.\n"
    "  \"kernel\" takes only the fcntl() lock. \"lockfile\" runs \"lockfile -l20\n"
    "  -r5 FILE.lock\" and removes the lock file afterwards; \"dotlock\" runs\n"
    "  \"mutt_dotlock FILE\" and \"mutt_dotlock -u FILE\"; \"dotlock-privileged\"\n"
    "  adds \"-p\". All but \"kernel\" and \"none\" take the fcntl() lock after the\n"
    "  lock file (giving the lock file up again while they wait for it, so that\n"
    "  programs that lock the other way round are not kept waiting), keep the\n"
    "  lock file fresh while they hold it, and never write or remove it once\n"
    "  another program has replaced it. \"none\" takes no lock at all. A locking\n"
    "  program that is not on PATH, a lock that cannot be taken within about 4 s\n"
    "  (the error names the lock file, its age and whether a running process\n"
    "  holds the mailbox) or a lock file path that is no regular file is an\n"
    "  error (exit status 75, or 69 for a program that is not installed). A lock\n"
    "  file left behind by a killed program is removed with \"mboxtool unlock\n"
    "  --stale\". append and delete hold one lock from reading the mailbox to the\n"
    "  end of their write, so that no other program changes it in between.\n");

// Printed by generalHelp() only; the help of a single command goes from the locking text straight
// to the exit statuses. What it says of --no-sync has to agree with the description in
// noSyncOption().
const QString durability =
    QStringLiteral("Durability:\n"
                   "  append, copy and delete report success only once what they wrote is on\n"
                   "  the disk (synced), so that it survives a power cut; a copy appears under\n"
                   "  its name only when complete. --no-sync skips the syncs: the result then\n"
                   "  survives the killing of mboxtool, but not a crash of the system.\n"
                   "  delete keeps a journal, so that a compaction that is interrupted is\n"
                   "  finished by the next command that may write the mailbox, or by repair.\n");

// Builds one line of an option list from the QCommandLineOption itself, so that the help shows the
// names, value name and description the option was made with. names() returns them without dashes:
// one letter gets "-", anything longer "--", which turns "h" and "help" into "-h, --help".
QString optionLine(const ToolOption &entry)
{
    QStringList names;
    for (const QString &name : entry.option.names())
        names.append((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name);
    QString left = names.join(QStringLiteral(", "));
    if (!entry.option.valueName().isEmpty())
        left += QLatin1Char(' ') + entry.option.valueName();
    // An option that belongs to certain commands is introduced by their names, as in "watch: ".
    // This prefix also appears in the help of a single command.
    const QString scope = entry.isGlobal()
                              ? QString()
                              : entry.commands.join(QStringLiteral(", ")) + QStringLiteral(": ");
    // The width -20 pads on the right but never cuts. "--no-content-length" has 19 characters and
    // keeps one blank before its description; a left part of 20 or more would run into the text,
    // so a longer option needs a wider column.
    return QStringLiteral("  %1%2%3\n").arg(left, -20).arg(scope, entry.option.description());
}

// Lists global and command options together in table order; the prefix from optionLine() tells
// them apart.
QString optionsText()
{
    QString text = QStringLiteral("Options:\n");
    for (const ToolOption &entry : optionTable())
        text += optionLine(entry);
    return text;
}

// The options `command` takes: its own, then those every command takes.
QString commandOptionsText(const Command &command)
{
    // One pass fills both groups, so each keeps the order of the table. Options of other commands
    // are dropped. Without options of its own, a command gets no first heading, only the global
    // list.
    QString own;
    QString global;
    for (const ToolOption &entry : optionTable()) {
        if (entry.isGlobal())
            global += optionLine(entry);
        else if (entry.appliesTo(command.name))
            own += optionLine(entry);
    }
    QString text;
    if (!own.isEmpty())
        text += QStringLiteral("Options of %1:\n").arg(command.name) + own + QLatin1Char('\n');
    return text + QStringLiteral("Options of every command:\n") + global;
}

// `arguments` is display text here; the number of arguments a command accepts is held separately
// in minArguments and maxArguments.
QString usageOf(const Command &command)
{
    return QStringLiteral("mboxtool [OPTIONS] %1 %2").arg(command.name, command.arguments);
}

} // namespace

// The list of kinds and the default both come from the library, so a kind added to lockTypeNames()
// shows up in the help by itself. The last argument is the value the parser reports when --lock is
// not given; it is the same name the description prints as the default.
QCommandLineOption lockOption()
{
    return QCommandLineOption(QStringLiteral("lock"),
                              QStringLiteral("%1 (default %2)")
                                  .arg(Morvane::MBox::lockTypeNames().join(QStringLiteral(", ")),
                                       Morvane::MBox::lockTypeName(Morvane::MBox::NativeLockFile)),
                              QStringLiteral("TYPE"),
                              Morvane::MBox::lockTypeName(Morvane::MBox::NativeLockFile));
}

// The default depends on the mailbox named, so the parser is given none: value() is empty when the
// option is absent, as Options::lockFile is before anything sets it.
QCommandLineOption lockFileOption()
{
    return QCommandLineOption(
        QStringLiteral("lock-file"),
        QStringLiteral("Lock file for --lock native, lockfile and unlock (default FILE.lock)"),
        QStringLiteral("PATH"));
}

// Takes no value, so the parser can only tell whether it was set. The age it is judged by comes
// from ageOption().
QCommandLineOption staleOption()
{
    return QCommandLineOption(QStringLiteral("stale"),
                              QStringLiteral("remove the lock file only if it is stale"));
}

// The 300 stands twice, in the description and as the parser's default value, and once more as
// Options::staleAge. Change them together, or the help will name another age than the one used.
QCommandLineOption ageOption()
{
    return QCommandLineOption(
        QStringLiteral("age"),
        QStringLiteral("with --stale, minimum age of a stale lock file (default 300)"),
        QStringLiteral("SECONDS"), QStringLiteral("300"));
}

// The names and types of the JSON fields of list are described in the "Output of list" section of
// generalHelp(); a change to the output has to be made there too.
QCommandLineOption jsonOption()
{
    return QCommandLineOption(QStringLiteral("json"),
                              QStringLiteral("print one JSON object per line"));
}

// Names the behavior that applies anyway (Options::contentLength starts as true). To the parser
// this and --no-content-length are two independent flags: it accepts both at once and does not
// pick a winner.
QCommandLineOption contentLengthOption()
{
    return QCommandLineOption(
        QStringLiteral("content-length"),
        QStringLiteral("Believe Content-Length headers that end at a separator line (the "
                       "default)"));
}

// A separate option is needed because QCommandLineOption does not derive a "no-" form from
// "content-length".
QCommandLineOption noContentLengthOption()
{
    return QCommandLineOption(QStringLiteral("no-content-length"),
                              QStringLiteral("Cut the mailbox at every separator line, whatever "
                                             "Content-Length headers say"));
}

// The parser takes any string as KIND; the two words are not checked here. The default "mboxrd"
// matches Options::quoting and is repeated in the description and in the "Quoting" section of
// generalHelp().
QCommandLineOption quotingOption()
{
    return QCommandLineOption(
        QStringLiteral("quoting"),
        QStringLiteral("How \"From \" lines in messages are quoted: mboxrd (default; undone "
                       "when read) or mboxo (left as they are)"),
        QStringLiteral("KIND"), QStringLiteral("mboxrd"));
}

// As with --quoting, RULE reaches the parser as an unchecked string. The default "strict" matches
// Options::separatorRule, so leaving the option out and writing it in full mean the same.
QCommandLineOption separatorsOption()
{
    return QCommandLineOption(
        QStringLiteral("separators"),
        QStringLiteral("Which lines separate messages: strict (default; \"From \" and a date) "
                       "or loose (also a bare \"From ADDRESS\" or \"From -\" behind an empty "
                       "line)"),
        QStringLiteral("RULE"), QStringLiteral("strict"));
}

// Only the negative form exists: syncing is on by default, as Options::sync shows.
QCommandLineOption noSyncOption()
{
    return QCommandLineOption(QStringLiteral("no-sync"),
                              QStringLiteral("do not wait for the disk (survives a kill, not a "
                                             "power cut)"));
}

// Independent of --no-progress as far as the parser is concerned; both can be set in one call.
QCommandLineOption progressOption()
{
    return QCommandLineOption(QStringLiteral("progress"),
                              QStringLiteral("Show a progress bar on standard error, also when it "
                                             "is no terminal"));
}

QCommandLineOption noProgressOption()
{
    return QCommandLineOption(QStringLiteral("no-progress"),
                              QStringLiteral("Never show a progress bar"));
}

// The parser gets no default value here, unlike in ageOption(), so value() is empty when the
// option is absent. The 1G exists only as text in this function and has to agree with the limit
// that then applies. The suffixes mean that the value is not a plain number and cannot go straight
// through toInt().
QCommandLineOption maxSizeOption()
{
    return QCommandLineOption(
        QStringLiteral("max-size"),
        QStringLiteral("largest message to read (default 1G; K, M, G suffixes)"),
        QStringLiteral("SIZE"));
}

// The two effects belong together: a message number is a position in file order, which is not
// known without reading the mailbox through.
QCommandLineOption noIndexOption()
{
    return QCommandLineOption(QStringLiteral("no-index"),
                              QStringLiteral("do not read the mailbox through (faster on a "
                                             "large one); print no message numbers"));
}

// The path in the description is fixed text, not asked from the library or the environment, so it
// has to be changed by hand if the cache moves.
QCommandLineOption noIndexCacheOption()
{
    return QCommandLineOption(QStringLiteral("no-index-cache"),
                              QStringLiteral("neither use nor write the index cache of the "
                                             "mailbox (~/.cache/morvane-mbox)"));
}

QCommandLineOption allOption()
{
    return QCommandLineOption(QStringLiteral("all"),
                              QStringLiteral("list the messages already there first"));
}

// The value is in seconds, while Options::intervalMs holds milliseconds: the default "2" here
// corresponds to 2000 there.
QCommandLineOption intervalOption()
{
    return QCommandLineOption(QStringLiteral("interval"),
                              QStringLiteral("look at the mailbox every SECONDS (default 2)"),
                              QStringLiteral("SECONDS"), QStringLiteral("2"));
}

// An ordinary option, not the one QCommandLineParser::addHelpOption() makes: the parser's
// process() does not print anything for it, so the caller has to test it and act.
QCommandLineOption helpOption()
{
    return QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                              QStringLiteral("Print this help and exit"));
}

// Ordinary in the same way as the help option. The short name "v" is taken by this, so it is not
// free for a verbose switch.
QCommandLineOption versionOption()
{
    return QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                              QStringLiteral("Print the version and exit"));
}

// Puts the whole help text together without printing it. Commands and options are generated from
// their tables, so new entries appear by themselves; the sections on output, Content-Length,
// quoting and separator lines are prose that has to follow changes of behavior or defaults by
// hand.
QString generalHelp()
{
    QString text =
        QStringLiteral("Usage: mboxtool [OPTIONS] COMMAND [ARGUMENTS]\n"
                       "\n"
                       "Lists, reads, appends to, copies, compacts and watches mbox mailboxes.\n"
                       "Messages are numbered from 1 in file order.\n"
                       "\n"
                       "Commands:\n");
    // Name and arguments are joined first and padded as one column of 26, so a label of 10
    // characters is followed by 16 blanks. A label of 26 or more would touch the summary, because
    // arg() pads but does not shorten.
    for (const Command &command : commands()) {
        text += QStringLiteral("  %1%2\n")
                    .arg(command.name + QLatin1Char(' ') + command.arguments, -26)
                    .arg(command.summary);
    }
    text += QLatin1Char('\n') + optionsText();
    text += QStringLiteral(
        "\n"
        "Output of list:\n"
        "  One line per message with the tab-separated fields number, offset,\n"
        "  separator size, size, date (UTC, yyyy-MM-ddTHH:mm:ssZ), sender and\n"
        "  subject; \"-\" stands for a field the message does not have. With --json,\n"
        "  one JSON object per line with the fields \"number\", \"offset\",\n"
        "  \"separatorSize\", \"size\" (numbers), \"date\", \"from\", \"address\" and\n"
        "  \"subject\" (strings, or null when missing). watch prints the same lines\n"
        "  as messages arrive.\n"
        "\n");
    text += QStringLiteral(
        "Content-Length:\n"
        "  Some programs leave body lines that begin with \"From \" unquoted and count\n"
        "  the body in a Content-Length header. Such a header is believed when the\n"
        "  length it gives ends exactly at a separator line (or one empty line\n"
        "  before it) or at the end of the file, and ignored otherwise; the lines it\n"
        "  covers are then no separator lines. Every command indexes that way, so\n"
        "  that show prints such a message whole and delete removes all of it.\n"
        "  --no-content-length cuts at every separator line instead. \"check\"\n"
        "  reports where it makes a difference.\n"
        "\n"
        "Quoting:\n"
        "  A message line that begins with \"From \" is written with a '>' in front.\n"
        "  With --quoting mboxrd (the default) lines that begin with '>' and \"From \"\n"
        "  get one more '>' too, and reading takes one away: every message reads back\n"
        "  as written. --quoting mboxo quotes only \"From \" lines and takes nothing\n"
        "  away, as Python's mailbox, Thunderbird, mutt and Dovecot do. \"check\"\n"
        "  names the quoting a file was written with.\n"
        "\n"
        "Separator lines:\n"
        "  A line that begins with \"From \" and holds a time (\"From alice Thu Feb  1\n"
        "  10:20:30 2024\") begins a message. Some archivers write bare lines, \"From\n"
        "  user@host\" or \"From -\" with no date: --separators loose takes such a\n"
        "  line too, but only behind an empty line or at the start of the file, so\n"
        "  that a \"From me\" line inside a paragraph stays in its message. \"check\"\n"
        "  says when loose would cut the file otherwise.\n"
        "\n");
    // These sections are appended with + and never pass through arg(), so a percent sign in them
    // would be printed as it stands.
    text += locking + QLatin1Char('\n') + durability + QLatin1Char('\n') + exitStatus +
            QLatin1Char('\n');
    text +=
        QStringLiteral("Shell completion:\n"
                       "  bash completes commands, options, lock kinds and file names once\n"
                       "  bash-completion loads share/bash-completion/completions/mboxtool, which\n"
                       "  is installed with the tool.\n"
                       "\n");
    text += QStringLiteral("Run 'mboxtool help COMMAND' for the details of one command.\n");
    return text;
}

// The three texts go into one arg() call, which replaces all places at once: a "%1" inside the
// details would not be taken for a place to fill. The format adds the full stop behind the
// summary, so a summary in the command table should not end in one.
QString commandHelp(const Command &command)
{
    return QStringLiteral("Usage: %1\n\n%2.\n\n%3\n\n")
               .arg(usageOf(command), command.summary, command.details) +
           commandOptionsText(command) + QLatin1Char('\n') + locking + QLatin1Char('\n') +
           exitStatus;
}

// Has the signature that Command::run asks for, though the options play no part. Only the first
// argument is looked at. An unknown name is reported as wrong usage before anything is written to
// standard output.
int runHelp(const Options &, const QStringList &arguments)
{
    if (arguments.isEmpty()) {
        writeOut(generalHelp().toUtf8());
        // The flush decides the exit status: help that could not be written out, for example to a
        // full disk, ends with EX_IOERR instead of looking like a success.
        return flushOut() ? Success : EX_IOERR;
    }
    const Command *command = findCommand(arguments.first());
    if (!command)
        return usageError(QStringLiteral("no such command: %1").arg(arguments.first()));
    writeOut(commandHelp(*command).toUtf8());
    return flushOut() ? Success : EX_IOERR;
}

} // namespace MboxTool
