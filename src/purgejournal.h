// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "fileio.h"
#include "purgeplan.h"

#include <QList>
#include <QString>

#include <optional>

namespace Morvane {

// The journal of a purge: what a restart needs to finish a compaction that
// was interrupted. A small file, checksummed throughout, laid out as
//
//   0      header: magic, mailbox identity and sizes, epoch limits, plan
//          checksum, carried bytes, header checksum
//   8192   commit slot A, 16384 commit slot B: the last two recorded epochs
//   24576  stage descriptor: which epoch the stage area holds
//   28672  plan: one {from, size} per move (16 bytes each)
//   then   stage area, from the next 4 KiB boundary, reserved at creation
//
// in little-endian byte order. Epoch n is recorded in slot n % 2, so a torn
// write of one slot leaves the record before it intact. A random salt in
// every record keeps records of an earlier journal at the same place from
// passing for this one's.
struct JournalHeader
{
    quint64 salt = 0;
    quint64 device = 0;
    quint64 inode = 0;
    quint64 originalSize = 0;
    quint64 newSize = 0;
    EpochLimits limits;
    QList<PurgeMove> moves;
    quint64 stageCapacity = 0;
    // The bytes in front of the first destination byte in its sector,
    // which a power cut may garble with the first epoch's writes.
    QByteArray headCarry;
};

// A recorded epoch: the destination bytes below `done` are final. `begin`
// is where the epoch started and `check` a checksum of a sample of what it
// wrote, so that recovery notices another program's writes over it.
struct JournalCommit
{
    quint64 epoch = 0;
    quint64 begin = 0;
    quint64 done = 0;
    quint32 check = 0;
    // The final bytes in front of `done` in its sector, which the next
    // epoch puts back first, as a power cut may garble them with its
    // writes.
    QByteArray carry;
};

// The epoch whose own sources the stage area holds.
struct JournalStage
{
    quint64 epoch = 0;
    PurgeEpoch range;
};

class PurgeJournal
{
public:
    enum class OpenResult {
        Valid,
        // The header or the plan fails its checksum: the journal was never
        // complete, so the purge never touched the mailbox.
        Incomplete,
        // Another process holds it: its purge is running.
        Busy,
        // It cannot be opened or read.
        Unreadable,
    };

    PurgeJournal(FileIo *io, bool sync);
    ~PurgeJournal();
    Q_DISABLE_COPY_MOVE(PurgeJournal)

    // Where the journal of `mailbox` lives: beside it, hidden...
    static QString pathBeside(const QString &mailbox);
    // ...or, when that directory may not be written, in the user's state
    // directory ($XDG_STATE_HOME), named after the mailbox's identity.
    static QString pathInStateDirectory(const FileIdentity &mailbox);
    // Whether a failed creation means the directory may not be written.
    static bool isPermissionError(int error);

    // Creates the journal at `path` (creating the state directory when
    // asked), writes all of it, reserves the stage area, makes it durable
    // (file, then name) and locks it. False, with errno set and nothing
    // left behind, when any step fails.
    [[nodiscard]] bool create(const QString &path, const JournalHeader &header,
                              bool createDirectory);
    // Opens and checks an existing journal, and locks it.
    OpenResult open(const QString &path, bool writable);
    const JournalHeader &header() const { return m_header; }
    QString path() const { return m_path; }

    // The last recorded epoch, or nothing when none was.
    std::optional<JournalCommit> lastCommit();
    [[nodiscard]] bool commit(const JournalCommit &commit);
    std::optional<JournalStage> stagedEpoch();
    [[nodiscard]] bool writeStage(const char *data, qint64 size, quint64 at);
    [[nodiscard]] bool readStage(char *data, qint64 size, quint64 at);
    // Records which epoch the stage area holds, after its bytes.
    [[nodiscard]] bool describeStage(const JournalStage &stage);
    // Makes what was written to the journal durable (unless syncs are off).
    [[nodiscard]] bool sync();
    // Closes and removes the journal, and makes the removal durable.
    [[nodiscard]] bool remove();
    void close();

private:
    FileIo *m_io;
    bool m_sync;
    int m_fd = -1;
    QString m_path;
    JournalHeader m_header;
    quint64 m_stageOffset = 0;
};

} // namespace Morvane
