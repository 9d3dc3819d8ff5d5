// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace MboxTool {

// The tool's exit status. The others come from sysexits.h: see
// exitCodeFor() and the manual page's table.
enum ExitCode {
    Success = 0,
    // check found something; unlock --stale refused to remove a lock file.
    Failure = 1,
    // EX_USAGE: the command line is wrong.
    UsageError = 64,
};

// Writes `data` to standard output unchanged: message bytes must come out
// exactly as stored, so there is no text conversion. Returns false when the
// write fails.
bool writeOut(const QByteArray &data);
// Flushes standard output; returns false when an earlier write was lost.
bool flushOut();

// Writes "mboxtool: " and `sentence` to standard error and returns Failure.
int fail(const QString &sentence);
// The same for `fileName`: "mboxtool: FILE: sentence".
int fail(const QString &fileName, const QString &sentence);
// As fail(), returning `exitCode` instead of Failure.
int failWith(int exitCode, const QString &sentence);
int failWith(int exitCode, const QString &fileName, const QString &sentence);
// Writes "mboxtool: FILE: sentence" to standard error, as a note that does
// not change the exit status.
void warn(const QString &fileName, const QString &sentence);
// Writes "mboxtool: " and `sentence`, then a pointer to --help, to standard
// error and returns UsageError.
int usageError(const QString &sentence);

// What "list" prints about one message. A null string stands for a header
// the message does not have (or has empty).
struct MessageSummary
{
    qsizetype number = 0;
    quint64 offset = 0;
    quint64 separatorSize = 0;
    quint64 size = 0;
    QString date;
    QString from;
    QString address;
    QString subject;
    // The message's flags ("seen", ...), keywords and labels, for --json.
    QStringList flags;
    QStringList keywords;
    QStringList labels;
};

// One tab-separated line, "-" in place of missing fields, ending with LF.
QByteArray summaryLine(const MessageSummary &summary);
// Appends summaryLine(summary) to `out`.
void appendSummaryLine(QByteArray &out, const MessageSummary &summary);
// One compact JSON object with null in place of missing fields, ending with LF:
// jsonLine(summaryObject(summary)), byte for byte.
QByteArray summaryJson(const MessageSummary &summary);
// Appends summaryJson(summary) to `out`.
void appendSummaryJson(QByteArray &out, const MessageSummary &summary);
// The object of summaryJson(), for callers that add fields.
QJsonObject summaryObject(const MessageSummary &summary);
// `object` as one compact line, ending with LF.
QByteArray jsonLine(const QJsonObject &object);

} // namespace MboxTool
