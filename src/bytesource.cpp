// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "bytesource.h"

#include "mailfile.h"
#include "mboxlog.h"

#include <QIODevice>

#include <cerrno>
#include <cstring>

namespace Morvane {

namespace {

// A few hundred small messages per system call; larger reads go straight
// into the caller's buffer.
constexpr qint64 windowSize = 256 * 1024;

} // namespace

qint64 DeviceSource::readAt(quint64 pos, char *out, qint64 size)
{
    // A device that cannot seek to or past its end counts as the end of the data, not as a
    // failure.
    if (!m_device.seek(qint64(pos)))
        return pos >= quint64(m_device.size()) ? 0 : -1;
    return m_device.read(out, size);
}

qint64 FileWindow::readFile(quint64 pos, char *out, qint64 size)
{
    if (m_guard && !m_guard()) {
        m_refused = true;
        // Bytes read under the lost guard must not be served again, so the next read misses and
        // asks anew.
        m_size = 0;
        return -1;
    }
    const qint64 got = m_file.readAt(pos, out, size);
    if (got < 0) {
        // Keeps the first errno, saved before reporting can change it.
        if (m_readError == 0)
            m_readError = errno;
        reportFileError("Cannot read mbox file", m_file.fileName());
    }
    return got;
}

qint64 FileWindow::readAt(quint64 pos, char *out, qint64 size)
{
    if (m_size > 0 && pos >= m_start && pos < m_start + quint64(m_size)) {
        // A hit may be short: with 500 bytes from 1000 on, asking for 300 at 1400 gives 100, and
        // the caller reads on at 1500.
        const qint64 n = qMin<qint64>(size, qint64(m_start + quint64(m_size) - pos));
        std::memcpy(out, m_bytes.constData() + (pos - m_start), size_t(n));
        return n;
    }
    if (size >= windowSize || !m_readAhead)
        return readFile(pos, out, size);
    if (m_bytes.size() != windowSize)
        m_bytes.resize(windowSize);
    const qint64 got = readFile(pos, m_bytes.data(), windowSize);
    if (got <= 0) {
        // The failed fill may have overwritten the buffer, so the old range no longer describes
        // it.
        m_size = 0;
        return got;
    }
    m_start = pos;
    m_size = got;
    const qint64 n = qMin(size, got);
    std::memcpy(out, m_bytes.constData(), size_t(n));
    return n;
}

} // namespace Morvane
