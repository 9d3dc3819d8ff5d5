// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "filekinds.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace TestUtil {

// Makes a file that is not a regular one, a bound Unix socket, and describes any path as text that
// can be compared. A failure in the constructor leaves the descriptor at -1, which isValid()
// reports and the destructor skips.
SocketFile::SocketFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A name as long as the array would leave no room for the final NUL, so it is refused before
    // the copy.
    if (size_t(name.size()) >= sizeof(address.sun_path))
        return;
    qstrcpy(address.sun_path, name.constData());
    m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

SocketFile::~SocketFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString snapshot(const QString &path)
{
    struct stat status;
    const QByteArray name = QFile::encodeName(path);
    if (::lstat(name.constData(), &status) != 0)
        return u"nothing"_s;
    // The type bits are in octal: a regular file of 5 bytes gives "100000 of 5 bytes".
    QString text = QString::number(status.st_mode & S_IFMT, 8);
    if (S_ISLNK(status.st_mode))
        text += u" -> "_s + QFileInfo(path).symLinkTarget() +
                (QFileInfo::exists(path) ? u" (exists)"_s : u" (missing)"_s);
    // QDir leaves sockets, FIFOs and broken links out of a listing unless System is set.
    if (S_ISDIR(status.st_mode))
        text += u" holding "_s + QDir(path)
                                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                QDir::System | QDir::Hidden)
                                     .join(u',');
    if (S_ISREG(status.st_mode))
        text += u" of "_s + QString::number(status.st_size) + u" bytes"_s;
    return text;
}

} // namespace TestUtil
