// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// Files that are not regular files, for the tests that hand one to the
// library or the tool and check that it was left alone.

#include <QString>
#include <QtGlobal>

namespace TestUtil {

// A socket bound at `path` that nobody listens on; the descriptor stays open
// while the object lives, so that the socket file stays a socket.
class SocketFile
{
public:
    explicit SocketFile(const QString &path);
    ~SocketFile();
    Q_DISABLE_COPY_MOVE(SocketFile)
    bool isValid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// What `path` is now, without following a link: its kind, where a link
// points and whether that exists, what a directory holds, a regular file's
// size. Compared before and after, it shows that nothing changed.
QString snapshot(const QString &path);

} // namespace TestUtil
