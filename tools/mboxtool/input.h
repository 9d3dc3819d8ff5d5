// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "envelope.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

namespace MboxTool {

// The largest message "append" reads unless --max-size says otherwise: far
// beyond any mail a server accepts, small enough to fit in memory.
constexpr qint64 defaultMaxMessageSize = qint64(1) << 30;

// What `path` names when that is not a regular file ("a FIFO", "a
// directory", "a character device", "a symbolic link to a missing file",
// ...); empty for a regular file and for a path that names nothing. Looks
// at the file without opening it, so that a FIFO cannot block.
QString nonRegularKind(const QString &path);

// A file opened by openRegularFile(): `fd` is -1 when it was not opened,
// with `kind` saying what it is when that is not a regular file, otherwise
// `error` (an errno value) why not.
struct OpenedFile
{
    int fd = -1;
    qint64 size = 0;
    QString kind;
    int error = 0;
};

// Opens `path` for reading without blocking, so that a FIFO without a
// writer cannot hang the open, refuses anything but a regular file, and
// then reads block as usual. The caller closes `fd`.
OpenedFile openRegularFile(const QString &path);

// A message opened for "append", read from its current position on: any
// envelope line in front of it is read already and parsed into `envelope`
// (`envelopeSize` bytes).
struct MessageSource
{
    std::unique_ptr<QFile> file;
    Envelope envelope;
    qint64 envelopeSize = 0;
};

// Opens the message file `path`, or standard input for "-", for reading,
// takes off an envelope line in front of it and makes sure a byte follows.
// Only a regular file is opened, and one larger than `maxSize` is refused
// before it is read; standard input may be anything, a pipe or a terminal
// too. Returns an empty string, or the sentence that says what went wrong;
// `error`, when not null, then receives the errno of the open or read that
// failed (0 for a file that is too large, empty or not a regular file).
QString openMessageFile(const QString &path, qint64 maxSize, MessageSource *source,
                        int *error = nullptr);

// The sentence for a message larger than `maxSize`.
QString tooLarge(qint64 maxSize);

// Parses a size given as a number of bytes with an optional K, M or G
// (powers of 1024). Returns -1 for anything else and for 0.
qint64 parseSize(const QString &text);

} // namespace MboxTool
