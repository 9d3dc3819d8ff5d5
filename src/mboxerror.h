// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <morvane/mbox.h>

#include <QString>

namespace Morvane {

// The one place where an errno becomes one of the library's errors, so that
// every call classifies a failing system call the same way.
MBox::Error errorFromErrno(int error);

// Whether a failed creation or write of a file means that the place may not
// be written (no right, a read-only file system), rather than that it failed.
bool isWriteRefusal(int error);

// Whether a failure of this kind refuses or may lose a caller's data (a lock
// given up, a journal refused, a full disk): these go out at warning level,
// the rest at debug level.
bool isWarningError(MBox::Error error);

// The error and its sentence, as the last failing call of a mailbox left
// them.
struct ErrorState
{
    MBox::Error code = MBox::NoError;
    QString text;
    // How many public calls are running (a public call makes others: load()
    // locks and unlocks).
    int depth = 0;

    // Sets both and logs the sentence on the library's category. Within a
    // public call the first failure is the one reported: what fails after
    // it (the unlock behind a failed write, the cut back behind a full
    // disk) follows from it, and is only logged.
    //
    // `logged`: the failure point has written a message of its own that
    // says as much (at warning level for a failure that refuses or may lose
    // data, as isWarningError() tells), and nothing more is written.
    void set(MBox::Error error, const QString &message, bool logged = false);
    // Sets the error the current errno stands for, with "`what` `file`:
    // the system's reason" as the sentence.
    void setFromErrno(const QString &what, const QString &fileName, bool logged = false);
    void clear()
    {
        code = MBox::NoError;
        text.clear();
    }

    // Lives for the length of a public call: the outermost one starts with
    // the error cleared, so that a call that succeeds leaves NoError. The
    // unlock timer's release is no call of the caller's and opens its
    // scope with `keep`, which leaves the caller's last error alone.
    class Call
    {
    public:
        explicit Call(ErrorState &state, bool keep = false) : m_state(state)
        {
            if (m_state.depth++ == 0 && !keep)
                m_state.clear();
        }
        ~Call() { --m_state.depth; }
        Q_DISABLE_COPY_MOVE(Call)

    private:
        ErrorState &m_state;
    };
};

} // namespace Morvane
