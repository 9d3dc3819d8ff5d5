// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "fileio.h"
#include "heldlockfile.h"
#include "locktable.h"
#include "mailfile.h"
#include "mboxerror.h"

#include <QString>

#include <functional>

namespace Morvane {

// The lock of one mailbox: its state, and the one function by which each
// change of state is made. Behind it sit the lock table (which kind takes
// what), the lock file the lock holds (HeldLockFile: pinned, identity
// checked, kept fresh) and the kernel lock on the open file.
//
//   Unlocked --take()--> Held --release()--> Unlocked
//   Held --checkStillOurs() finds the lock file gone or replaced--> Lost
//   Lost --release()--> Unlocked          (false, once)
//   Held --release() of our own lock file fails--> ReleaseFailed
//   ReleaseFailed --release()--> Unlocked or ReleaseFailed
//   take(), waiting for the kernel lock, cannot give up its lock file
//     --> ReleaseFailed        (Refused: the lock was not had, its lock file is)
//   take(), waiting, finds its lock file taken over --> Unlocked, waits on
//
// The lock is taken lock file first, then the file is opened, then the
// kernel lock; it is given up the other way round, except that a file read
// but not written under the lock stays open, its kernel lock dropped with
// F_UNLCK: a run of single reads then costs no open and close each. The
// next take() compares what the name leads to with the open file (device
// and inode) once the kernel lock is had, and opens the new file when
// another program renamed one over ours; a file cut or rewritten in place
// is the same file, which the reads and refresh() see changed as they
// would through a new descriptor. The record lock belongs to the open file
// description, so no other descriptor of the file that the library opens
// and closes meanwhile (a copy's source, the tail look of appendMessage(),
// the survey of a busy lock) can drop it. When the kernel lock is
// not had at once, the lock file is given up again and both are tried anew
// after a pause, the pauses doubling, within the patience of the lock
// timings: a program that takes the kernel lock first and then waits for the
// lock file (mutt, Python's mailbox) can then finish, where holding on to
// the lock file would make the two of us wait for each other until one gives
// up.
class MailboxLock
{
public:
    enum class State {
        Unlocked,
        // Every part of the lock is ours and the file is open.
        Held,
        // Another program removed or replaced the lock file while we held
        // it, so it may be writing now. Said once, as LockLostError;
        // nothing is written; release() gives up what is left of it.
        Lost,
        // The lock file is still ours but releasing it failed (the release
        // program failed, the file could not be removed). The file is
        // closed, the lock file is kept fresh, and release() tries again.
        ReleaseFailed,
    };
    enum class TakeResult {
        Taken,
        // Someone else holds the lock or a locking program failed: error
        // and reason() say which; the mailbox should turn read-only.
        Refused,
        // The lock was had but the file could not be opened (the opener
        // has said why); the lock is given up again as far as it can be.
        OpenFailed,
        // The type is outside the lock table: nothing was done.
        NoSuchType,
    };

    MailboxLock(FileIo *const &io, MailFile &file, ErrorState &error);
    Q_DISABLE_COPY_MOVE(MailboxLock)

    State state() const { return m_state; }
    // Whether any state but Unlocked: the mailbox's "locked". A reference
    // that stays valid, for the callers that only read it.
    const bool &held() const { return m_held; }

    // How the holder of a lock uses the file. ReadsOnly: it will be
    // released with KeepFile::Unwritten, so what the file was as it was
    // locked need not be noted.
    enum class Use { MayWrite, ReadsOnly };
    // Unlocked -> Held. `openFile` opens the mailbox file (and may open it
    // for reading only, which makes the kernel lock a shared one).
    [[nodiscard]] TakeResult take(MBox::LockType type, const QString &lockFileName,
                                  const std::function<bool()> &openFile, Use use = Use::MayWrite);
    // Held -> Lost when the lock file is no longer the one taken; true while
    // the lock holds. Every write asks first.
    [[nodiscard]] bool checkStillOurs();
    // Any state -> Unlocked (or ReleaseFailed): drops the kernel lock
    // (F_UNLCK), then the lock file when it is still ours. The file stays
    // open for the next take() when the lock was Held, nothing wrote the
    // file under it and the lock file went: IfUnwritten looks at the file
    // to tell, Unwritten is the caller's word for it, No closes it. True
    // when
    // all was released (and the file, if closed, closed without error);
    // false once after the lock was lost, and while the release of our own
    // lock file fails.
    enum class KeepFile { IfUnwritten, Unwritten, No };
    [[nodiscard]] bool release(KeepFile keepFile = KeepFile::IfUnwritten);
    // True, with the error set, while the held lock must not be used: it
    // was lost, or its release failed and the file is closed.
    [[nodiscard]] bool refusesUse();
    // As refusesUse(), but a Held lock is taken as it stands, its lock file
    // not asked: for the reads, which ask it when they go to the file.
    [[nodiscard]] bool refusesReads() { return m_state != State::Held && refusesUse(); }
    // The kernel lock on the open file of a held lock, waited for within
    // the patience of the timings; true when it is held.
    [[nodiscard]] bool waitForKernelLock();
    void releaseKernelLock();
    // Lets go of everything without releasing the lock file (the mailbox
    // is going away after a failed release): a lock file that stays is
    // left to its staleness.
    void abandon();

    // The lock file that `type` uses with `lockFileName` (empty: the
    // mailbox's name with ".lock"), for the mailbox file `mailbox`; empty
    // for a type without one.
    QString lockFilePath(MBox::LockType type, const QString &lockFileName) const;
    // The lock file of the held lock.
    QString heldPath() const { return m_lockFile.path(); }
    bool kernelLocked() const { return m_kernelLocked; }
    // Why the last take() failed, for lockError(); empty after a success.
    QString reason() const { return m_reason; }
    void setReason(const QString &reason) { m_reason = reason; }
    int programTimeout(const LockKind &kind) const;

    LockTimings timings;

private:
    enum class Step { Taken, Busy, Unwritable, Failed };
    // Whether the open file is no longer the one its name leads to; for
    // Use::MayWrite notes what the file was as it was locked.
    [[nodiscard]] bool replacedMeanwhile(Use use);
    // Whether the file, open and unchanged since it was locked, may stay
    // open after the lock.
    bool mayKeepFile() const;
    enum class Release { Released, NotOurs, Failed };

    // Makes the lock file of `kind` at `path`; sets m_heldKind to what was
    // taken (another kind where the directory may not be written).
    Step takeLockFile(const LockKind &kind, const QString &path);
    Step makeLockFile(const QString &path);
    Step runLockProgram(const LockKind &kind, const QString &path);
    // The lock file is ours from here on: pinned and kept fresh. With
    // `made`, false (holding nothing) when the file at `path` is not that
    // one.
    bool holdLockFile(const LockKind &kind, const QString &path, const FileIdentity *made);
    // One try for the kernel lock on the open file.
    Step tryKernelLock();
    // NotOurs: the lock file is another program's now; `lockHeld`: the
    // lock is then lost, else (take() waiting) only busy.
    Release releaseLockFile(bool lockHeld = true);
    // Gives up the lock file while take() waits for the kernel lock. NotOurs:
    // another program has it now (nothing is lost: the lock was never had
    // whole); Failed: Held -> ReleaseFailed, with the error set and the
    // file closed.
    Release giveUpLockFileToWait();
    void enter(State state);
    // Held -> Lost, said once.
    void lose(const QString &found);
    // Sets LockBusyError with `reason`.
    void refuse(const QString &reason);

    FileIo *const &m_io;
    MailFile &m_file;
    ErrorState &m_error;
    HeldLockFile m_lockFile{m_io};
    State m_state = State::Unlocked;
    bool m_held = false;
    // The kind the held lock was taken as: its lock file is released the
    // way it was made, even if the settings changed meanwhile.
    const LockKind *m_heldKind = nullptr;
    bool m_hasLockFile = false;
    bool m_kernelLocked = false;
    // The open file as the held lock found it, for release() to tell
    // whether it was written under the lock.
    FileIdentity m_lockedAs;
    bool m_lockedAsKnown = false;
    int m_kernelError = 0;
    QString m_reason;
    QString m_lostMessage;
    // Said once per mailbox, not at every lock.
    bool m_untouchableReported = false;
    bool m_unwritableReported = false;
    bool m_noKernelLockReported = false;
};

} // namespace Morvane
