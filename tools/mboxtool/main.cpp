// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "commands.h"
#include "help.h"
#include "input.h"
#include "optiontable.h"
#include "output.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>

#include <csignal>
#include <sysexits.h>

using namespace MboxTool;

namespace {

// Turns the command line into an Options value and passes it to the run function of one command,
// whose result becomes the exit code. The checks go from the general to the particular: parsing,
// the options that print and leave, the command and its argument count, options that belong to
// other commands, then each value. The first one that fails returns through usageError(), so no
// command starts with half-checked options.
int run(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.addOptions(parserOptions());
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("The command to run"));
    // parse() only reports an error, where process() would print it and exit by itself. This keeps
    // the message and the exit code with usageError(), and leaves help and version to the code
    // below.
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    // Help, the completion table and the version are answered before a command is looked for, so
    // they need none. When several are set, the first in this order wins. The exit code waits for
    // flushOut(), so output that could not be written is not reported as a success.
    if (parser.isSet(helpOption())) {
        writeOut(generalHelp().toUtf8());
        return flushOut() ? Success : EX_IOERR;
    }
    if (parser.isSet(completionTableOption())) {
        writeOut(completionTable().toUtf8());
        return flushOut() ? Success : EX_IOERR;
    }
    if (parser.isSet(versionOption())) {
        writeOut(QByteArrayLiteral("mboxtool " MORVANE_VERSION "\n"));
        return flushOut() ? Success : EX_IOERR;
    }

    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(QStringLiteral("no command given"));
    // takeFirst() must not be called on an empty list, hence the check before it. From here on
    // `positional` holds only the command's own arguments, which are what the two limits below
    // count.
    const QString name = positional.takeFirst();
    const Command *command = findCommand(name);
    if (!command)
        return usageError(QStringLiteral("unknown command: %1").arg(name));
    if (positional.size() < command->minArguments)
        return usageError(QStringLiteral("%1: missing arguments (usage: mboxtool %1 %2)")
                              .arg(command->name, command->arguments));
    // A negative maxArguments means that there is no upper limit.
    if (command->maxArguments >= 0 && positional.size() > command->maxArguments)
        return usageError(QStringLiteral("%1: too many arguments (usage: mboxtool %1 %2)")
                              .arg(command->name, command->arguments));
    // Checked before any value is read, so "list" with "--interval x" is told that the option
    // applies to watch only, not that x is a bad number.
    if (const QString foreign = foreignOption(parser, command->name); !foreign.isEmpty())
        return usageError(foreign);

    Options options;
    options.lockTypeName = parser.value(lockOption());
    bool known = false;
    // The result counts only when `known` comes back true.
    options.lockType = Morvane::MBox::lockTypeFromName(options.lockTypeName, &known);
    if (!known) {
        return usageError(QStringLiteral("bad --lock value: %1 (use %2)")
                              .arg(options.lockTypeName,
                                   Morvane::MBox::lockTypeNames().join(QStringLiteral(", "))));
    }
    options.lockFile = parser.value(lockFileOption());
    options.json = parser.isSet(jsonOption());
    options.sync = !parser.isSet(noSyncOption());
    options.progress =
        progressMode(parser.isSet(progressOption()), parser.isSet(noProgressOption()));
    if (parser.isSet(contentLengthOption()) && parser.isSet(noContentLengthOption()))
        return usageError(
            QStringLiteral("--content-length and --no-content-length exclude each other"));
    // On unless --no-content-length is given; --content-length alone leaves the same value as no
    // option at all.
    options.contentLength = !parser.isSet(noContentLengthOption());
    // value() falls back to the option's default, which goes through the same test, so that
    // default has to be one of the two names. For mboxrd nothing is assigned and options.quoting
    // keeps its initial value.
    const QString quoting = parser.value(quotingOption());
    if (quoting == QLatin1String("mboxo"))
        options.quoting = Morvane::MBox::Mboxo;
    else if (quoting != QLatin1String("mboxrd"))
        return usageError(
            QStringLiteral("bad --quoting value: %1 (use mboxrd or mboxo)").arg(quoting));
    const QString separators = parser.value(separatorsOption());
    if (separators == QLatin1String("loose"))
        options.separatorRule = Morvane::MBox::Loose;
    else if (separators != QLatin1String("strict"))
        return usageError(
            QStringLiteral("bad --separators value: %1 (use strict or loose)").arg(separators));
    options.maxSize = defaultMaxMessageSize;
    if (parser.isSet(maxSizeOption())) {
        // A negative result marks text that is not a size; 0 passes this check.
        options.maxSize = parseSize(parser.value(maxSizeOption()));
        if (options.maxSize < 0)
            return usageError(
                QStringLiteral("bad --max-size value: %1 (use a number of bytes, or K, M or G "
                               "after it)")
                    .arg(parser.value(maxSizeOption())));
    }
    options.noIndex = parser.isSet(noIndexOption());
    options.indexCache = !parser.isSet(noIndexCacheOption());
    options.all = parser.isSet(allOption());
    if (parser.isSet(intervalOption())) {
        bool ok = false;
        const double seconds = parser.value(intervalOption()).toDouble(&ok);
        // At least a millisecond, at most a day: a timer takes an int.
        if (!ok || seconds < 0.001 || seconds > 86400)
            return usageError(QStringLiteral("bad --interval value: %1 (use seconds, more than 0 "
                                             "and at most 86400)")
                                  .arg(parser.value(intervalOption())));
        // Rounded to whole milliseconds: 0.25 becomes 250, and the upper limit of 86400 becomes
        // 86400000, which still fits an int.
        options.intervalMs = qRound(seconds * 1000);
    }
    options.stale = parser.isSet(staleOption());
    // foreignOption() only refuses options that do not belong to a command; one that a command
    // cannot do without has to be asked for here.
    if (command->name == QLatin1String("unlock") && !options.stale) {
        return usageError(QStringLiteral("unlock: --stale is required; only a stale lock file is "
                                         "ever removed"));
    }
    bool ageOk = false;
    // This runs for every command, though only unlock takes --age, so the option's default has to
    // be a number from 0 up. ageOk tells a real 0 from the 0 that toInt() returns on failure.
    options.staleAge = parser.value(ageOption()).toInt(&ageOk);
    if (!ageOk || options.staleAge < 0)
        return usageError(QStringLiteral("bad --age value: %1").arg(parser.value(ageOption())));
    return command->run(options, positional);
}

} // namespace

int main(int argc, char **argv)
{
    // Beyond a file-size limit a write should fail, so that the library cuts
    // the file back and the failure is reported, instead of the signal
    // killing the tool with a message half written.
    std::signal(SIGXFSZ, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mboxtool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));
    // The tool prints the library's sentence for every failure itself; its
    // warnings would say the same again. QT_LOGGING_RULES still turns them
    // on, as it turns on the debug messages.
    QLoggingCategory::setFilterRules(QStringLiteral("org.morvane.mbox.warning=false"));
    // arguments() starts with the program's name, which parse() expects and skips.
    return run(QCoreApplication::arguments());
}
