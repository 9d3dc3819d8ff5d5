// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "mbox_p.h"
#include "mboxlog.h"
#include "progress.h"
#include "separatorline.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include <cerrno>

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
    QByteArray data = pendingData;
    if (lead != QByteArrayView(pendingData).first(counted))
        data = lead.toByteArray().append(QByteArrayView(pendingData).sliced(counted));

    quint64 landed = before.size;
    const qint64 written = io->append(fd, data.constData(), data.size(), &landed);
    if (written != data.size() || !syncFile(fd, fileName)) {
        if (written != data.size()) {
            reportFileError("Cannot write to mbox file", fileName);
            error.setFromErrno(QStringLiteral("Cannot write to mbox file"), fileName, true);
        }
        // Cut back only what is ours: a file that grew behind our bytes
        // (another writer without a lock) keeps its length.
        FileIdentity after;
        if (written > 0 && io->identify(fd, &after) && after.size == landed + quint64(written) &&
            !io->truncate(fd, landed))
            reportFileError("Cannot cut back mbox file", fileName);
        else if (written > 0)
            (void)syncFile(fd, fileName);
        return false;
    }
    shift = qint64(landed) + lead.size() - counted - qint64(initialFileSize);
    end = landed + quint64(data.size());
    return true;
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
    ProgressMeter progress(progressHandler, sourceIdentity.size + quint64(pendingData.size()));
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
        const QByteArrayView messages = QByteArrayView(pendingData).sliced(pendingLead());
        if (!writeAllAt(io, out, lead.data(), lead.size(), pos) ||
            !writeAllAt(io, out, messages.data(), messages.size(), pos + quint64(lead.size())))
            failed("Cannot write copy", fileName);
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
    if (!temporaryName.isEmpty())
        (void)io->remove(temporaryName);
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
    if (!lock())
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
    const bool released = unlock();
    return written && released;
}

} // namespace Morvane
