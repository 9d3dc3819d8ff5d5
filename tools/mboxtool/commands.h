#pragma once

#include <morvane/mbox.h>

#include <QList>
#include <QString>
#include <QStringList>

namespace MboxTool {

// The global options, checked and converted by main().
struct Options
{
    Morvane::MBox::LockType lockType = Morvane::MBox::KernelLock;
    QString lockTypeName = QStringLiteral("kernel");
    QString lockFile;
    bool json = false;
    bool stale = false;
    // Seconds.
    int staleAge = 300;
};

// One command of the tool: its name, what help shows about it, how many
// arguments it takes (maxArguments -1: any number) and the function that
// runs it and returns the exit code.
struct Command
{
    QString name;
    QString arguments;
    QString summary;
    QString details;
    int minArguments;
    int maxArguments;
    int (*run)(const Options &options, const QStringList &arguments);
};

// Every command, in the order help lists them.
const QList<Command> &commands();
// The command called `name`, or null.
const Command *findCommand(const QString &name);

} // namespace MboxTool
