#pragma once

#include <morvane/mbox.h>

#include "bytesource.h"
#include "fileio.h"
#include "mailfile.h"
#include "mboxentry_p.h"
#include "purgeplan.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

namespace Morvane {

class MBoxPrivate : public QObject
{
    Q_OBJECT

public:
    explicit MBoxPrivate(MBox *owner);
    ~MBoxPrivate() override;

    // Opens the file read-write (read-only when readOnly is set), falling
    // back to read-only and setting readOnly when it may not be written.
    // Creates a missing file unless readOnly is set. True when the file is
    // open.
    [[nodiscard]] bool openFile();
    void closeFile();
    // (Re)starts the unlock timer when the timeout is positive.
    bool armUnlockTimer();
    void resetForLoad(const QString &fileName);

    // Program-based locking; the caller has checked that no lock is held.
    void takeProgramLock();
    [[nodiscard]] bool releaseLock();
    QString lockFilePath() const;

    // Builds the index from the open file; true when a separator line was seen.
    bool indexFile();
    bool isWritable() const { return mboxFile.isWritable(); }
    // Remembers what the index was built from, so that a later write can
    // tell whether the file is still the one the index describes.
    void rememberIndexedFile();
    // True when the open file is still the one the index describes: same
    // identity, not shorter, and, when it was modified since, every entry's
    // separator line still at its offset and the bytes in front of the old
    // end unchanged. Growth behind the indexed end is allowed.
    [[nodiscard]] bool indexStillMatches();
    // Whether a separator line begins at `offset` of the open file of
    // `size` bytes.
    [[nodiscard]] bool separatorLineAt(quint64 offset, quint64 size);
    [[nodiscard]] bool appendedAt(quint64 offset, quint64 size);
    // Finishes, under the lock and before indexing, a purge of the open
    // file that was interrupted (see mbox_recover.cpp).
    MBox::PurgeRecovery recoverPurge();
    // How the moves of a journaled purge are cut into epochs.
    EpochLimits epochLimits() const;
    enum class MoveResult { Done, NotStarted, Interrupted };
    // Carries out the moves of `plan` through a journal and cuts the file.
    // NotStarted: the file is unchanged; Interrupted: the journal stays.
    MoveResult moveJournaled(const PurgePlan &plan, quint64 sizeBefore);
    // Makes what was written to the open file durable, unless syncs are
    // switched off.
    [[nodiscard]] bool syncFile(int fd, const QString &fileName);

    // Reads from `source` the message whose separator line begins at
    // `offset`: the bytes between that line and the next separator line (or
    // the end of the data). False when no separator line begins there.
    // `sizeHint` is how many bytes the caller expects, or 0.
    static bool readMessageAt(ByteSource &source, quint64 offset, quint64 sizeHint,
                              QByteArray &message);
    // The separator line and header lines at `offset` of `source`.
    static QByteArray readHeadersAt(ByteSource &source, quint64 offset);

    // Writes the pending data behind the current end of the open file `fd`,
    // with in front what keeps exactly one empty line between the file's
    // last message and the first new one, in one write in append mode, and
    // syncs it. Returns false on a failed or partial write, after cutting
    // the file back; `shift` receives how far the pending entries move from
    // where appendMessage() counted them, `end` where the written data ends.
    [[nodiscard]] bool writePending(int fd, const QString &fileName, qint64 &shift, quint64 &end);
    [[nodiscard]] bool saveCopy(const QString &fileName);
    // The last two bytes of the file (fewer for a shorter one, none when it
    // cannot be read).
    QByteArray readFileTail();
    // How many separating line feeds lead pendingData.
    qsizetype pendingLead() const;
    bool isOwnFile(const QString &fileName) const;
    // Moves every entry at or behind initialFileSize by `shift` bytes.
    void shiftPendingEntries(qint64 shift);

    static MBoxEntry makeEntry(quint64 offset, quint64 messageSize, quint64 separatorSize);

public Q_SLOTS:
    void releaseOnTimeout();

public:
    // The separating line feeds in front of the first pending message,
    // then the pending messages as they will be written.
    QByteArray pendingData;
    QList<MBoxEntry> entryList;
    quint64 initialFileSize = 0;
    QString lockFileName;
    MBox *owner;
    FileIo *io = FileIo::system();
    MailFile mboxFile{io};
    // What the index was built from (see rememberIndexedFile()).
    FileIdentity indexedFile;
    QByteArray indexedTail;
    bool syncEnabled = true;
    MBox::PurgeRecovery purgeRecovery = MBox::NoInterruptedPurge;
    QString purgeJournalPath;
    // Tests and benchmarks only: the unjournaled purge, other epoch limits.
    bool purgeJournaled = true;
    std::optional<EpochLimits> purgeLimits;
    QTimer unlockTimer;
    MBox::LockType lockType = MBox::NoLock;
    bool fileLocked = false;
    bool readOnly = false;
    // The lock file the held LockfileTool lock was taken with: unlock()
    // removes this one even if setLockFile() named another meanwhile.
    QString heldLockFile;
    // Reads of the file go through this window; see FileWindow.
    FileWindow fileWindow{mboxFile};
};

} // namespace Morvane
