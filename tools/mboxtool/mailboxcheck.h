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

struct CheckResult
{
    quint64 size = 0;
    // As the library indexes the file (with the same Content-Length setting).
    qsizetype messages = 0;
    // In file order; the file-wide ones first.
    QList<Finding> findings;
};

// Reads `fileName` once, in large blocks, and reports what it finds. With
// `honorContentLength` the messages are numbered as the library indexes
// them with MBox::setHonorContentLength(true). Returns false, with `error`
// set, when the file cannot be read.
bool checkMailbox(const QString &fileName, bool honorContentLength, CheckResult *result,
                  QString *error);

// A lock file at `lockFile`, with its age; false when there is none.
bool lockFileFinding(const QString &lockFile, Finding *finding);

} // namespace MboxTool
