// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "crc32c.h"
#include "mbox_p.h"
#include "mboxlog.h"
#include "progress.h"
#include "purgejournal.h"
#include "purgemover.h"

#include "journaltrust.h"

// Recovery of an interrupted purge. A purge writes its journal, complete and
// durable, before the first byte of the file changes, records each epoch
// once its bytes are durable, and cuts the file only when every epoch is
// recorded. So whatever interrupted it, the file and the journal tell
// exactly where to go on, and going on is the purge itself, resumed
// (PurgeMover): a crash during recovery is just another crash.
//
// The rules, in order:
//
// - a journal another process holds locked belongs to a purge that is
//   running: leave it, and do not index a file that is being moved;
// - a journal whose header or plan fails its checksum was never complete,
//   so the file was never touched: remove it;
// - a journal for another file (device and inode), or whose sizes do not
//   fit the file, or whose last recorded epoch no longer reads back as it
//   was written, describes a file that someone else has changed since:
//   leave both alone, write nothing, and say so;
// - bytes behind the original end that begin with a separator line were
//   delivered by another program after the interruption: they move down
//   behind the survivors, as a purge keeps such mail anyway;
// - a purge killed after it cut the file but before it removed its journal
//   may find mail delivered behind the new end since: it stays where it is,
//   and only the journal goes;
// - a mailbox that may not be written is not indexed while the journal is
//   pending: a half-moved file would show messages twice or torn.

namespace Morvane {

namespace {

QString finishHint(const QString &fileName)
{
    return QStringLiteral("run 'mboxtool repair %1' to finish it").arg(fileName);
}

} // namespace

// Whether what follows `offset` is mail another program appended: a
// separator line, after the one or two line feeds that keep an empty line
// in front of it.
bool MBoxPrivate::appendedAt(quint64 offset, quint64 size)
{
    char lead[2] = {};
    const qint64 n = qint64(qMin<quint64>(2, size - offset));
    if (!readAllAt(io, mboxFile.handle(), lead, n, offset))
        return false;
    qint64 skip = 0;
    while (skip < n && lead[skip] == '\n')
        ++skip;
    return separatorLineAt(offset + quint64(skip), size);
}

// Before the cut, the bytes behind the new end are still the original ones,
// and where the sources of moves lie there they equal what their
// destinations received. Mail delivered behind a file already cut holds
// other bytes. With no source there nothing tells the two apart, and the
// file counts as not yet cut.
bool MBoxPrivate::uncutBehind(const QList<PurgeMove> &moves, quint64 newSize, quint64 originalSize,
                              quint64 size)
{
    if (size < originalSize)
        return false;
    for (const PurgeMove &move : moves) {
        const quint64 from = qMax(move.from, newSize);
        const quint64 end = qMin(move.from + move.size, originalSize);
        if (from >= end)
            continue;
        const qint64 n = qint64(qMin<quint64>(end - from, 4096));
        QByteArray there(n, Qt::Uninitialized);
        QByteArray moved(n, Qt::Uninitialized);
        if (!readAllAt(io, mboxFile.handle(), there.data(), n, from) ||
            !readAllAt(io, mboxFile.handle(), moved.data(), n, move.to + (from - move.from)))
            return true;
        return there == moved;
    }
    return true;
}

// Says once per process what was found at a journal path that is not ours
// or cannot be believed.
static void reportUntrusted(const QString &path, const QString &name,
                            const JournalTrust::Result &trust, const char *consequence)
{
    if (JournalTrust::firstReport(path + QLatin1Char('\n') + trust.reason))
        qCWarning(mailboxLog).noquote()
            << QStringLiteral("Purge journal %1 of mbox file %2 is %3: %4")
                   .arg(path, name, trust.reason, QLatin1String(consequence));
}

// Before its first commit, the purge has overwritten of its first source at
// most what its first epoch staged: what the journal found there is in the
// mailbox, or in the stage.
// The refusal of a journal that may record an unfinished purge but cannot be
// believed.
static QString refusedText(const QString &path, const QString &name,
                           const JournalTrust::Result &trust)
{
    return QStringLiteral("The purge journal %1 of %2 is %3: delete is refused until its owner "
                          "%4 has checked the mailbox and removed it.")
        .arg(path, name, trust.reason, JournalTrust::userName(trust.owner));
}

// The journal of another user that we may not read: only its owner can
// finish the purge.
static QString ownerMustRepairText(const QString &path, const QString &name,
                                   const JournalTrust::Result &trust)
{
    return QStringLiteral("Recovery pending: the purge journal %1 of %2 %3; run 'mboxtool repair "
                          "%2' as %4.")
        .arg(path, name, trust.reason, JournalTrust::userName(trust.owner));
}

bool MBoxPrivate::sourceFits(PurgeJournal &journal, const PurgeMove &lead)
{
    const qint64 n = qint64(qMin(lead.size, contentCheckSize));
    QByteArray sample(n, Qt::Uninitialized);
    if (!readAllAt(io, mboxFile.handle(), sample.data(), n, lead.from))
        return false;
    const std::optional<JournalStage> stage = journal.stagedEpoch();
    if (stage && stage->epoch == 1 && stage->range.stageFrom <= lead.from &&
        lead.from < stage->range.stageFrom + stage->range.stageSize) {
        const quint64 at = lead.from - stage->range.stageFrom;
        const qint64 staged = qint64(qMin<quint64>(quint64(n), stage->range.stageSize - at));
        if (!journal.readStage(sample.data(), staged, at))
            return false;
    }
    return crc32c(sample.constData(), sample.size()) == journal.header().sourceCheck;
}

MBox::PurgeRecovery MBoxPrivate::recoverPurge()
{
    purgeJournalPath.clear();
    journalOfAnotherFile = false;
    const QString name = mboxFile.fileName();
    FileIdentity mailbox;
    MailboxWriters writers;
    if (!mboxFile.identify(&mailbox) || !MailboxWriters::fromFile(mboxFile.handle(), &writers))
        return MBox::NoInterruptedPurge;
    QString why;
    const QStringList paths = QStringList{PurgeJournal::pathBeside(name)} +
                              PurgeJournal::pathsInStateDirectory(mailbox, &why);
    if (!why.isEmpty() && JournalTrust::firstReport(why))
        qCWarning(mailboxLog).noquote()
            << QStringLiteral("Purge journals in the state directory are not looked at: %1")
                   .arg(why);
    MBox::PurgeRecovery result = MBox::NoInterruptedPurge;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const MBox::PurgeRecovery found = recoverFrom(paths.at(i), i > 0, mailbox, writers);
        if (found == MBox::NoInterruptedPurge)
            continue;
        if (found == MBox::UntrustedPurgeJournalIgnored) {
            if (purgeJournalPath.isEmpty())
                purgeJournalPath = paths.at(i);
            result = found;
            continue;
        }
        purgeJournalPath = paths.at(i);
        return found;
    }
    return result;
}

// A journal in the state directory is named after the inode alone: one of
// another file with that inode (on another file system) is not this one's.
MBox::PurgeRecovery MBoxPrivate::recoverFrom(const QString &path, bool inStateDirectory,
                                             const FileIdentity &mailbox,
                                             const MailboxWriters &writers)
{
    const QString name = mboxFile.fileName();
    const bool writable = !readOnly && isWritable();
    PurgeJournal journal(io, syncEnabled);
    JournalTrust::Result trust;
    const PurgeJournal::OpenResult opened = journal.open(path, writable, writers, &trust);
    switch (opened) {
    case PurgeJournal::OpenResult::Absent:
        return MBox::NoInterruptedPurge;
    case PurgeJournal::OpenResult::Foreign:
        reportUntrusted(path, name, trust, "it is not ours and is ignored");
        return MBox::UntrustedPurgeJournalIgnored;
    case PurgeJournal::OpenResult::Suspect:
        reportUntrusted(path, name, trust,
                        "it may record an unfinished purge but cannot be believed; the mailbox "
                        "is not rewritten until it is dealt with");
        error.set(MBox::JournalRefusedError, refusedText(path, name, trust));
        return MBox::UntrustedPurgeJournalRefused;
    case PurgeJournal::OpenResult::Unreadable:
        if (trust.verdict == JournalTrust::Unreadable) {
            error.set(MBox::RecoveryPendingError, ownerMustRepairText(path, name, trust));
            return MBox::PurgePendingForAnotherUser;
        }
        reportFileError("Cannot read purge journal", path);
        qCDebug(mailboxLog) << "A purge of mbox file" << name << "was interrupted;"
                            << finishHint(name);
        return MBox::InterruptedPurgePending;
    case PurgeJournal::OpenResult::Busy:
        error.set(
            MBox::RecoveryPendingError,
            QStringLiteral("%1 is being purged by another process (journal %2).").arg(name, path));
        return MBox::PurgeInProgress;
    case PurgeJournal::OpenResult::Damaged:
    case PurgeJournal::OpenResult::NotArmed:
    case PurgeJournal::OpenResult::Valid:
        break;
    }
    const auto damaged = [&](const QString &why) {
        error.set(MBox::JournalRefusedError,
                  QStringLiteral("The purge journal %1 of %2 is damaged (%3), and the purge may "
                                 "have moved messages already: neither file is changed. Keep a "
                                 "copy of both, check the mailbox, then remove the journal.")
                      .arg(path, name, why));
        return MBox::DamagedPurgeJournal;
    };
    if (opened == PurgeJournal::OpenResult::Damaged) {
        // Named after the inode only, a damaged journal in the state
        // directory may be another file's; beside the mailbox it is this
        // one's.
        return damaged(journal.damage());
    }
    const JournalHeader &header = journal.header();
    if (inStateDirectory && header.inode != mailbox.inode)
        return MBox::NoInterruptedPurge;
    const auto foreign = [&](const char *why) {
        error.set(MBox::JournalRefusedError,
                  QStringLiteral("The purge journal %1 does not fit %2 (%3): both are left "
                                 "alone. Remove the journal once the file has been checked.")
                      .arg(path, name, QLatin1String(why)));
        qCDebug(mailboxLog) << "Purge journal" << path << "does not fit mbox file" << name << ":"
                            << why << "; left alone, the file is not written. Remove the journal"
                            << "once the file has been checked";
        return MBox::ForeignPurgeJournal;
    };
    // The device number is not compared: it changes when a disk comes back
    // under another name. The first format knew no better binding.
    if (header.inode != mailbox.inode ||
        (journal.isFirstFormat() && header.device != mailbox.device)) {
        // It cannot describe this file, which its purge therefore never
        // touched: reads and deliveries go on (whoever could plant it
        // would otherwise stop them), rewrites wait until it is dealt with.
        journalOfAnotherFile = true;
        return foreign("it belongs to another file");
    }
    const quint64 firstDestination = destinationBegin(header.moves);

    if (opened == PurgeJournal::OpenResult::NotArmed) {
        // Its purge stopped between linking it and arming it. It never
        // wrote the mailbox if nothing was recorded and the first bytes it
        // would have overwritten are still those it found.
        quint32 check = 0;
        if (journal.hasProgress() || mailbox.size < header.originalSize ||
            !PurgeJournal::contentCheck(io, mboxFile.handle(), firstDestination,
                                        header.originalSize, &check) ||
            check != header.firstCheck)
            return damaged(QStringLiteral("it was never armed, yet the mailbox is not as the purge "
                                          "found it"));
        if (!writable) {
            error.set(MBox::RecoveryPendingError,
                      QStringLiteral("A purge of %1 never began (journal %2); its journal is "
                                     "removed by the next load() that may write the mailbox.")
                          .arg(name, path));
            return MBox::InterruptedPurgePending;
        }
        if (!journal.remove()) {
            reportFileError("Cannot remove purge journal", path);
            return MBox::InterruptedPurgePending;
        }
        qCDebug(mailboxLog) << "Removed purge journal" << path
                            << "; the purge had not changed mbox file" << name;
        return MBox::IncompletePurgeJournalRemoved;
    }

    QList<PurgeMove> moves = header.moves;
    const std::optional<JournalCommit> last = journal.lastCommit();
    const quint64 begin = destinationBegin(moves);
    if (last && (last->done > header.newSize || last->done < begin || last->begin >= last->done))
        return foreign("its progress lies outside its moves");
    const bool allRecorded = last && last->done == header.newSize;
    const quint64 size = mailbox.size;
    bool onlyRemoval = false;
    if (size == header.newSize && allRecorded) {
        // Only the journal's removal was left to do.
    } else if (allRecorded && size > header.newSize && appendedAt(header.newSize, size) &&
               !uncutBehind(moves, header.newSize, header.originalSize, size)) {
        // Cut, and mail delivered behind the new end since.
        onlyRemoval = true;
    } else if (size > header.originalSize && appendedAt(header.originalSize, size)) {
        addMove(moves, header.originalSize, header.newSize, size - header.originalSize);
    } else if (size != header.originalSize) {
        return foreign("the file's size changed since");
    }
    if (last) {
        quint32 check = 0;
        if (!PurgeMover::destinationCheck(io, mboxFile.handle(), last->begin, last->done, &check)) {
            reportFileError("Cannot read mbox file", name);
            return MBox::InterruptedPurgePending;
        }
        if (check != last->check)
            return foreign("messages it had moved were rewritten since");
    } else if (!journal.isFirstFormat() && !sourceFits(journal, header.moves.constFirst())) {
        return foreign("the file's content is not what the purge found");
    }
    if (!writable) {
        qCDebug(mailboxLog) << "A purge of mbox file" << name << "was interrupted (journal" << path
                            << "); it cannot be finished while the mailbox is read-only:"
                            << finishHint(name);
        error.set(MBox::RecoveryPendingError,
                  QStringLiteral("A purge of %1 was interrupted (journal %2) and cannot be "
                                 "finished while the mailbox is read-only: %3.")
                      .arg(name, path, finishHint(name)));
        return MBox::InterruptedPurgePending;
    }
    if (onlyRemoval) {
        if (!lockStillOurs())
            return MBox::InterruptedPurgePending;
        if (!journal.remove()) {
            reportFileError("Cannot remove purge journal", path);
            return MBox::InterruptedPurgePending;
        }
        qCDebug(mailboxLog) << "Finished an interrupted purge of mbox file" << name
                            << "(only its journal was left; mail delivered since is kept)";
        return MBox::InterruptedPurgeFinished;
    }
    PurgeMover mover(io, mboxFile.handle(), name, journal, moves, header.limits, syncEnabled);
    mover.setLockCheck([this] { return lockStillOurs(); });
    quint64 toMove = 0;
    for (const PurgeMove &move : std::as_const(moves))
        toMove += move.size;
    ProgressMeter progress(progressHandler, toMove);
    mover.setProgress(&progress);
    if (!mover.run(last, journal.stagedEpoch())) {
        if (mover.foundDamage())
            return damaged(QStringLiteral("the stage of an epoch fails its checksum"));
        error.set(MBox::RecoveryPendingError,
                  QStringLiteral("The interrupted purge of %1 (journal %2) could not be "
                                 "finished; run 'mboxtool repair %1' again.")
                      .arg(name, path));
        qCDebug(mailboxLog) << "Cannot finish the interrupted purge of mbox file" << name
                            << "(journal" << path << ");" << finishHint(name);
        return MBox::InterruptedPurgePending;
    }
    progress.finish();
    qCDebug(mailboxLog) << "Finished an interrupted purge of mbox file" << name;
    return MBox::InterruptedPurgeFinished;
}

QString MBox::interruptedPurgeJournal(const QString &fileName)
{
    FileIo *io = FileIo::system();
    // The mailbox itself, through a symbolic link if it is one; pinned only
    // when it may not be read.
    int fd = io->open(fileName, FileIo::ReadOnly);
    if (fd < 0)
        fd = io->open(fileName, FileIo::Pin);
    FileIdentity mailbox;
    MailboxWriters writers;
    const bool known =
        fd >= 0 && io->identify(fd, &mailbox) && MailboxWriters::fromFile(fd, &writers);
    if (fd >= 0)
        (void)io->close(fd);
    if (!known)
        return QString();
    QString why;
    const QStringList paths = QStringList{PurgeJournal::pathBeside(fileName)} +
                              PurgeJournal::pathsInStateDirectory(mailbox, &why);
    for (const QString &path : paths) {
        const JournalTrust::Result trust = JournalTrust::examine(path, writers, false);
        if (trust.fd >= 0)
            (void)::close(trust.fd);
        if (trust.verdict != JournalTrust::Absent && trust.verdict != JournalTrust::Foreign)
            return path;
    }
    return QString();
}

bool MBoxPrivate::journalsAllowRewrite(bool *besideTaken)
{
    *besideTaken = false;
    const QString name = mboxFile.fileName();
    FileIdentity mailbox;
    MailboxWriters writers;
    if (!mboxFile.identify(&mailbox) || !MailboxWriters::fromFile(mboxFile.handle(), &writers)) {
        error.setFromErrno(QStringLiteral("Cannot examine"), name);
        return false;
    }
    QString why;
    const QString beside = PurgeJournal::pathBeside(name);
    const QStringList paths =
        QStringList{beside} + PurgeJournal::pathsInStateDirectory(mailbox, &why);
    for (const QString &path : paths) {
        PurgeJournal journal(io, false);
        JournalTrust::Result trust;
        switch (journal.open(path, false, writers, &trust)) {
        case PurgeJournal::OpenResult::Absent:
            continue;
        case PurgeJournal::OpenResult::Foreign:
            reportUntrusted(path, name, trust, "it is not ours and is ignored");
            if (path == beside)
                *besideTaken = true;
            continue;
        case PurgeJournal::OpenResult::Suspect:
            error.set(MBox::JournalRefusedError, refusedText(path, name, trust));
            return false;
        case PurgeJournal::OpenResult::Unreadable:
            if (trust.verdict == JournalTrust::Unreadable) {
                error.set(MBox::RecoveryPendingError, ownerMustRepairText(path, name, trust));
                return false;
            }
            error.setFromErrno(QStringLiteral("Cannot read purge journal"), path);
            return false;
        case PurgeJournal::OpenResult::Busy:
            error.set(
                MBox::RecoveryPendingError,
                QStringLiteral("Another process is purging %1 (journal %2).").arg(name, path));
            return false;
        case PurgeJournal::OpenResult::Valid:
        case PurgeJournal::OpenResult::NotArmed:
            if (path != beside && journal.header().inode != mailbox.inode)
                continue;
            if (journal.header().inode != mailbox.inode) {
                error.set(MBox::JournalRefusedError,
                          QStringLiteral("The purge journal %1 belongs to another file than %2: "
                                         "delete is refused until it is removed, once the file "
                                         "has been checked.")
                              .arg(path, name));
                return false;
            }
            break;
        case PurgeJournal::OpenResult::Damaged:
            error.set(MBox::JournalRefusedError,
                      QStringLiteral("The purge journal %1 of %2 is damaged (%3): delete is "
                                     "refused. Keep a copy of both, check the mailbox, then remove "
                                     "the journal.")
                          .arg(path, name, journal.damage()));
            return false;
        }
        error.set(MBox::RecoveryPendingError,
                  QStringLiteral("An interrupted purge of %1 waits (journal %2): run 'mboxtool "
                                 "repair %1' first.")
                      .arg(name, path));
        return false;
    }
    return true;
}

} // namespace Morvane
