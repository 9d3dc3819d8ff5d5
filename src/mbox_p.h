#pragma once

#include <morvane/mbox.h>

#include "bytesource.h"
#include "fileio.h"
#include "heldlockfile.h"
#include "locktable.h"
#include "mailfile.h"
#include "mboxentry_p.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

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
    void takeProgramLock(const LockKind &kind);
    // The lock file; releases nothing that is not ours.
    [[nodiscard]] bool releaseLock();
    // The lock file of the current lock type and settings; empty for a
    // type without one.
    QString lockFilePath() const;
    int programTimeout(const LockKind &kind) const;
    // The record lock on the open file, with a few tries; false with a
    // message and lockError set when another process keeps it.
    [[nodiscard]] bool takeKernelLock();
    void releaseKernelLock();
    // Whether the lock file of the held lock is still the one lock() made.
    // Every write of the file asks right after lock(): a lock file that
    // another program removed or replaced means that program may be
    // writing now, so nothing may be written (a debug message says what was
    // found instead).
    [[nodiscard]] bool lockStillOurs();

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
    QTimer unlockTimer;
    MBox::LockType lockType = MBox::NoLock;
    bool fileLocked = false;
    bool readOnly = false;
    // The lock file the held lock was taken with: unlock() releases this
    // one even if setLockFile() named another meanwhile.
    HeldLockFile heldLock{io};
    bool kernelLocked = false;
    LockTimings lockTimings;
    // Why the last lock() or setLockType() failed; empty after a success.
    QString lockError;
    // Reads of the file go through this window; see FileWindow.
    FileWindow fileWindow{mboxFile};
};

} // namespace Morvane
