// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "appendintent.h"
#include "crc32c.h"
#include "mbox_p.h"
#include "mboxlog.h"
#include "progress.h"
#include "separator.h"

#include <cerrno>

// Saves in place are all or nothing. Before the first byte of the mailbox
// changes, save() makes an intent durable (see appendintent.h): where the
// new data begins, a checksum of the bytes in front of it, its length, and
// checksums per block and per message. After the data is durable the
// intent is cleared. Whatever interrupts the save in between, the next
// load() (or refresh(), or the next save()) finds the intent and:
//
// - keeps the data when every block is there and matches: the save was
//   done, only the clear was lost;
// - otherwise the data is torn. Ours end somewhere in the first block that
//   does not match; behind them may stand mail another program delivered
//   after the interruption, whose separator line may even be glued onto
//   our last, unfinished line. The first separator line from that block on
//   that is not one of ours starts such mail. With none, the file is cut
//   back to where the save began; with one, our bytes in front of it are
//   compacted out by a journaled purge (a crash there is the purge's to
//   finish), leaving the separating line feeds the save put in front of
//   its first message, so that the other program's message follows the old
//   last one behind exactly one empty line;
// - leaves everything alone, and says so, when the file no longer fits the
//   intent: another file, cut below the start, or other bytes in front of
//   it. Nothing is written then, and nothing is refused.
//
// A mailbox that may not be written is read as if our torn bytes were not
// there (see MailFile::setHiddenRange()): readers list what the repair will
// leave, and never refuse because of an intent.

namespace Morvane {

namespace {

// How much of a file is scanned at a time for separator lines.
constexpr qint64 scanBlock = 1024 * 1024;
// Separator lines are short; a longer line is none.
constexpr qsizetype longestSeparator = 4096;

} // namespace

QStringList MBoxPrivate::appendIntentPaths(quint64 inode) const
{
    QStringList paths{AppendIntent::pathBeside(mboxFile.fileName())};
    const QString state = AppendIntent::pathInStateDirectory(mboxFile.fileName(), inode);
    if (!state.isEmpty())
        paths.append(state);
    return paths;
}

bool MBoxPrivate::describePending(QByteArrayView lead, quint64 start, quint64 inode,
                                  IntentRecord *record)
{
    record->inode = inode;
    record->start = start;
    record->leadSize = quint32(lead.size());
    record->length = quint64(lead.size()) + pendingMessages.bodySize();
    record->blockSize = AppendIntent::blockSizeFor(record->length);
    record->beforeSize = quint32(qMin<quint64>(start, 4096));
    QByteArray before(record->beforeSize, Qt::Uninitialized);
    if (!readAllAt(io, mboxFile.handle(), before.data(), before.size(), start - before.size()))
        return false;
    record->beforeCheck = crc32c(before.constData(), before.size());

    // Where each pending message begins in the data as written now.
    QList<quint64> starts;
    QList<quint32> separators;
    for (const MBoxEntry &entry : std::as_const(entryList)) {
        if (pendingMessages.holds(entry)) {
            starts.append(pendingMessages.positionBehind(entry.messageOffset(), lead.size()));
            separators.append(quint32(entry.separatorSize()));
        }
    }
    record->messages.clear();
    for (qsizetype i = 0; i < starts.size(); ++i) {
        IntentMessage message;
        message.offset = starts.at(i);
        message.size = (i + 1 < starts.size() ? starts.at(i + 1) : record->length) - starts.at(i);
        message.separatorSize = separators.at(i);
        record->messages.append(message);
    }

    // The data as it will be written: `lead`, then the messages.
    const auto readData = [&](quint64 pos, char *out, qint64 size) {
        for (qint64 done = 0; done < size;) {
            const qint64 r =
                pendingMessages.readBehind(lead, pos + quint64(done), out + done, size - done);
            if (r <= 0)
                return false;
            done += r;
        }
        return true;
    };
    // One pass over the data: block checksums, and message checksums
    // chained over the pieces that fall into each message.
    record->blocks.clear();
    QByteArray buffer(qsizetype(record->blockSize), Qt::Uninitialized);
    qsizetype next = 0;
    for (quint64 pos = 0; pos < record->length; pos += record->blockSize) {
        const qint64 n = qint64(qMin<quint64>(record->blockSize, record->length - pos));
        if (!readData(pos, buffer.data(), n))
            return false;
        record->blocks.append(crc32c(buffer.constData(), n));
        // The pieces of messages in this block.
        while (next < record->messages.size()) {
            IntentMessage &message = record->messages[next];
            const quint64 from = qMax(message.offset, pos);
            const quint64 to = qMin(message.offset + message.size, pos + quint64(n));
            if (from < to) {
                message.check =
                    crc32c(buffer.constData() + (from - pos), qsizetype(to - from), message.check);
                if (message.offset >= pos && message.offset + message.separatorSize <= pos + n)
                    message.separatorCheck =
                        crc32c(buffer.constData() + (message.offset - pos), message.separatorSize);
            }
            if (message.offset + message.size > pos + quint64(n))
                break;
            ++next;
        }
    }
    // A separator line that straddles two blocks is checked by re-reading.
    for (IntentMessage &message : record->messages) {
        if (message.separatorCheck != 0 || message.separatorSize == 0)
            continue;
        QByteArray line(qsizetype(message.separatorSize), Qt::Uninitialized);
        if (!readData(message.offset, line.data(), line.size()))
            return false;
        message.separatorCheck = crc32c(line.constData(), line.size());
    }
    return true;
}

MBoxPrivate::TailVerdict MBoxPrivate::judgeTail(const IntentRecord &record, quint64 size)
{
    TailVerdict verdict;
    const int fd = mboxFile.handle();
    FileIdentity identity;
    if (!mboxFile.identify(&identity))
        return verdict.kind = TailVerdict::Unreadable, verdict;
    if (identity.inode != record.inode)
        return verdict.why = QStringLiteral("it is another file"), verdict;
    if (size < record.start)
        return verdict.why = QStringLiteral("it is shorter than where the save began"), verdict;
    QByteArray before(qsizetype(record.beforeSize), Qt::Uninitialized);
    if (!readAllAt(io, fd, before.data(), before.size(), record.start - record.beforeSize))
        return verdict.kind = TailVerdict::Unreadable, verdict;
    if (crc32c(before.constData(), before.size()) != record.beforeCheck)
        return verdict.why = QStringLiteral("the bytes in front of the save changed"), verdict;

    // Our blocks, as far as they match.
    QByteArray block(qsizetype(record.blockSize), Qt::Uninitialized);
    qsizetype intact = 0;
    for (; intact < record.blocks.size(); ++intact) {
        const quint64 pos = record.start + quint64(intact) * record.blockSize;
        const qint64 n =
            qint64(qMin<quint64>(record.blockSize, record.start + record.length - pos));
        if (pos + quint64(n) > size)
            break;
        if (!readAllAt(io, fd, block.data(), n, pos))
            return verdict.kind = TailVerdict::Unreadable, verdict;
        if (crc32c(block.constData(), n) != record.blocks.at(intact))
            break;
    }
    if (intact == record.blocks.size()) {
        verdict.kind = TailVerdict::Complete;
        return verdict;
    }

    // Torn: look for another program's separator line from the first block
    // that does not match on.
    verdict.kind = TailVerdict::Torn;
    verdict.foreignAt = size;
    const quint64 from = record.start + quint64(intact) * record.blockSize;
    const auto ourSeparatorAt = [&](quint64 at, QByteArrayView line) {
        for (const IntentMessage &message : record.messages) {
            if (record.start + message.offset == at)
                return quint64(line.size()) >= message.separatorSize &&
                       crc32c(line.data(), message.separatorSize) == message.separatorCheck;
        }
        return false;
    };
    QByteArray window(scanBlock + longestSeparator, Qt::Uninitialized);
    for (quint64 pos = from; pos < size; pos += scanBlock) {
        const qint64 n = qint64(qMin<quint64>(window.size(), size - pos));
        if (!readAllAt(io, fd, window.data(), n, pos))
            return verdict.kind = TailVerdict::Unreadable, verdict;
        const QByteArrayView view(window.constData(), n);
        const qsizetype limit = qMin<qsizetype>(n, scanBlock);
        for (qsizetype hit = view.indexOf("From "); hit >= 0 && hit < limit;
             hit = view.indexOf("From ", hit + 1)) {
            // Another program's message is whole: its separator line ends
            // with LF. One that runs into the end of the file is ours, torn.
            qsizetype end = view.indexOf('\n', hit);
            if (end < 0 || end - hit > longestSeparator)
                continue;
            ++end;
            // A separator line glued onto a torn one of ours ("From a@bFrom
            // c@d Sat ...") is the last "From " of the line that starts one.
            qsizetype start = -1;
            for (qsizetype from = end - 5; from >= hit; --from) {
                from = view.first(end).lastIndexOf("From ", from);
                if (from < hit)
                    break;
                if (isSeparatorLine(view.sliced(from, end - from))) {
                    start = from;
                    break;
                }
            }
            if (start < 0)
                continue;
            hit = start;
            const quint64 at = pos + quint64(start);
            if (ourSeparatorAt(at, view.sliced(start, end - start)))
                continue;
            verdict.foreignAt = at;
            return verdict;
        }
    }
    return verdict;
}

bool MBoxPrivate::settleTail(const IntentRecord &record, const TailVerdict &verdict, quint64 size)
{
    const QString name = mboxFile.fileName();
    const int fd = mboxFile.handle();
    if (verdict.kind == TailVerdict::Complete)
        return true;
    const quint64 lead = record.start + record.leadSize;
    if (verdict.foreignAt == size) {
        // Nothing behind our bytes: cut them off.
        if (size == record.start)
            return true;
        if (!io->truncate(fd, record.start) || !syncFile(fd, name)) {
            error.setFromErrno(QStringLiteral("Cannot cut the torn end off"), name);
            return false;
        }
        qCDebug(mailboxLog) << "Removed the" << size - record.start
                            << "bytes an interrupted save left at the end of mbox file" << name;
        return true;
    }
    if (verdict.foreignAt <= lead)
        return true;
    // Mail behind our bytes: our line feeds stay in front of it, the rest
    // of ours goes.
    QByteArray feeds(qsizetype(record.leadSize), Qt::Uninitialized);
    if (!readAllAt(io, fd, feeds.data(), feeds.size(), record.start))
        return error.setFromErrno(QStringLiteral("Cannot read"), name), false;
    if (feeds != QByteArray(feeds.size(), '\n')) {
        feeds.fill('\n');
        if (!writeAllAt(io, fd, feeds.constData(), feeds.size(), record.start) ||
            !syncFile(fd, name))
            return error.setFromErrno(QStringLiteral("Cannot write to"), name), false;
    }
    PurgePlan plan;
    addMove(plan.moves, verdict.foreignAt, lead, size - verdict.foreignAt);
    plan.cuts = true;
    plan.newSize = size - (verdict.foreignAt - lead);
    // The compaction is a purge like any other: a journal in the way of a
    // rewrite stops it, and one not ours beside the file sends its journal
    // to the state directory.
    bool besideTaken = false;
    if (!journalsAllowRewrite(&besideTaken))
        return false;
    ProgressMeter progress(progressHandler, size - verdict.foreignAt);
    if (moveJournaled(plan, size, progress, besideTaken) != MoveResult::Done) {
        error.set(MBox::RecoveryPendingError,
                  QStringLiteral("Cannot remove the bytes an interrupted save left in %1 in "
                                 "front of mail delivered since; the next load tries again")
                      .arg(name));
        return false;
    }
    qCDebug(mailboxLog) << "Removed the" << verdict.foreignAt - lead
                        << "bytes an interrupted save left in mbox file" << name
                        << "in front of mail delivered since";
    return true;
}

bool MBoxPrivate::recoverAppend()
{
    tornBegin = tornEnd = 0;
    mboxFile.setHiddenRange(0, 0);
    FileIdentity mailbox;
    if (!mboxFile.identify(&mailbox))
        return true;
    MailboxWriters writers;
    if (!MailboxWriters::fromFile(mboxFile.handle(), &writers))
        return true;
    const bool writable = !readOnly && isWritable();
    bool settled = true;
    for (const QString &path : appendIntentPaths(mailbox.inode)) {
        AppendIntent intent(io, syncEnabled);
        IntentRecord record;
        QString why;
        switch (intent.open(path, writers, writable, &record, &why)) {
        case AppendIntent::Found::Absent:
        case AppendIntent::Found::Damaged:
            continue;
        case AppendIntent::Found::Untrusted:
            if (JournalTrust::firstReport(path))
                qCWarning(mailboxLog).noquote()
                    << QStringLiteral("The append intent %1 is not ours (%2); it is left alone")
                           .arg(path, why);
            continue;
        case AppendIntent::Found::Unreadable:
            qCDebug(mailboxLog) << "Cannot read the append intent" << path;
            continue;
        case AppendIntent::Found::Busy:
            // Only without a mailbox lock can another save run now.
            qCDebug(mailboxLog) << "mbox file" << mboxFile.fileName()
                                << "is being saved to by another process (intent" << path << ")";
            continue;
        case AppendIntent::Found::Pending:
            break;
        }
        const TailVerdict verdict = judgeTail(record, mailbox.size);
        if (verdict.kind == TailVerdict::Unreadable) {
            settled = false;
            continue;
        }
        if (verdict.kind == TailVerdict::NotFitting) {
            if (JournalTrust::firstReport(path + QString::number(record.generation)))
                qCWarning(mailboxLog).noquote()
                    << QStringLiteral("The append intent %1 does not fit mbox file %2 (%3); both "
                                      "are left alone. Remove the intent once the file has been "
                                      "checked")
                           .arg(path, mboxFile.fileName(), verdict.why);
            continue;
        }
        if (!writable) {
            // Readers list the file without our torn bytes.
            if (verdict.kind == TailVerdict::Torn) {
                // In front of mail delivered since, our line feeds stay,
                // as the repair leaves (or puts) them.
                const quint64 lead = record.start + record.leadSize;
                const bool foreign = verdict.foreignAt < mailbox.size;
                if (!foreign || verdict.foreignAt > lead) {
                    tornBegin = record.start;
                    tornEnd = foreign ? verdict.foreignAt : mailbox.size;
                    mboxFile.setHiddenRange(tornBegin, tornEnd,
                                            foreign ? QByteArray(qsizetype(record.leadSize), '\n')
                                                    : QByteArray());
                }
                qCDebug(mailboxLog)
                    << "mbox file" << mboxFile.fileName()
                    << "ends in a save that was interrupted; its bytes" << tornBegin << "to"
                    << tornEnd << "are left out until a load that may write removes them";
            }
            continue;
        }
        if (!lockStillOurs() || !settleTail(record, verdict, mailbox.size)) {
            settled = false;
            continue;
        }
        if (!intent.clear())
            reportFileError("Cannot clear append intent", path);
        if (!mboxFile.identify(&mailbox))
            return false;
    }
    return settled;
}

} // namespace Morvane
