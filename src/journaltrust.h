// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <morvane/mbox_export.h>

#include <QString>

#include <sys/types.h>

// Whether a file we read back to decide what to write to a mailbox (a purge
// journal, an append intent) may be believed. A checksum protects against
// accidents, not against another user: anyone can compute one. So before
// its content is looked at, such a file has to show that it was written by
// someone who could have written the mailbox anyway:
//
// - it is a regular file with one link, reached without following a
//   symbolic link;
// - its owner is root, the mailbox's owner, the running user or, for a
//   group-writable mailbox, a member of the mailbox's group;
// - nobody but its owner may write it.
//
// A thing whose owner could not have written the mailbox is not ours
// (Foreign): it is reported and left alone, never carried out, never
// removed, never a reason to stop anything. A thing whose owner could have
// written the mailbox but that fails another check, or that we may not
// open, may still be a genuine record of unfinished work (Suspect,
// Unreadable): it must not be carried out, and must not be ignored either.
//
// The state directory, where such files go when the mailbox's directory
// may not be written, is trusted only when every folder on the way to it
// is owned by root or the running user and writable by nobody else (a
// sticky folder such as /tmp excepted, where nobody may rename or remove
// what is not theirs).
//
// Self-contained on purpose: POSIX and Qt Core only.

namespace Morvane {

// Who could write a mailbox, as its status says.
struct MailboxWriters
{
    uid_t owner = 0;
    gid_t group = 0;
    bool groupWritable = false;

    // From the open mailbox `fd`; false (errno set) when it cannot be
    // examined.
    [[nodiscard]] static bool fromFile(int fd, MailboxWriters *writers);
    // Whether the user `uid` could write the mailbox: root, its owner, the
    // running user, or a member of its group when that may write it.
    bool couldWrite(uid_t uid) const;
};

class JournalTrust
{
public:
    enum Verdict {
        // Nothing is at the path.
        Absent,
        // Ours: the content may be read and believed as far as its
        // checksums go.
        Trusted,
        // Its owner could not have written the mailbox: not ours. Report it
        // and go on as if it were not there.
        Foreign,
        // Its owner could have written the mailbox, but it is not a regular
        // file, has more than one link or may be written by others: it may
        // be genuine, but its content cannot be believed.
        Suspect,
        // Its owner could have written the mailbox, but we may not open it
        // (root's 0600 file beside a user's mailbox): only its owner can
        // tell what it holds.
        Unreadable,
    };

    struct Result
    {
        Verdict verdict = Absent;
        // The open descriptor when Trusted (the caller closes it), else -1.
        int fd = -1;
        uid_t owner = 0;
        // One phrase for messages: "owned by nobody (uid 65534), who cannot
        // write the mailbox", "writable by others (mode 0666)", ...; empty
        // when Trusted or Absent.
        QString reason;
    };

    // Opens `path` without following a symbolic link and without blocking
    // on a FIFO, for reading (and writing when `writable`), the way a
    // trusted record has to be opened. Returns the descriptor or -1 (errno
    // set; ELOOP for a symbolic link).
    static int openNoFollow(const QString &path, bool writable);

    // Examines what is at `path` for a record about the mailbox that
    // `writers` describes and, when it passes, opens it (see openNoFollow()).
    static Result examine(const QString &path, const MailboxWriters &writers, bool writable);
    // Checks a file already opened without following links (by
    // openNoFollow() or an equivalent); `fd` stays the caller's.
    static Result examineOpened(int fd, const MailboxWriters &writers);

    // The user's state directory: $XDG_STATE_HOME when it is an absolute
    // path, else $HOME/.local/state. Empty,
    // with `why`, when neither is set, HOME is not absolute or is not owned
    // by the running user. The folders on the way are not checked yet (see
    // checkDirectory()): the directory may not exist.
    static QString stateDirectory(QString *why);
    // $`variable` when it names an absolute folder, else `inHome` below a
    // HOME that is the running user's own; empty, with `why`, when neither.
    static QString userDirectory(const char *variable, const QString &inHome, QString *why);

    // Checks `directory` and every folder on the way to it (see above).
    // When it does not exist yet, the folders that do are checked and
    // `exists` is false: creating the rest (mode 0700) and checking again
    // is the caller's part. Returns false with `why` when a folder fails.
    [[nodiscard]] static bool checkDirectory(const QString &directory, bool *exists, QString *why);

    // A name for `uid` in messages: "alice", or "uid 1234" when the system
    // does not know it.
    static QString userName(uid_t uid);

    // True the first time it is asked about `key` in this process: so that
    // a planted file is reported once, not at every look.
    static bool firstReport(const QString &key);
};

} // namespace Morvane
