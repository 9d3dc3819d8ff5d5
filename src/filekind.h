#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

namespace Morvane {

// What a file that is not a regular file is, for a message: "a FIFO", "a
// directory", "a character device", ...; empty for a regular file. Only a
// regular file can be a mailbox: a FIFO or a device would block a read or
// give endless or no data, and none of them can be cut or mapped.
QString describeNonRegular(const struct stat &status);

// Opens `path` with open(2) `flags` (and `mode` for a file it creates)
// without blocking, whatever the path names, and keeps the descriptor only
// for a regular file, switched back to blocking reads. Returns -1 with
// errno set when the open fails, and with `*kind` set as
// describeNonRegular() sets it when the path names no regular file, or to
// "a symbolic link to a missing file".
//
// With O_CREAT a missing file is created with O_EXCL, so that a symbolic
// link to a missing file is refused rather than followed to create its
// target.
int openRegularFile(const QByteArray &path, int flags, mode_t mode, QString *kind);

} // namespace Morvane
