// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "commands.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

namespace MboxTool {

// One option of the tool: the option itself (names, value name, default),
// what its value completes to in the shell ("lock", "quoting", "file";
// "number" and "" complete nothing) and the commands that take it, none for
// an option every command takes. The parser, the help texts and the bash
// completion all read this, so that none of them can list an option another
// does not know.
struct ToolOption
{
    QCommandLineOption option;
    QString valueKind;
    QStringList commands;

    QString name() const { return option.names().constLast(); }
    bool isGlobal() const { return commands.isEmpty(); }
    bool appliesTo(const QString &command) const
    {
        return commands.isEmpty() || commands.contains(command);
    }
};

// Every option, in the order help lists them.
const QList<ToolOption> &optionTable();
// The options of the parser: the table's and the hidden ones.
QList<QCommandLineOption> parserOptions();
// "--json applies to list, check and watch only": null when every option
// set in `parser` applies to `command`.
QString foreignOption(const QCommandLineParser &parser, const QString &command);
// What --completion-table prints: bash declarations of each option's value
// kind, the global options and each command's own options, read by the
// completion script generated at build time.
QString completionTable();
// Prints completionTable() (the hidden --completion-table).
QCommandLineOption completionTableOption();

} // namespace MboxTool
