// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "lockscope.h"

#include "mbox_p.h"

namespace Morvane {

bool LockScope::enter()
{
    Q_ASSERT(!m_entered);
    m_wasHeld = m_d->fileLocked;
    // A held lock is only asked whether it is still ours.
    const ErrorState::Call call(m_d->error);
    if (!m_d->takeLock(m_work == Work::ReadsOnly ? MailboxLock::Use::ReadsOnly
                                                 : MailboxLock::Use::MayWrite))
        return false;
    m_entered = true;
    if (!m_wasHeld && !m_d->lockTakenByFrame) {
        m_d->lockTakenByFrame = true;
        m_marked = true;
    }
    return true;
}

bool LockScope::end(bool success)
{
    if (m_marked) {
        m_d->lockTakenByFrame = false;
        m_marked = false;
    }
    if (!m_entered)
        return true;
    m_entered = false;
    switch (m_policy) {
    case Policy::Release:
        break;
    case Policy::ReleaseIfTaken:
        if (m_wasHeld)
            return true;
        break;
    case Policy::KeepOnTimer:
        if (m_wasHeld || (success && m_d->armUnlockTimer()))
            return true;
        break;
    case Policy::KeepOnSuccess:
        if (success)
            return true;
        break;
    }
    if (m_wasHeld || m_work != Work::ReadsOnly)
        return m_d->owner->unlock();
    // A lock this frame took for its reads alone: nothing wrote the file
    // under it.
    const ErrorState::Call call(m_d->error);
    return m_d->mailLock.release(MailboxLock::KeepFile::Unwritten);
}

} // namespace Morvane
