// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "optiontable.h"

#include "help.h"

namespace MboxTool {

namespace {

// Joins names for use in a sentence: list, check, watch becomes "list, check and watch", and two
// names get only the "and". The early return handles a single name, which would otherwise come out
// as " and watch", and an empty list, which has no last element to take.
QString joined(const QStringList &names)
{
    if (names.size() < 2)
        return names.join(QString());
    return names.first(names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
           names.constLast();
}

} // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The order of the entries is also the order of the completion lists and decides which misplaced
// option foreignOption() names first.
const QList<ToolOption> &optionTable()
{
    // A new option is one line here: its QCommandLineOption (help.cpp), the
    // kind of its value for the completion and the commands that take it
    // ({} for every command).
    static const QList<ToolOption> table = {
        {lockOption(), QStringLiteral("lock"), {}},
        {lockFileOption(), QStringLiteral("file"), {}},
        {jsonOption(),
         {},
         {QStringLiteral("list"), QStringLiteral("check"), QStringLiteral("watch")}},
        {noSyncOption(),
         {},
         {QStringLiteral("append"), QStringLiteral("copy"), QStringLiteral("delete"),
          QStringLiteral("repair")}},
        {contentLengthOption(), {}, {}},
        {noContentLengthOption(), {}, {}},
        {quotingOption(), QStringLiteral("quoting"), {}},
        {separatorsOption(), QStringLiteral("separators"), {}},
        {maxSizeOption(), QStringLiteral("number"), {QStringLiteral("append")}},
        {noIndexOption(), {}, {QStringLiteral("append")}},
        {noIndexCacheOption(), {}, {}},
        {allOption(), {}, {QStringLiteral("watch")}},
        {intervalOption(), QStringLiteral("number"), {QStringLiteral("watch")}},
        {staleOption(), {}, {QStringLiteral("unlock")}},
        {ageOption(), QStringLiteral("number"), {QStringLiteral("unlock")}},
        {progressOption(), {}, {}},
        {noProgressOption(), {}, {}},
        {helpOption(), {}, {}},
        {versionOption(), {}, {}},
    };
    return table;
}

// Kept out of optionTable(), so completionTable() does not offer it and foreignOption() does not
// test it. parserOptions() adds it separately, without which the parser would refuse it as
// unknown.
QCommandLineOption completionTableOption()
{
    QCommandLineOption option(QStringLiteral("completion-table"),
                              QStringLiteral("Print the option table for the bash completion"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    return option;
}

QList<QCommandLineOption> parserOptions()
{
    QList<QCommandLineOption> options;
    for (const ToolOption &entry : optionTable())
        options.append(entry.option);
    options.append(completionTableOption());
    return options;
}

QString foreignOption(const QCommandLineParser &parser, const QString &command)
{
    for (const ToolOption &entry : optionTable()) {
        // Only the first misplaced option in table order is reported. An entry without commands
        // applies everywhere and never gets here, so joined() always has at least one name to work
        // with.
        if (!entry.appliesTo(command) && parser.isSet(entry.name()))
            return QStringLiteral("--%1 applies to %2 only")
                .arg(entry.name(), joined(entry.commands));
    }
    return {};
}

QString completionTable()
{
    // Every name the table holds is a plain word: no quoting is needed.
    QString text = QStringLiteral("declare -gA _mboxtool_options=(\n");
    for (const ToolOption &entry : optionTable()) {
        // Each alias gets a line of its own, with one dash for a single letter and two for longer
        // names, as in [--interval]="number". The value is empty for an option that takes none,
        // and "value" for one that takes a value but has no kind in the table.
        for (const QString &name : entry.option.names()) {
            text += QStringLiteral("    [%1%2]=\"%3\"\n")
                        .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name,
                             entry.option.valueName().isEmpty() ? QString()
                             : entry.valueKind.isEmpty()        ? QStringLiteral("value")
                                                                : entry.valueKind);
        }
    }
    text += QStringLiteral(")\n");
    QStringList globals;
    for (const ToolOption &entry : optionTable()) {
        // Only name(), the last of an option's names, goes into this list and the ones per
        // command; other aliases appear in the first array alone. As two dashes are always put in
        // front, the last name has to be a long one.
        if (entry.isGlobal())
            globals.append(QStringLiteral("--") + entry.name());
    }
    text += QStringLiteral("_mboxtool_global_options=\"%1\"\n").arg(globals.join(QLatin1Char(' ')));
    text += QStringLiteral("declare -gA _mboxtool_command_options=(\n");
    for (const Command &command : commands()) {
        QStringList own;
        for (const ToolOption &entry : optionTable()) {
            // appliesTo() is also true for global options, so without the first test they would be
            // repeated under every command. For unlock this leaves "--stale --age"; a command with
            // no options of its own still gets an entry, with an empty string.
            if (!entry.isGlobal() && entry.appliesTo(command.name))
                own.append(QStringLiteral("--") + entry.name());
        }
        text += QStringLiteral("    [%1]=\"%2\"\n").arg(command.name, own.join(QLatin1Char(' ')));
    }
    text += QStringLiteral(")\n");
    return text;
}

} // namespace MboxTool
