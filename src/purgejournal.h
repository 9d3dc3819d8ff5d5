#pragma once

#include "fileio.h"
#include "journaltrust.h"
#include "purgeplan.h"

#include <morvane/mbox_export.h>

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

class MORVANE_MBOX_EXPORT PurgeJournal
{
public:
    enum class OpenResult {
        // Nothing is at the path.
        Absent,
        Valid,
        // The header or the plan fails its checksum: the journal was never
        // complete, so the purge never touched the mailbox.
        Incomplete,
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

    // Creates the journal at `path` (creating the state directory when
    // asked), writes all of it, reserves the stage area, makes it durable
    // (file, then name) and locks it. False, with errno set and nothing
    // left behind, when any step fails.
    [[nodiscard]] bool create(const QString &path, const JournalHeader &header,
                              bool createDirectory);
    // Opens an existing journal, after the trust checks for a journal of
    // the mailbox `writers` describes, checks it and locks it. `trust`
    // receives the verdict of the trust checks.
    OpenResult open(const QString &path, bool writable, const MailboxWriters &writers,
                    JournalTrust::Result *trust = nullptr);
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

namespace Morvane {

class MBox;

// For tests and benchmarks only: `journaled` false purges without a journal,
// as before journals existed (not safe against a kill); `maxEpoch` 0 keeps
// the default epoch limits.
MORVANE_MBOX_EXPORT void setPurgeTuning(MBox &mbox, bool journaled, quint64 maxEpoch,
                                        quint64 minUnstaged, quint64 sector = 512);

} // namespace Morvane
