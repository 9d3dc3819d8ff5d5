// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "commands.h"

#include <QCommandLineOption>
#include <QList>
#include <QString>

namespace MboxTool {

// The options the tool understands; optionTable() says which command takes
// which.
QCommandLineOption lockOption();
QCommandLineOption lockFileOption();
QCommandLineOption jsonOption();
QCommandLineOption noSyncOption();
QCommandLineOption progressOption();
QCommandLineOption noProgressOption();
QCommandLineOption contentLengthOption();
QCommandLineOption noContentLengthOption();
QCommandLineOption quotingOption();
QCommandLineOption separatorsOption();
QCommandLineOption maxSizeOption();
QCommandLineOption noIndexOption();
QCommandLineOption noIndexCacheOption();
QCommandLineOption allOption();
QCommandLineOption intervalOption();
QCommandLineOption staleOption();
QCommandLineOption ageOption();
QCommandLineOption helpOption();
QCommandLineOption versionOption();

// What --help prints.
QString generalHelp();
// What "help COMMAND" prints.
QString commandHelp(const Command &command);

// The "help" command.
int runHelp(const Options &options, const QStringList &arguments);

} // namespace MboxTool
