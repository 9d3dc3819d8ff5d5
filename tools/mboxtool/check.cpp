// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "check.h"

#include "exitcode.h"
#include "input.h"
#include "mailboxcheck.h"
#include "output.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <sysexits.h>
#include <unistd.h>

using Morvane::MBox;

namespace MboxTool {

namespace {

// Carries out the check command: it gathers findings about one mailbox and prints them as text
// lines or as JSON objects, followed by a summary. runCheck() looks for a lock file and for the
// journal of an interrupted purge, then takes the lock through an MBox if one is configured and
// has checkMailbox() read the file meanwhile. The findings go into one list, which findingLine()
// or findingJson() formats. Printing starts only after reading and unlocking have succeeded, so
// those failures return without a partial report.
QByteArray findingLine(const QString &fileName, const Finding &finding)
{
    const QString where =
        finding.message > 0
            ? QStringLiteral("message %1, offset %2").arg(finding.message).arg(finding.offset)
            : fileName;
    // The three values go into a single arg() call, which fills the markers in one pass. Chained
    // calls would also replace a "%1" that happens to stand in a file name or a reason.
    return QStringLiteral("%1: %2 [%3]\n").arg(where, finding.reason, finding.kind).toUtf8();
}

QByteArray findingJson(const Finding &finding)
{
    // Turns a number that does not apply into JSON null. Messages are counted from 1, so 0 means
    // none; offset 0 is the start of the file, so only a negative offset means none.
    const auto numberOrNull = [](qint64 value, bool present) {
        return present ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
    };
    const QJsonObject object{
        {QStringLiteral("message"), numberOrNull(finding.message, finding.message > 0)},
        {QStringLiteral("offset"), numberOrNull(finding.offset, finding.offset >= 0)},
        {QStringLiteral("kind"), finding.kind},
        {QStringLiteral("reason"), finding.reason},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QString counted(qsizetype count, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

} // namespace

int runCheck(const Options &options, const QStringList &arguments)
{
    const QString &fileName = arguments.at(0);
    const QFileInfo info(fileName);
    // A file that cannot be read is no finding: it has its own exit status,
    // so that a script tells "something is wrong in it" from "cannot look".
    if (!info.exists())
        return failWith(EX_NOINPUT, fileName, QStringLiteral("no such file"));
    // A FIFO must not even be opened: that could block.
    if (const QString kind = nonRegularKind(fileName); !kind.isEmpty())
        return failWith(EX_NOINPUT, fileName, QStringLiteral("is %1, not a mailbox").arg(kind));

    // Looked for before a lock of our own puts one there.
    QList<Finding> findings;
    Finding lock;
    const QString lockFile =
        options.lockFile.isEmpty() ? fileName + QStringLiteral(".lock") : options.lockFile;
    if (lockFileFinding(lockFile, &lock))
        findings.append(lock);
    if (const QString journal = MBox::interruptedPurgeJournal(fileName); !journal.isEmpty()) {
        // A read-only load examines the journal as recovery would, and
        // writes nothing.
        MBox probe;
        probe.setReadOnly(true);
        (void)probe.load(fileName);
        // This kind and reason stand unless the probe's recovery state is one of the cases below,
        // which take the library's own sentence instead. The result of load() is ignored because a
        // refusal is expected here and purgeRecovery() tells what was found.
        QString kind = QStringLiteral("interrupted-purge");
        QString reason = QStringLiteral("a delete was interrupted and waits for 'mboxtool repair' "
                                        "(journal %1); other programs see the file half moved")
                             .arg(journal);
        switch (probe.purgeRecovery()) {
        case MBox::DamagedPurgeJournal:
            kind = QStringLiteral("damaged-journal");
            reason = probe.errorString();
            break;
        case MBox::ForeignPurgeJournal:
            kind = QStringLiteral("foreign-journal");
            reason = probe.errorString();
            break;
        case MBox::UntrustedPurgeJournalRefused:
            kind = QStringLiteral("untrusted-journal");
            reason = probe.errorString();
            break;
        case MBox::PurgePendingForAnotherUser:
            kind = QStringLiteral("recovery-pending");
            reason = probe.errorString();
            break;
        default:
            break;
        }
        // Message 0 and offset -1 mark a finding about the file as a whole: the text form starts
        // with the file name, the JSON form has null for both.
        findings.append({0, -1, kind, reason});
    }

    MBox mbox;
    // This object only holds the lock: checkMailbox() is given the file name, not the object. With
    // NoLock it is never bound to the file, and the test of locked() further down then skips the
    // release.
    if (options.lockType != MBox::NoLock) {
        if (!mbox.setLockType(options.lockType))
            return libraryFailure(mbox);
        if (!options.lockFile.isEmpty())
            mbox.setLockFile(options.lockFile);
        mbox.setReadOnly(true);
        // load() binds the file, also one that is no mailbox; the lock is
        // then held for the whole check.
        (void)mbox.load(fileName);
        if (!mbox.lock()) {
            // A file it cannot open is what check cannot read, whoever finds
            // out first.
            const MBox::Error error = mbox.error();
            if (error == MBox::PermissionError || error == MBox::NotFoundError ||
                error == MBox::NotRegularFileError)
                return failWith(EX_NOINPUT, mbox.errorString());
            return libraryFailure(mbox);
        }
    }
    CheckResult result;
    QString error;
    // The outcome is only stored here and looked at after the unlock, so that a failed read does
    // not return with the lock still held.
    const bool read = checkMailbox(fileName, options.contentLength,
                                   options.separatorRule == MBox::Loose, &result, &error);
    if (mbox.locked() && !mbox.unlock())
        return libraryFailure(mbox);
    if (!read) {
        // Not opened at all: no input; opened but failed while read: I/O.
        const OpenedFile probe = openRegularFile(fileName);
        if (probe.fd >= 0)
            ::close(probe.fd);
        return failWith(probe.fd < 0 ? EX_NOINPUT : EX_IOERR, fileName,
                        QStringLiteral("cannot be read (%1)").arg(error));
    }
    findings.append(result.findings);

    for (const Finding &finding : std::as_const(findings))
        writeOut(options.json ? findingJson(finding) : findingLine(fileName, finding));
    const Dialect &dialect = result.dialect;
    if (options.json) {
        const QJsonObject summary{
            {QStringLiteral("dialect"), dialect.name},
            {QStringLiteral("confidence"), dialect.confidence},
            {QStringLiteral("options"), dialect.options},
            {QStringLiteral("evidence"), dialect.evidence},
            {QStringLiteral("kind"), QStringLiteral("summary")},
            {QStringLiteral("file"), fileName},
            {QStringLiteral("size"), qint64(result.size)},
            {QStringLiteral("messages"), qint64(result.messages)},
            {QStringLiteral("findings"), qint64(findings.size())},
        };
        writeOut(QJsonDocument(summary).toJson(QJsonDocument::Compact) + '\n');
    } else {
        // Left out when the dialect is "any" and no options are suggested, as the line would tell
        // the reader nothing. The JSON summary carries these fields in either case.
        if (dialect.name != QLatin1String("any") || !dialect.options.isEmpty()) {
            writeOut(QStringLiteral("%1: written as %2 (confidence %3: %4)%5\n")
                         .arg(fileName, dialect.name, dialect.confidence, dialect.evidence,
                              dialect.options.isEmpty()
                                  ? QString()
                                  : QStringLiteral("; read it with ") + dialect.options)
                         .toUtf8());
        }
        writeOut(QStringLiteral("%1: %2, %3\n")
                     .arg(fileName, counted(result.messages, "message", "messages"),
                          findings.isEmpty() ? QStringLiteral("no findings")
                                             : counted(findings.size(), "finding", "findings"))
                     .toUtf8());
    }
    // Checked before the status is chosen, so that a report lost to a full disk, for example, does
    // not end with the status of a completed check.
    if (!flushOut())
        return failWith(EX_IOERR, QStringLiteral("cannot write to standard output"));
    return findings.isEmpty() ? Success : Failure;
}

} // namespace MboxTool
