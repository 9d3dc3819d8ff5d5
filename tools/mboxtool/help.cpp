#include "help.h"

#include "output.h"

namespace MboxTool {

namespace {

const QString exitStatus =
    QStringLiteral("Exit status:\n"
                   "  0  success\n"
                   "  1  failure: a file that is missing, unreadable or unwritable, a file that\n"
                   "     is not an mbox mailbox, a message number out of range, a lock that\n"
                   "     cannot be taken, a copy onto an existing file, an interrupted delete\n"
                   "     that is not finished (see repair)\n"
                   "  2  wrong usage: an unknown command or option, missing or extra arguments,\n"
                   "     a bad option value, a message number that is not a number\n");

const QString locking =
    QStringLiteral("Locking:\n"
                   "  Every command takes the lock chosen with --lock while it reads or writes\n"
                   "  the mailbox. \"lockfile\" runs \"lockfile -l20 -r5 FILE.lock\" (or the\n"
                   "  --lock-file path) and removes the lock file afterwards; \"dotlock\" runs\n"
                   "  \"mutt_dotlock FILE\" and \"mutt_dotlock -u FILE\"; \"dotlock-privileged\"\n"
                   "  adds \"-p\". A locking program that is not on PATH, or one that fails, is\n"
                   "  an error (exit status 1); \"none\" only opens and closes the file.\n"
                   "  append and delete hold one lock from reading the mailbox to the end of\n"
                   "  their write, so that no other program changes it in between.\n");

const QString durability =
    QStringLiteral("Durability:\n"
                   "  append, copy and delete report success only once what they wrote is on\n"
                   "  the disk (synced), so that it survives a power cut; a copy appears under\n"
                   "  its name only when complete. --no-sync skips the syncs: the result then\n"
                   "  survives the killing of mboxtool, but not a crash of the system.\n"
                   "  delete keeps a journal, so that a compaction that is interrupted is\n"
                   "  finished by the next command that may write the mailbox, or by repair.\n");

QString optionsText()
{
    QString text = QStringLiteral("Options:\n");
    for (const QCommandLineOption &option : allOptions()) {
        QStringList names;
        for (const QString &name : option.names())
            names.append((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name);
        QString left = names.join(QStringLiteral(", "));
        if (!option.valueName().isEmpty())
            left += QLatin1Char(' ') + option.valueName();
        text += QStringLiteral("  %1%2\n").arg(left, -20).arg(option.description());
    }
    return text;
}

QString usageOf(const Command &command)
{
    return QStringLiteral("mboxtool [OPTIONS] %1 %2").arg(command.name, command.arguments);
}

} // namespace

QCommandLineOption lockOption()
{
    return QCommandLineOption(
        QStringLiteral("lock"),
        QStringLiteral("none (default), lockfile, dotlock or dotlock-privileged"),
        QStringLiteral("TYPE"), QStringLiteral("none"));
}

QCommandLineOption lockFileOption()
{
    return QCommandLineOption(QStringLiteral("lock-file"),
                              QStringLiteral("Lock file for --lock lockfile (default FILE.lock)"),
                              QStringLiteral("PATH"));
}

QCommandLineOption jsonOption()
{
    return QCommandLineOption(QStringLiteral("json"),
                              QStringLiteral("list: print one JSON object per message"));
}

QCommandLineOption noSyncOption()
{
    return QCommandLineOption(
        QStringLiteral("no-sync"),
        QStringLiteral("append, copy, delete: do not wait for the disk (survives a kill, not a "
                       "power cut)"));
}

QCommandLineOption helpOption()
{
    return QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                              QStringLiteral("Print this help and exit"));
}

QCommandLineOption versionOption()
{
    return QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                              QStringLiteral("Print the version and exit"));
}

QList<QCommandLineOption> allOptions()
{
    return {lockOption(),   lockFileOption(), jsonOption(),
            noSyncOption(), helpOption(),     versionOption()};
}

QString generalHelp()
{
    QString text = QStringLiteral("Usage: mboxtool [OPTIONS] COMMAND [ARGUMENTS]\n"
                                  "\n"
                                  "Lists, reads, appends to, copies and compacts mbox mailboxes.\n"
                                  "Messages are numbered from 1 in file order.\n"
                                  "\n"
                                  "Commands:\n");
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
        "  \"subject\" (strings, or null when missing).\n"
        "\n");
    text += locking + QLatin1Char('\n') + durability + QLatin1Char('\n') + exitStatus +
            QLatin1Char('\n');
    text += QStringLiteral("Run 'mboxtool help COMMAND' for the details of one command.\n");
    return text;
}

QString commandHelp(const Command &command)
{
    return QStringLiteral("Usage: %1\n\n%2.\n\n%3\n\n")
               .arg(usageOf(command), command.summary, command.details) +
           locking + QLatin1Char('\n') + exitStatus;
}

int runHelp(const Options &, const QStringList &arguments)
{
    if (arguments.isEmpty()) {
        writeOut(generalHelp().toUtf8());
        return flushOut() ? Success : Failure;
    }
    const Command *command = findCommand(arguments.first());
    if (!command)
        return usageError(QStringLiteral("no such command: %1").arg(arguments.first()));
    writeOut(commandHelp(*command).toUtf8());
    return flushOut() ? Success : Failure;
}

} // namespace MboxTool
