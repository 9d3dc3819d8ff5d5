// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QList>
#include <QString>

namespace MboxTool {

// One thing in a mailbox that may make another program misread it or lose
// mail.
struct Finding
{
    // Counted from 1; 0 for the file as a whole.
    qsizetype message = 0;
    // Where in the file; -1 for the file as a whole.
    qint64 offset = -1;
    // A stable name for scripts, such as "unquoted-from".
    QString kind;
    // One short sentence for people.
    QString reason;
};

// How the file's writer kept "From " lines of messages from passing for
// separator lines, as far as the file tells.
struct Dialect
{
    // "mboxrd", "mboxo", "mboxcl" (mboxo quoting and Content-Length),
    // "mboxcl2" (Content-Length, no quoting at all), or "any" when every
    // setting reads the file alike.
    QString name;
    // "high", "medium" or "low".
    QString confidence;
    // What to give the tool to read the file right, beyond its defaults
    // (--separators loose among them when bare separator lines were found);
    // empty when the defaults do.
    QString options;
    // One sentence: what the guess rests on.
    QString evidence;
    // The evidence: lines ">From " (one '>'), lines ">>From " (or more),
    // Content-Length headers and those that end exactly at a separator
    // line or the end of the file, and "From " lines inside the bodies
    // those delimit.
    qsizetype quotedFrom = 0;
    qsizetype deeperQuotedFrom = 0;
    qsizetype contentLengths = 0;
    qsizetype exactContentLengths = 0;
    qsizetype unquotedInSpans = 0;
};

struct CheckResult
{
    quint64 size = 0;
    // As the library indexes the file (with the same Content-Length setting).
    qsizetype messages = 0;
    // In file order; the file-wide ones first.
    QList<Finding> findings;
    Dialect dialect;
};

// Reads `fileName` once, in large blocks, and reports what it finds. With
// `honorContentLength` the messages are numbered as the library indexes
// them with MBox::setHonorContentLength(true), and with `looseSeparators`
// as with MBox::Loose; without it, every bare separator line that Loose
// would take is a "bare-separator" finding and the dialect's options name
// --separators loose. Returns false, with `error` set, when the file cannot
// be read.
bool checkMailbox(const QString &fileName, bool honorContentLength, bool looseSeparators,
                  CheckResult *result, QString *error);

// A lock file at `lockFile`, with its age; false when there is none.
bool lockFileFinding(const QString &lockFile, Finding *finding);

} // namespace MboxTool
