// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "fileio.h"
#include "journaltrust.h"
#include "purgeplan.h"

#include <QList>
#include <QString>

#include <initializer_list>
#include <optional>

namespace Morvane {

// The journal of a purge: what a restart needs to finish a compaction that
// was interrupted. Every record that decides what recovery writes is kept
// twice, each copy with its own checksum, on sectors of its own, so that one
// damaged copy is restored from the other (file systems keep their
// superblock so):
//
//   0, 8192       header: magic, mailbox inode, sizes and content checks,
//                 epoch limits, where the plan copies lie and their checksum,
//                 carried bytes
//   16384, 20480  armed mark: written, durable, before the mailbox changes
//   24576, 32768  commit of even epochs, 40960, 49152 of odd ones
//   57344, 61440  stage descriptor: which epoch the stage area holds, and
//                 the checksum of its bytes
//   65536         plan: one {from, size} per move (16 bytes each), twice
//   then          stage area, from the next 4 KiB boundary
//
// in little-endian byte order. The journal is written whole into an unnamed
// file, made durable and only then linked into place, so a journal found by
// its name was complete when it got there: anything shorter or unreadable
// there is damage, never "not finished". A random salt in every record keeps
// records of an earlier journal from passing for this one's. The mailbox is
// named by inode and content, never by device number, which changes when a
// disk comes back elsewhere.
//
// Journals of the first format (one copy of each record, bound to the
// device number, written in place) are still read and finished.
struct JournalHeader
{
    quint64 salt = 0;
    // The first format's binding; 0 in this one.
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
    // Checksums of the mailbox as the purge found it: the first bytes of the
    // first destination (what the first epoch overwrites first) and of the
    // first move's source (what it reads first). See contentCheck().
    quint32 firstCheck = 0;
    quint32 sourceCheck = 0;
    // 1 for the first format, 2 for this one.
    quint32 version = 2;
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

// The epoch whose own sources the stage area holds, and the checksum of
// those bytes (`hasCrc` false for a journal of the first format).
struct JournalStage
{
    quint64 epoch = 0;
    PurgeEpoch range;
    quint32 crc = 0;
    bool hasCrc = true;
};

// How many bytes of the mailbox contentCheck() covers.
constexpr quint64 contentCheckSize = 4096;

class PurgeJournal
{
public:
    enum class OpenResult {
        // Nothing is at the path.
        Absent,
        // Sound, and armed: the purge may have written the mailbox.
        Valid,
        // Sound, but never armed: the purge did not write the mailbox yet
        // (recovery still checks that before it removes the journal).
        NotArmed,
        // Both copies of the header or of the plan fail their checks, or the
        // file is shorter than its header says: the purge may have written
        // the mailbox, and nothing here tells how far. damage() says what.
        Damaged,
        // Another process holds it: its purge is running.
        Busy,
        // It cannot be opened or read, or its owner could write the
        // mailbox but it fails the other trust checks (journaltrust.h):
        // trust() says which.
        Unreadable,
        Suspect,
        // Its owner could not write the mailbox: not ours, to be ignored.
        Foreign,
    };

    PurgeJournal(FileIo *io, bool sync);
    ~PurgeJournal();
    Q_DISABLE_COPY_MOVE(PurgeJournal)

    // Where the journal of `mailbox` lives: beside it, hidden...
    static QString pathBeside(const QString &mailbox);
    // ...or, when that directory may not be written or something not ours
    // sits at that path, in the user's state directory, named after the
    // mailbox's inode and a random part. Empty, with `why`, when there is
    // no state directory to trust (see JournalTrust::checkDirectory()).
    static QString stateDirectory(QString *why);
    static QString newPathInStateDirectory(const QString &directory, quint64 inode);
    // The journals in the state directory that may be `mailbox`'s: named
    // after its inode (or, from before, its device and inode). Empty when
    // the directory is missing or fails the checks (`why` then says why).
    static QStringList pathsInStateDirectory(const FileIdentity &mailbox, QString *why);
    // Whether a failed creation means the directory may not be written.
    static bool isPermissionError(int error);

    // Writes the whole journal, the stage area reserved, into an unnamed
    // file in the directory of `path`, locks it, makes it durable, links it
    // in at `path` (failing with EEXIST when something is there), makes the
    // name durable and arms it. False, with errno set and nothing left
    // behind, when any step fails.
    [[nodiscard]] bool create(const QString &path, const JournalHeader &header);
    // The bytes the journal of `header` takes on disk.
    static quint64 sizeFor(const JournalHeader &header);
    // The checksum of up to contentCheckSize bytes of `fd` at `offset`,
    // fewer where `end` comes first; false when they cannot be read.
    [[nodiscard]] static bool contentCheck(FileIo *io, int fd, quint64 offset, quint64 end,
                                           quint32 *check);
    // Opens an existing journal, after the trust checks for a journal of
    // the mailbox `writers` describes, checks it and locks it. `trust`
    // receives the verdict of the trust checks.
    OpenResult open(const QString &path, bool writable, const MailboxWriters &writers,
                    JournalTrust::Result *trust = nullptr);
    const JournalHeader &header() const { return m_header; }
    QString path() const { return m_path; }
    // What is wrong with a Damaged journal, for messages.
    QString damage() const { return m_damage; }
    bool isFirstFormat() const { return m_header.version == 1; }

    // The last recorded epoch, or nothing when none was.
    std::optional<JournalCommit> lastCommit();
    [[nodiscard]] bool commit(const JournalCommit &commit);
    std::optional<JournalStage> stagedEpoch();
    [[nodiscard]] bool writeStage(const char *data, qint64 size, quint64 at);
    [[nodiscard]] bool readStage(char *data, qint64 size, quint64 at);
    // Records which epoch the stage area holds, and its checksum, after its
    // bytes.
    [[nodiscard]] bool describeStage(const JournalStage &stage);
    // Whether any commit or stage descriptor of this journal is there.
    bool hasProgress();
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
    QString m_damage;

    OpenResult openFirstFormat(quint64 size);
    // Writes `payload` as a sealed record at each of `offsets`.
    bool writeRecord(const QByteArray &payload, std::initializer_list<quint64> offsets);
};

} // namespace Morvane
