// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "fileio.h"

#include <QByteArray>
#include <QString>

namespace Morvane {

// The mailbox's own file: its name and, between lock() and unlock(), its
// open descriptor. All access goes through the mailbox's FileIo.
class MailFile
{
public:
    explicit MailFile(FileIo *const &io) : m_io(io) {}
    ~MailFile() { (void)close(); }
    Q_DISABLE_COPY_MOVE(MailFile)

    void setFileName(const QString &fileName) { m_fileName = fileName; }
    // What the last open() that was Refused found at the path ("a FIFO").
    QString refusedKind() const { return m_refusedKind; }
    QString fileName() const { return m_fileName; }

    enum OpenResult {
        Opened,
        // Not a regular file; the debug message is written.
        Refused,
        // The open failed; errno tells why, for the caller to report.
        Failed,
    };
    // Opens the file for reading and writing, or for reading only. Refuses
    // anything that is not a regular file (also a symbolic link to nowhere,
    // which is never followed to create its target), without ever blocking
    // on it. `create` makes a file that does not exist yet, mode 0600.
    [[nodiscard]] OpenResult open(bool writable, bool create);
    // False, with a debug message, when the system reports a failed write
    // at the close.
    bool close();
    bool isOpen() const { return m_fd >= 0; }
    bool isWritable() const { return m_fd >= 0 && m_writable; }
    int handle() const { return m_fd; }
    FileIo *io() const { return m_io; }

    // The size of the open file, or of the file by name while it is closed;
    // -1 when neither can be found.
    qint64 size() const;
    // Identity of the open file; false (with a debug message) on failure.
    [[nodiscard]] bool identify(FileIdentity *identity) const;
    // The identity the open file had when it was opened: its device and
    // inode stay those for as long as it is open.
    const FileIdentity &openedAs() const { return m_openedAs; }
    qint64 readAt(quint64 pos, char *out, qint64 size) const;
    // Makes readAt() and size() see the file with the bytes [begin, end)
    // replaced by `standIn` (torn bytes a read-only mailbox leaves out, and
    // the line feeds the repair leaves in their place); begin == end: none.
    void setHiddenRange(quint64 begin, quint64 end, const QByteArray &standIn = QByteArray())
    {
        m_hiddenBegin = begin;
        m_hiddenEnd = end;
        m_standIn = standIn;
    }

private:
    FileIo *const &m_io;
    QString m_fileName;
    QString m_refusedKind;
    int m_fd = -1;
    FileIdentity m_openedAs;
    bool m_writable = false;
    quint64 m_hiddenBegin = 0;
    quint64 m_hiddenEnd = 0;
    QByteArray m_standIn;
};

// What stands at `path` when it is not a regular file: "a directory", "a
// FIFO", ..., "a symbolic link to a missing file"; empty for a regular file
// and for nothing at all.
QString nonRegularKind(FileIo *io, const QString &path);

} // namespace Morvane
