// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "fileio.h"
#include "purgejournal.h"
#include "purgeplan.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace Morvane {

class ProgressMeter;

// Carries out the moves of a journaled purge, epoch by epoch, and finishes
// it: cuts the mailbox and removes the journal. The same code runs a new
// purge and resumes an interrupted one, so that a crash during recovery is
// just another crash.
class PurgeMover
{
public:
    // `moves` and `limits` as the journal has them; `name` for messages.
    PurgeMover(FileIo *io, int mailbox, const QString &name, PurgeJournal &journal,
               const QList<PurgeMove> &moves, const EpochLimits &limits, bool sync);

    // Runs every epoch behind `last` (from the first when nothing was
    // recorded yet), redoing the epoch that `staged` describes from the
    // journal's copy when it is the next one, then cuts the mailbox to the
    // end of the moves and removes the journal. False, with a debug
    // message, at the first failure: the journal stays for a restart.
    [[nodiscard]] bool run(std::optional<JournalCommit> last, std::optional<JournalStage> staged);
    // Reports the bytes moved to `progress` while run() works.
    void setProgress(ProgressMeter *progress) { m_progress = progress; }
    // Asked before each epoch writes: false stops the run.
    void setLockCheck(std::function<bool()> check) { m_lockCheck = std::move(check); }

    // Whether run() stopped because the journal is damaged (a stage that
    // fails its checksum), not because an operation failed.
    bool foundDamage() const { return m_damaged; }

    // The checksum a commit records for the destination bytes [begin, end):
    // of their first and last 4 KiB.
    [[nodiscard]] static bool destinationCheck(FileIo *io, int fd, quint64 begin, quint64 end,
                                               quint32 *check);

private:
    bool stage(const PurgeEpoch &epoch, quint64 number);
    bool stageIntact(const JournalStage &staged);
    // Writes the epoch's destination; `check` gets its destinationCheck().
    bool copy(const PurgeEpoch &epoch, bool fromStage, quint32 *check);
    // Whether the survivors from `move` on, of which `rest` bytes remain in
    // an epoch ending at `epochEnd`, are read in one window.
    bool windowWorthIt(qsizetype move, quint64 rest, quint64 epochEnd) const;
    // Where the window read at `source` in `move` ends.
    quint64 windowEnd(qsizetype move, quint64 source, quint64 rest, quint64 epochEnd) const;
    bool syncMailbox();

    FileIo *m_io;
    int m_fd;
    QString m_name;
    PurgeJournal &m_journal;
    const QList<PurgeMove> &m_moves;
    EpochLimits m_limits;
    bool m_sync;
    QByteArray m_buffer;
    QByteArray m_window;
    // The bytes stage() just copied to the journal, when few, for copy().
    QByteArray m_kept;
    ProgressMeter *m_progress = nullptr;
    std::function<bool()> m_lockCheck;
    quint64 m_moved = 0;
    bool m_damaged = false;
};

} // namespace Morvane
