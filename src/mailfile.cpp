#include "mailfile.h"

#include "mboxlog.h"

#include <cerrno>

namespace Morvane {

bool MailFile::open(bool writable, bool create)
{
    close();
    int fd = m_io->open(m_fileName, writable ? FileIo::ReadWrite : FileIo::ReadOnly);
    if (fd < 0 && create && errno == ENOENT)
        fd = m_io->open(m_fileName, FileIo::CreateExclusive);
    if (fd < 0)
        return false;
    FileIdentity identity;
    if (!m_io->identify(fd, &identity)) {
        reportFileError("Cannot examine mbox file", m_fileName);
        (void)m_io->close(fd);
        return false;
    }
    if (!identity.isRegular()) {
        qCDebug(mailboxLog) << "mbox file" << m_fileName << "is" << identity.kindDescription()
                            << "and not a regular file";
        (void)m_io->close(fd);
        return false;
    }
    m_fd = fd;
    m_writable = writable;
    return true;
}

void MailFile::close()
{
    if (m_fd < 0)
        return;
    // Nothing written stays unsynced in a descriptor that is closed: every
    // write path syncs (or was told not to) before it reports success.
    (void)m_io->close(m_fd);
    m_fd = -1;
    m_writable = false;
}

qint64 MailFile::size() const
{
    FileIdentity identity;
    const bool ok = m_fd >= 0 ? m_io->identify(m_fd, &identity)
                              : m_io->identifyPath(m_fileName, &identity, true);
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
    return m_io->readAt(m_fd, out, size, pos);
}

} // namespace Morvane
