// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "appendintent.h"
#include "mbox_p.h"
#include "mboxlog.h"
#include "progress.h"
#include "separatorline.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include <cerrno>
#include <cstring>

// Saving never leaves half a message behind and never reports a write that
// is not durable: the pending data goes to the end of the file in one write
// in append mode (so that writers of other processes, locked or not, never
// overwrite each other), is synced, and only then counts as saved. A write
// or sync that fails is cut back to where it began, and the pending data
// stays for a later attempt. Another program may have appended since the
// load, so the entries follow the data to where it actually landed.
//
// A copy is written under no name at all (or a hidden temporary one), synced,
// and only then linked under its name, which fails rather than replace an
// existing file; the directory is synced last. A killed copy leaves nothing
// under the new name.

namespace Morvane {

namespace {

// Large enough that the per-call cost vanishes.
constexpr qint64 copyBlockSize = 1024 * 1024;

} // namespace

bool MBoxPrivate::isOwnFile(const QString &fileName) const
{
    const QString own = mboxFile.fileName();
    // A name such as "inbox" comes back from fromUserInput as a web address,
    // so compare the paths as well.
    if (QUrl::fromUserInput(fileName).toLocalFile() == own)
        return true;
    const QFileInfo given(fileName);
    const QFileInfo mine(own);
    if (QDir::cleanPath(given.absoluteFilePath()) == QDir::cleanPath(mine.absoluteFilePath()))
        return true;
    return given.exists() && mine.exists() && given.canonicalFilePath() == mine.canonicalFilePath();
}

bool MBoxPrivate::writePending(int fd, const QString &fileName, qint64 &shift, quint64 &end)
{
    // An earlier save that was interrupted is settled first: its intent is
    // the one record of what it left.
    if (appendIntentEnabled && !recoverAppend()) {
        if (error.code == MBox::NoError)
            error.set(MBox::RecoveryPendingError,
                      QStringLiteral("Cannot save to %1: an earlier save was interrupted and what "
                                     "it left cannot be removed yet")
                          .arg(fileName));
        return false;
    }
    FileIdentity before;
    if (!io->identify(fd, &before)) {
        reportFileError("Cannot examine mbox file", fileName);
        error.setFromErrno(QStringLiteral("Cannot examine mbox file"), fileName, true);
        return false;
    }
    QByteArray tail(qMin<qsizetype>(2, qsizetype(before.size)), Qt::Uninitialized);
    if (!readAllAt(io, fd, tail.data(), tail.size(), before.size - quint64(tail.size()))) {
        reportFileError("Cannot read mbox file", fileName);
        error.setFromErrno(QStringLiteral("Cannot read mbox file"), fileName, true);
        return false;
    }
    // appendMessage() counted on the file's end as it was then; write what
    // the end needs now.
    const QByteArrayView lead = separatingLineFeeds(tail);
    const qsizetype counted = pendingLead();
    const quint64 total = quint64(lead.size()) + pendingData.bodySize();

    AppendIntent intent(io, syncEnabled);
    bool intended = false;
    if (appendIntentEnabled) {
        switch (writeAppendIntent(intent, lead, before)) {
        case IntentResult::Written:
            intended = true;
            break;
        case IntentResult::Busy:
            // Another process kept the intent (only writers that take no
            // mailbox lock meet here), or there is no place for one: a
            // delivery is not refused for it.
            qCDebug(mailboxLog) << "Saving to mbox file" << fileName << "without an append intent";
            break;
        case IntentResult::Failed:
            return false;
        }
    }

    quint64 landed = before.size;
    const qint64 written = appendPendingData(fd, lead, &landed);
    if (quint64(written) != total || !syncFile(fd, fileName)) {
        if (quint64(written) != total) {
            reportFileError("Cannot write to mbox file", fileName);
            error.setFromErrno(QStringLiteral("Cannot write to mbox file"), fileName, true);
        }
        // Cut back only what is ours: a file that grew behind our bytes
        // (another writer without a lock) keeps its length, and the intent
        // stays for the next load to take ours out from under it.
        FileIdentity after;
        bool clean = false;
        if (io->identify(fd, &after)) {
            if (after.size == before.size) {
                clean = true;
            } else if (written > 0 && after.size == landed + quint64(written)) {
                clean = io->truncate(fd, landed) && syncFile(fd, fileName);
                if (!clean)
                    reportFileError("Cannot cut back mbox file", fileName);
            } else {
                (void)syncFile(fd, fileName);
            }
        }
        if (intended && clean) {
            (void)intent.clear();
        } else if (intended) {
            // The write's own failure stays the error; the sentence adds
            // what became of the part written.
            const QString why =
                error.text.isEmpty()
                    ? QStringLiteral("Cannot write the new messages to %1").arg(fileName)
                    : error.text;
            if (error.code == MBox::NoError)
                error.code = MBox::IoError;
            error.text =
                QStringLiteral("%1; nor could the part written be removed: it stays "
                               "recorded in %2, and the next load of the mailbox removes it")
                    .arg(why, intent.path());
            qCWarning(mailboxLog).noquote() << error.text;
        }
        return false;
    }
    // Done and durable: the intent may go, unsynced (a clear lost to a
    // power cut leaves an intent that the complete data settles).
    if (intended && !intent.clear())
        reportFileError("Cannot clear append intent", intent.path());
    shift = qint64(landed) + lead.size() - counted - qint64(initialFileSize);
    end = landed + total;
    return true;
}

MBoxPrivate::IntentResult MBoxPrivate::writeAppendIntent(AppendIntent &intent, QByteArrayView lead,
                                                         const FileIdentity &before)
{
    const QString name = mboxFile.fileName();
    MailboxWriters writers;
    if (!MailboxWriters::fromFile(mboxFile.handle(), &writers)) {
        error.setFromErrno(QStringLiteral("Cannot examine"), name);
        return IntentResult::Failed;
    }
    const QStringList paths = appendIntentPaths(before.inode);
    bool opened = false;
    int firstError = 0;
    // Where no place is free of a record that could not be settled, the
    // first place takes the new one.
    for (qsizetype n = 0; n < 2 * paths.size() && !opened; ++n) {
        const qsizetype i = n % paths.size();
        const bool overwrite = n >= paths.size();
        bool untrusted = false;
        bool createDirectory = false;
        if (i > 0) {
            // The state directory holds our records only if nobody else
            // can put theirs there.
            bool exists = false;
            QString why;
            const QString directory = QFileInfo(paths.at(i)).absolutePath();
            if (!JournalTrust::checkDirectory(directory, &exists, &why))
                continue;
            createDirectory = !exists;
        }
        opened = intent.openForSave(paths.at(i), writers, createDirectory, overwrite, &untrusted);
        if (!opened && !firstError)
            firstError = errno;
        if (untrusted && !overwrite && JournalTrust::firstReport(paths.at(i)))
            qCWarning(mailboxLog).noquote()
                << QStringLiteral("Something that is not ours is at %1; the save's intent goes "
                                  "elsewhere")
                       .arg(paths.at(i));
    }
    if (!opened && firstError == EAGAIN)
        return IntentResult::Busy;
    // Nowhere we may write one (a mailbox directory of another user and no
    // state directory of ours): deliveries go on as before intents existed.
    if (!opened && (firstError == EACCES || firstError == EPERM || firstError == EROFS)) {
        if (JournalTrust::firstReport(paths.first() + QStringLiteral(":nowhere")))
            qCWarning(mailboxLog).noquote()
                << QStringLiteral("No place for the append intent of %1 (%2); saving without "
                                  "one, so a save killed in its write may leave a torn end")
                       .arg(name, qt_error_string(firstError));
        return IntentResult::Busy;
    }
    if (!opened) {
        errno = firstError;
        error.setFromErrno(QStringLiteral("Cannot create the append intent for"), name);
        return IntentResult::Failed;
    }
    IntentRecord record;
    if (!describePending(lead, before.size, before.inode, &record)) {
        error.setFromErrno(QStringLiteral("Cannot read the pending messages of"), name);
        return IntentResult::Failed;
    }
    if (!intent.write(record)) {
        error.setFromErrno(QStringLiteral("Cannot write the append intent"), intent.path());
        return IntentResult::Failed;
    }
    return IntentResult::Written;
}

qint64 MBoxPrivate::appendPendingData(int fd, QByteArrayView lead, quint64 *landed)
{
    if (!pendingData.isSpooled()) {
        const QByteArray data = lead.toByteArray() + pendingData.memoryBody();
        return io->append(fd, data.constData(), data.size(), landed);
    }
    // A spooled message goes in pieces, each in append mode: a writer that
    // ignores the lock and comes in between shows as a piece that lands
    // elsewhere, which ends the write as failed.
    QByteArray block(qsizetype(copyBlockSize), Qt::Uninitialized);
    qint64 written = 0;
    quint64 pos = 0;
    const quint64 body = pendingData.bodySize();
    bool first = true;
    while (pos < body || first) {
        qsizetype fill = 0;
        // An empty lead may have no data at all, which memcpy must not see.
        if (first && !lead.isEmpty()) {
            std::memcpy(block.data(), lead.data(), size_t(lead.size()));
            fill = lead.size();
        }
        const qint64 got = pendingData.readBody(pos, block.data() + fill, block.size() - fill);
        if (got < 0)
            return written > 0 ? written : -1;
        pos += quint64(got);
        fill += got;
        quint64 at = 0;
        errno = 0;
        const qint64 n = io->append(fd, block.constData(), fill, &at);
        if (first)
            *landed = at;
        else if (n > 0 && at != *landed + quint64(written)) {
            // Another writer came in between: the file is not as counted.
            errno = EAGAIN;
            return written;
        }
        if (n < 0)
            return written > 0 ? written : -1;
        written += n;
        if (n != fill) {
            // A short write sets no errno of its own.
            if (errno == 0)
                errno = EIO;
            return written;
        }
        first = false;
    }
    return written;
}

bool MBoxPrivate::saveCopy(const QString &fileName)
{
    const QString source = mboxFile.fileName();
    if (source.isEmpty()) {
        error.set(MBox::UsageError,
                  QStringLiteral("Cannot copy to %1: no mbox file was loaded").arg(fileName));
        return false;
    }
    const auto refuse = [&](const char *what = nullptr, const QString &kind = QString(),
                            const char *after = nullptr) {
        if (!what)
            qCDebug(mailboxLog) << "Cannot copy mbox file" << source << "to" << fileName;
        else if (!after)
            qCDebug(mailboxLog) << "Cannot copy mbox file" << source << "to" << fileName << what
                                << qPrintable(kind);
        else
            qCDebug(mailboxLog) << "Cannot copy mbox file" << source << "to" << fileName << what
                                << qPrintable(kind) << after;
        return false;
    };
    // Only a regular file is copied (a FIFO would block, a device never
    // end), and only onto nothing: not over a file, not through a link.
    if (const QString kind = nonRegularKind(io, source); !kind.isEmpty()) {
        error.set(MBox::NotRegularFileError,
                  QStringLiteral("Cannot copy mbox file %1 to %2: the mbox file is %3, not a "
                                 "regular file")
                      .arg(source, fileName, kind),
                  true);
        return refuse(": the mbox file is", kind, "and no regular file");
    }
    FileIdentity existing;
    if (io->identifyPath(fileName, &existing, false)) {
        const QString kind = nonRegularKind(io, fileName);
        error.set(
            kind.isEmpty() ? MBox::UsageError : MBox::NotRegularFileError,
            QStringLiteral("Cannot copy mbox file %1 to %2: %2 exists already (%3), and a "
                           "copy never replaces a file")
                .arg(source, fileName, kind.isEmpty() ? QStringLiteral("a regular file") : kind),
            true);
        return kind.isEmpty() ? refuse() : refuse(": the target is", kind);
    }
    const int in = io->open(source, FileIo::ReadOnly);
    if (in < 0) {
        error.setFromErrno(QStringLiteral("Cannot open mbox file"), source, true);
        return refuse();
    }
    FileIdentity sourceIdentity;
    if (!io->identify(in, &sourceIdentity) || !sourceIdentity.isRegular()) {
        (void)io->close(in);
        error.set(MBox::NotRegularFileError,
                  QStringLiteral("Cannot copy mbox file %1 to %2: the mbox file is %3, not a "
                                 "regular file")
                      .arg(source, fileName, sourceIdentity.kindDescription()),
                  true);
        return refuse(": the mbox file is", sourceIdentity.kindDescription(),
                      "and no regular file");
    }

    const QFileInfo target(fileName);
    const QString directory = target.absolutePath();
    QString temporaryName;
    int out = io->openTemporary(directory);
    if (out < 0) {
        // No unnamed files here: a hidden name of our own, renamed at the end.
        temporaryName = directory + QStringLiteral("/.") + target.fileName() +
                        QStringLiteral(".tmp-%1").arg(QRandomGenerator::global()->generate(), 8, 16,
                                                      QLatin1Char('0'));
        out = io->open(temporaryName, FileIo::CreateExclusive);
    }
    if (out < 0) {
        error.setFromErrno(QStringLiteral("Cannot create the copy"), fileName, true);
        (void)io->close(in);
        return refuse();
    }

    bool ok = true;
    const auto failed = [&](const char *what, const QString &name) {
        if (ok) {
            reportFileError(what, name);
            error.setFromErrno(QString::fromLatin1(what), name, true);
        }
        ok = false;
    };
    QByteArray block(copyBlockSize, Qt::Uninitialized);
    ProgressMeter progress(progressHandler, sourceIdentity.size + pendingData.size());
    quint64 pos = 0;
    QByteArray tail;
    while (ok) {
        const qint64 got = io->readAt(in, block.data(), block.size(), pos);
        if (got < 0)
            failed("Cannot read mbox file", source);
        if (got <= 0)
            break;
        if (!writeAllAt(io, out, block.constData(), got, pos))
            failed("Cannot write copy", fileName);
        tail = got >= 2 ? block.mid(got - 2, 2)
                        : tail.append(QByteArrayView(block).first(got)).right(2);
        pos += quint64(got);
        progress.advance(pos);
    }
    // Mail is only ever added at the end; a file that ends before the size
    // it had when opened was cut by another program while we read, and a
    // copy that stops there would pass for the whole mailbox.
    if (ok && pos < sourceIdentity.size) {
        qCWarning(mailboxLog) << "mbox file" << source << "ended at" << pos << "instead of"
                              << sourceIdentity.size << "while it was copied";
        error.set(MBox::ChangedError,
                  QStringLiteral("Cannot copy mbox file %1 to %2: another program cut it while "
                                 "it was copied; no copy was made")
                      .arg(source, fileName),
                  true);
        ok = false;
    }
    if (ok && !pendingData.isEmpty()) {
        const QByteArrayView lead = separatingLineFeeds(tail);
        if (!writeAllAt(io, out, lead.data(), lead.size(), pos))
            failed("Cannot write copy", fileName);
        pos += quint64(lead.size());
        for (quint64 done = 0; ok && done < pendingData.bodySize();) {
            const qint64 got = pendingData.readBody(done, block.data(), block.size());
            if (got <= 0)
                failed("Cannot read the pending messages of", source);
            else if (!writeAllAt(io, out, block.constData(), got, pos + done))
                failed("Cannot write copy", fileName);
            done += quint64(qMax<qint64>(got, 0));
        }
    }
    (void)io->close(in);
    if (ok && !io->setPermissions(out, (sourceIdentity.mode & 07777) | 0200))
        failed("Cannot set permissions of copy", fileName);
    if (ok && !syncFile(out, fileName))
        ok = false;
    bool named = false;
    if (ok) {
        named = temporaryName.isEmpty() ? io->linkTemporary(out, fileName)
                                        : io->link(temporaryName, fileName);
        if (!named)
            failed("Cannot name copy", fileName);
    }
    if (!io->close(out))
        failed("Cannot write copy", fileName);
    // The hidden name goes on every path: after a failure it holds an
    // incomplete copy, after a success a second name of the copy.
    if (!temporaryName.isEmpty() && !io->remove(temporaryName) && errno != ENOENT) {
        const int saved = errno;
        if (ok)
            qCWarning(mailboxLog).noquote()
                << QStringLiteral("The copy %1 is complete, but its temporary name %2 could not "
                                  "be removed (%3); remove it")
                       .arg(fileName, temporaryName, qt_error_string(saved));
        else
            qCWarning(mailboxLog).noquote()
                << QStringLiteral("Cannot remove the incomplete copy %1 (%2); remove it")
                       .arg(temporaryName, qt_error_string(saved));
    }
    if (ok && syncEnabled && !io->syncDirectory(directory))
        failed("Cannot sync directory of copy", fileName);
    // An incomplete copy must not stay behind looking like a mailbox.
    if (!ok && named)
        (void)io->remove(fileName);
    if (ok)
        progress.finish();
    return ok;
}

bool MBox::hasPendingMessages() const
{
    Q_D(const MBox);
    return !d->pendingData.isEmpty();
}

bool MBox::save(const QString &fileName)
{
    Q_D(MBox);
    const ErrorState::Call call(d->error);
    const MBoxPrivate::Busy busy(d);
    if (!fileName.isEmpty() && !d->isOwnFile(fileName))
        return d->saveCopy(fileName);

    if (d->readOnly) {
        d->error.set(ReadOnlyError, d->readOnlyText("Cannot save to"));
        return false;
    }
    if (d->pendingData.isEmpty())
        return true;
    LockScope scope(d, LockScope::Policy::Release);
    if (!scope.enter())
        return false;
    d->fileWindow.invalidate();
    qint64 shift = 0;
    bool written = false;
    // lock() may have opened the file for reading only.
    if (!d->lockStillOurs()) {
        // Nothing written: the pending messages wait for a lock that holds.
    } else if (!d->isWritable()) {
        qCDebug(mailboxLog) << "Cannot write to mbox file" << d->mboxFile.fileName()
                            << "opened read-only";
        d->error.set(ReadOnlyError, d->readOnlyText("Cannot save to"), true);
    } else {
        // Only an index that still matched the file may take the file's new
        // identity as its own; otherwise a purge must still see the change.
        FileIdentity now;
        const bool indexCurrent =
            d->mboxFile.identify(&now) && now.isUnchangedSince(d->indexedFile);
        quint64 end = 0;
        if ((written = d->writePending(d->mboxFile.handle(), d->mboxFile.fileName(), shift, end))) {
            d->shiftPendingEntries(shift);
            d->pendingData.clear();
            d->initialFileSize = end;
            if (indexCurrent)
                d->rememberIndexedFile();
        }
    }
    const bool released = scope.end(written);
    return written && released;
}

} // namespace Morvane
