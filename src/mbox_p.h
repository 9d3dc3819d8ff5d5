#pragma once

#include <morvane/mbox.h>

#include "bytesource.h"
#include "mboxentry_p.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class QIODevice;

namespace Morvane {

class MBoxPrivate : public QObject
{
    Q_OBJECT

public:
    explicit MBoxPrivate(MBox *owner);
    ~MBoxPrivate() override;

    // Opens the file read-write (read-only when readOnly is set), falling
    // back to read-only and setting readOnly. True when the file is open.
    [[nodiscard]] bool openFile();
    void closeFile();
    // (Re)starts the unlock timer when the timeout is positive.
    bool armUnlockTimer();
    void resetForLoad(const QString &fileName);

    // Program-based locking; the caller has checked that no lock is held.
    void takeProgramLock();
    [[nodiscard]] bool releaseLock();
    QString lockFilePath() const;
    // The lock file the held lock consists of.
    QString heldLockPath() const;
    // True, after a debug message naming the lock file, while the lock is
    // held with the file closed because its release failed: nothing may
    // touch the file then, and only unlock() can leave that state.
    [[nodiscard]] bool lockLost() const;

    // Builds the index from the open file; true when a separator line was seen.
    bool indexFile();
    bool isWritable() const { return mboxFile.openMode() & QIODevice::WriteOnly; }

    // Reads from `source` the message whose separator line begins at
    // `offset`: the bytes between that line and the next separator line (or
    // the end of the data). False when no separator line begins there.
    // `sizeHint` is how many bytes the caller expects, or 0. With `stored`
    // (for the file, not the pending data), offset 0 also reads the entry
    // that loading gives separator size 0 there: the bytes in front of the
    // first separator line, or, for an entry of separator size 0
    // (`unseparated`), a separator line that is all the data. That entry
    // comes back whole, with `*stored` set: it was not written by us.
    static bool readMessageAt(ByteSource &source, quint64 offset, quint64 sizeHint,
                              QByteArray &message, bool *stored = nullptr,
                              bool unseparated = false);
    // The separator line and header lines at `offset` of `source`.
    static QByteArray readHeadersAt(ByteSource &source, quint64 offset);

    // Writes the pending data behind the current end of `file`, with the LF
    // in front that keeps an empty line between messages. Returns false on a
    // partial write, after cutting the file back; `shift` receives how far
    // the pending entries move from where appendMessage() counted them.
    [[nodiscard]] bool writePending(QFile &file, qint64 &shift);
    [[nodiscard]] bool saveCopy(const QString &fileName);
    // Whether the mailbox file is a regular file and `fileName` names
    // nothing but perhaps a regular file (which the copy then refuses).
    bool isCopyPossible(const QString &fileName) const;
    bool isOwnFile(const QString &fileName) const;
    // Moves every entry at or behind initialFileSize by `shift` bytes.
    void shiftPendingEntries(qint64 shift);

    static MBoxEntry makeEntry(quint64 offset, quint64 messageSize, quint64 separatorSize);

public Q_SLOTS:
    void releaseOnTimeout();

public:
    QByteArray pendingData;
    QList<MBoxEntry> entryList;
    quint64 initialFileSize = 0;
    QString lockFileName;
    MBox *owner;
    QFile mboxFile;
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
