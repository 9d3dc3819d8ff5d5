// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "toolrun.h"

#include "testutil.h"

#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace TestUtil {

// Starts external programs for tests and turns their outcome into a RunResult, which describe()
// renders for failure messages. runProgram() does the work and runsCleanly() wraps it; asNobody()
// and python3() only prepare what to start, and an empty result from either means that a needed
// tool is not installed.
QStringList asNobody(const QString &program, const QStringList &arguments)
{
    if (geteuid() != 0)
        return QStringList{program} + arguments;
    const QString setpriv = QStandardPaths::findExecutable(u"setpriv"_s);
    if (setpriv.isEmpty())
        return {};
    // The "--" ends setpriv's own options, so those of `program` are not taken for them.
    return QStringList{
               setpriv, u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s, u"--"_s,
               program} +
           arguments;
}

RunResult runProgram(const QString &program, const QStringList &arguments,
                     const RunOptions &options)
{
    QProcess process;
    process.setProcessEnvironment(options.environment);
    if (!options.inputFile.isEmpty())
        process.setStandardInputFile(options.inputFile);
    process.start(program, arguments);
    RunResult result;
    // Each wait has its own limit, so a run can take up to three times timeoutMs: start, finish,
    // and the end after a kill.
    if (!process.waitForStarted(options.timeoutMs))
        return result;
    if (options.inputFile.isEmpty()) {
        process.write(options.input);
        // A program reading to end of input would otherwise wait until the timeout.
        process.closeWriteChannel();
    }
    if (!process.waitForFinished(options.timeoutMs)) {
        process.kill();
        // Waits for the killed process to end, so that the QProcess is not destroyed while it
        // runs.
        process.waitForFinished(options.timeoutMs);
        return result;
    }
    result.finished = true;
    // After a crash `finished` is true but exitCode stays -1.
    if (process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

bool runsCleanly(const QString &program, const QStringList &arguments, const QByteArray &input,
                 QByteArray *errors)
{
    RunOptions options;
    options.input = input;
    const RunResult result = runProgram(program, arguments, options);
    *errors = result.err;
    return result.finished && result.exitCode == 0;
}

QString python3()
{
    const QString system = QStandardPaths::findExecutable(u"python3"_s, {u"/usr/bin"_s});
    return system.isEmpty() ? QStandardPaths::findExecutable(u"python3"_s) : system;
}

QString describe(const RunResult &result)
{
    if (!result.finished)
        return u"the program did not finish in time"_s;
    return u"exit %1, stdout %2, stderr %3"_s.arg(result.exitCode)
        .arg(show(result.out.left(200)), show(result.err.left(400)));
}

} // namespace TestUtil
