// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "progressbar.h"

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
    bool sync = true;
    ProgressBar::Mode progress = ProgressBar::Mode::Never;
    // Index as MBox::setHonorContentLength() does: on unless
    // --no-content-length.
    bool contentLength = true;
    // Read and write with MBox::setQuoting() of this.
    Morvane::MBox::Quoting quoting = Morvane::MBox::Mboxrd;
    // Index with MBox::setSeparatorRule() of this.
    Morvane::MBox::SeparatorRule separatorRule = Morvane::MBox::Strict;
    // The largest message append reads, in bytes.
    qint64 maxSize = 0;
    // append: load with MBox::AppendOnly and print no message numbers.
    bool noIndex = false;
    // Load with MBox::UseIndexCache unless --no-index-cache.
    bool indexCache = true;
    // watch: list the messages already there first; how often to look.
    bool all = false;
    int intervalMs = 2000;
    bool stale = false;
    // Seconds.
    int staleAge = 300;
};

// ReadWrite mailboxes must exist already; only Create lets load() make one.
enum class Access { ReadOnly, ReadWrite, Create };

// Binds `mbox` to `fileName` with the chosen lock. Only `append` may name a
// file that does not exist yet: load() creates it, which every other command
// must not do. Returns Success or the exit code after reporting the error.
int openMailbox(Morvane::MBox &mbox, const Options &options, const QString &fileName,
                Access access);
// Reports a lock that could not be taken; returns the exit code.
int lockFailure(const Morvane::MBox &mbox, const QString &fileName);
// Reports a purge journal that load() or refresh() found and could not
// finish; Success when there is none.
int pendingPurge(const Morvane::MBox &mbox, const QString &fileName);

// watch, in a file of its own.
int runWatch(const Options &options, const QStringList &arguments);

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
