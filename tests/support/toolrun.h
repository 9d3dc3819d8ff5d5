// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// Running a program under test, mboxtool above all, with a bound on how long
// it may take, so that a tool that hangs fails its test instead of hanging
// the suite.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace TestUtil {

struct RunResult
{
    // False when the program did not start or did not end in time (it is
    // killed then).
    bool finished = false;
    // -1 unless the program exited normally.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

struct RunOptions
{
    // Written to standard input, which is then closed.
    QByteArray input;
    // Standard input is this file instead, when set.
    QString inputFile;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Far more than any run of the tests needs, even under the sanitizers.
    int timeoutMs = 60000;
};

RunResult runProgram(const QString &program, const QStringList &arguments,
                     const RunOptions &options = {});

// Runs `program` with `input` on standard input; true when it exited with 0
// in time. `errors` receives its standard error.
bool runsCleanly(const QString &program, const QStringList &arguments, const QByteArray &input,
                 QByteArray *errors);

// The python3 in /usr/bin, whose mailbox module is the peer the tests hold
// the library against, else the first on PATH; empty when there is none.
QString python3();

// The program and arguments that run `program` with `arguments` as the user
// nobody (uid and gid 65534, no other groups), through setpriv, for a test
// that needs a user without root's rights: {program, arguments} unchanged
// when not running as root, empty when setpriv is missing.
QStringList asNobody(const QString &program, const QStringList &arguments);

// "exit N, stdout ..., stderr ..." for failure messages.
QString describe(const RunResult &result);

} // namespace TestUtil
