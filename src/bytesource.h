// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>

class QIODevice;

namespace Morvane {

class MailFile;

// Where the reads of a message take their bytes from.
class ByteSource
{
public:
    virtual ~ByteSource() = default;
    // Copies up to `size` bytes found at `pos` to `out`. Returns how many,
    // 0 at the end of the data, -1 on failure.
    virtual qint64 readAt(quint64 pos, char *out, qint64 size) = 0;
};

// Any seekable device, such as the buffer over the pending data.
class DeviceSource : public ByteSource
{
public:
    explicit DeviceSource(QIODevice &device) : m_device(device) {}
    qint64 readAt(quint64 pos, char *out, qint64 size) override;

private:
    QIODevice &m_device;
};

// The mailbox file seen through a read-ahead window, so that a run of reads
// of small messages under one lock costs one system call per window rather
// than one per message. The window is valid only while the file stays open
// and unchanged: it is dropped whenever the file is opened or written.
//
// A read served from the window touches nothing outside the process, so
// only the reads that go to the file ask the guard first: that is where a
// lock taken away from us matters, and where asking costs little next to
// the read itself.
class FileWindow : public ByteSource
{
public:
    explicit FileWindow(const MailFile &file) : m_file(file) {}
    qint64 readAt(quint64 pos, char *out, qint64 size) override;
    void invalidate() { m_size = 0; }
    // Asked before every read of the file; false refuses that read (-1) and
    // drops the window. The guard sets the error it stands for.
    void setGuard(std::function<bool()> guard) { m_guard = std::move(guard); }
    // The errno of the first read of the file that failed since the last
    // clearReadError(); 0 when none did. A read that stops at an error
    // looks like the end of the data to most readers; this tells them apart.
    int readError() const { return m_readError; }
    // Whether the guard refused a read since the last clearReadError().
    bool refused() const { return m_refused; }
    // Whether any read of the file failed or was refused since then.
    bool failed() const { return m_readError != 0 || m_refused; }
    void clearReadError()
    {
        m_readError = 0;
        m_refused = false;
    }
    // Whether a miss fills the window. The read frame turns it on only for
    // a read that continues where the last one ended: a read anywhere else,
    // or of the header block of a large message, reads just what it asks
    // for instead of the window's worth of bytes no read will want.
    void setReadAhead(bool readAhead) { m_readAhead = readAhead; }

private:
    qint64 readFile(quint64 pos, char *out, qint64 size);

    const MailFile &m_file;
    QByteArray m_bytes;
    quint64 m_start = 0;
    qint64 m_size = 0;
    bool m_readAhead = true;
    int m_readError = 0;
    bool m_refused = false;
    std::function<bool()> m_guard;
};

} // namespace Morvane
