// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "mailfile.h"

#include "mboxlog.h"

#include <cerrno>

namespace Morvane {

QString nonRegularKind(FileIo *io, const QString &path)
{
    FileIdentity identity;
    if (io->identifyPath(path, &identity, true))
        return identity.kindDescription();
    if (io->identifyPath(path, &identity, false) && !identity.isRegular())
        return QStringLiteral("a symbolic link to a missing file");
    return QString();
}

MailFile::OpenResult MailFile::open(bool writable, bool create)
{
    close();
    m_refusedKind.clear();
    const auto refuse = [&](const QString &kind) {
        m_refusedKind = kind;
        qCDebug(mailboxLog) << "Cannot open mbox file `" << m_fileName << "': it is"
                            << qPrintable(kind) << "and no regular file";
        return Refused;
    };
    int fd = m_io->open(m_fileName, writable ? FileIo::ReadWrite : FileIo::ReadOnly);
    if (fd < 0 && create && errno == ENOENT) {
        fd = m_io->open(m_fileName, FileIo::CreateExclusive);
        // Another program made it in between: open what it made.
        if (fd < 0 && errno == EEXIST && nonRegularKind(m_io, m_fileName).isEmpty())
            fd = m_io->open(m_fileName, writable ? FileIo::ReadWrite : FileIo::ReadOnly);
    }
    if (fd < 0) {
        // Say what stands there when it is no file: a socket, which cannot
        // be opened, or a link to nowhere, which is not followed to create
        // its target.
        const int error = errno;
        if (const QString kind = nonRegularKind(m_io, m_fileName); !kind.isEmpty())
            return refuse(kind);
        errno = error;
        return Failed;
    }
    FileIdentity identity;
    if (!m_io->identify(fd, &identity)) {
        const int error = errno;
        (void)m_io->close(fd);
        errno = error;
        return Failed;
    }
    if (!identity.isRegular()) {
        (void)m_io->close(fd);
        return refuse(identity.kindDescription());
    }
    m_fd = fd;
    m_openedAs = identity;
    m_writable = writable;
    return Opened;
}

bool MailFile::close()
{
    if (m_fd < 0)
        return true;
    // Some file systems (NFS) report a failed write only here; with syncs
    // on, the sync has reported it already.
    const bool closed = m_io->close(m_fd);
    if (!closed)
        reportFileError("Cannot close mbox file", m_fileName);
    m_fd = -1;
    m_writable = false;
    return closed;
}

qint64 MailFile::size() const
{
    FileIdentity identity;
    const bool ok = m_fd >= 0 ? m_io->identify(m_fd, &identity)
                              : m_io->identifyPath(m_fileName, &identity, true);
    if (ok && m_hiddenEnd > m_hiddenBegin && identity.size >= m_hiddenEnd)
        identity.size = identity.size - (m_hiddenEnd - m_hiddenBegin) + quint64(m_standIn.size());
    return ok ? qint64(identity.size) : -1;
}

bool MailFile::identify(FileIdentity *identity) const
{
    if (m_fd >= 0 && m_io->identify(m_fd, identity))
        return true;
    reportFileError("Cannot examine mbox file", m_fileName);
    return false;
}

qint64 MailFile::readAt(quint64 pos, char *out, qint64 size) const
{
    if (m_fd < 0)
        return -1;
    if (m_hiddenEnd <= m_hiddenBegin)
        return m_io->readAt(m_fd, out, size, pos);
    // [0, begin) as it is, then the stand-in bytes, then what lies behind
    // the hidden ones.
    const quint64 standIn = quint64(m_standIn.size());
    qint64 done = 0;
    if (pos < m_hiddenBegin) {
        const qint64 n = qint64(qMin<quint64>(quint64(size), m_hiddenBegin - pos));
        done = m_io->readAt(m_fd, out, n, pos);
        if (done < n)
            return done;
    }
    for (quint64 at = pos + quint64(done); done < size && at < m_hiddenBegin + standIn; ++at)
        out[done++] = m_standIn.at(qsizetype(at - m_hiddenBegin));
    if (done == size)
        return done;
    const quint64 real = pos + quint64(done) - standIn + (m_hiddenEnd - m_hiddenBegin);
    const qint64 got = m_io->readAt(m_fd, out + done, size - done, real);
    if (got < 0)
        return done > 0 ? done : -1;
    return done + got;
}

} // namespace Morvane
