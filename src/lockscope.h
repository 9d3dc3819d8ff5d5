// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QtGlobal>

namespace Morvane {

class MBoxPrivate;

// The frame an operation on the file runs in: enter() takes the lock unless
// the caller holds it already, and the end of the frame gives it up or
// keeps it as the frame's policy says. A frame that is never ended (every
// early return of a failure) ends as a failure when it goes out of scope.
class LockScope
{
public:
    enum class Policy {
        // Released at the end, also a lock the caller held: the operation
        // ends the caller's lock with it (save(), purge(), load()).
        Release,
        // Released when the frame took it; a lock the caller held stays
        // held (refresh(), a header read).
        ReleaseIfTaken,
        // As ReleaseIfTaken, but after a success a lock the frame took is
        // left to the unlock timer when one is set (a read of a message).
        KeepOnTimer,
        // Kept after a success, released after a failure (load() with
        // KeepLock).
        KeepOnSuccess,
    };

    // What the frame does with the file: a frame that only reads it tells
    // the release that nothing was written, which spares a look at the
    // file before the descriptor is kept for the next lock.
    enum class Work { MayWrite, ReadsOnly };

    LockScope(MBoxPrivate *d, Policy policy, Work work = Work::MayWrite)
        : m_d(d), m_policy(policy), m_work(work)
    {}
    ~LockScope() { (void)end(false); }
    Q_DISABLE_COPY_MOVE(LockScope)

    // Takes the lock, or checks that the one the caller holds is still
    // usable. False, with the error set by lock(), when it cannot be had;
    // the frame then holds nothing and its end does nothing.
    [[nodiscard]] bool enter();
    // Whether the caller held the lock when the frame was entered.
    bool wasHeld() const { return m_wasHeld; }
    // Ends the frame after a success or a failure. Returns false when a
    // release it made failed (the error says why); true when it released
    // nothing or all of it. Later calls do nothing and return true.
    bool end(bool success);

private:
    MBoxPrivate *m_d;
    Policy m_policy;
    Work m_work;
    bool m_wasHeld = false;
    bool m_entered = false;
    // Whether this frame set MBoxPrivate::lockTakenByFrame.
    bool m_marked = false;
};

} // namespace Morvane
