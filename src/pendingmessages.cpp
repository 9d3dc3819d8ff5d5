// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "pendingmessages.h"

#include "separatorline.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

namespace Morvane {

namespace {

// Messages up to this much stay in memory: the usual mail costs no file.
constexpr quint64 spillThreshold = 4 * 1024 * 1024;

} // namespace

// The spool file has no name by now, so closing its descriptor in clear() is what gives its space
// back.
PendingMessages::~PendingMessages()
{
    clear();
}

// Counts back from the end of the list and stops at the first entry of the file, so the cost is
// the number of pending entries, not of all entries.
qsizetype PendingMessages::fileEntryCount(const QList<MBoxEntry> &entries) const
{
    qsizetype count = entries.size();
    while (count > 0 && holds(entries.at(count - 1)))
        --count;
    return count;
}

QByteArrayView PendingMessages::leadFor(QByteArrayView tail)
{
    return separatingLineFeeds(tail.last(qMin(tail.size(), tailSize)));
}

bool PendingMessages::readTail(FileIo *io, int fd, quint64 size, QByteArray *tail)
{
    tail->resize(qsizetype(qMin<quint64>(quint64(tailSize), size)));
    if (readAllAt(io, fd, tail->data(), tail->size(), size - quint64(tail->size())))
        return true;
    tail->clear();
    return false;
}

quint64 PendingMessages::begin(QByteArrayView tail)
{
    // The entry points where the message will land: behind what keeps one
    // empty line between the file's last message and the first new one, as
    // the file ends now. save() writes what the file needs by then and
    // moves the entries if that differs.
    Q_ASSERT(isEmpty());
    m_lead = leadFor(tail).toByteArray();
    return size();
}

qint64 PendingMessages::moveBehind(quint64 end, QByteArrayView tail)
{
    const QByteArrayView lead = leadFor(tail);
    // The shift is measured against the old lead, so it must be taken before m_lead is replaced.
    // With m_fileEnd at 1000 and a lead of 1 byte, landing at 900 behind a lead of 2 bytes gives
    // 900 + 2 - 1000 - 1 = -99.
    const qint64 shift = shiftTo(end, lead.size());
    m_lead = lead.toByteArray();
    return shift;
}

bool PendingMessages::spill(const QString &mailbox)
{
    QStringList directories;
    if (!mailbox.isEmpty())
        directories.append(QFileInfo(mailbox).absolutePath());
    directories.append(QDir::tempPath());
    int fd = -1;
    int firstError = 0;
    for (const QString &directory : std::as_const(directories)) {
        fd = m_io->openTemporary(directory);
        if (fd < 0 && errno == EOPNOTSUPP) {
            // No unnamed files here: a name that goes again at once.
            const QString name = directory + QStringLiteral("/.morvane-spool-%1")
                                                 .arg(QRandomGenerator::global()->generate64(), 16,
                                                      16, QLatin1Char('0'));
            fd = m_io->open(name, FileIo::CreateExclusive);
            // The open descriptor keeps the file alive without its name. If the name cannot be
            // removed, the file is given up, since it would stay behind after a kill.
            if (fd >= 0 && !m_io->remove(name)) {
                const int saved = errno;
                (void)m_io->close(fd);
                (void)m_io->remove(name);
                errno = saved;
                fd = -1;
            }
        }
        if (fd >= 0)
            break;
        // The error of the first directory tried is the one reported, even if the fallback fails
        // for another reason.
        if (!firstError)
            firstError = errno;
    }
    if (fd < 0) {
        errno = firstError;
        return false;
    }
    // The bytes held so far move to offset 0 of the spool. m_memory and m_spool change only after
    // this write succeeds, so a failure leaves the messages in memory as they were.
    if (!m_memory.isEmpty() && !writeAllAt(m_io, fd, m_memory.constData(), m_memory.size(), 0)) {
        const int saved = errno;
        (void)m_io->close(fd);
        errno = saved;
        return false;
    }
    m_spool = fd;
    m_memory = QByteArray();
    return true;
}

bool PendingMessages::append(QByteArrayView bytes, const QString &mailbox)
{
    if (bytes.isEmpty())
        return true;
    // The limit counts the total after this append: exactly 4194304 bytes stay in memory, one more
    // spills. Once spooled, the messages stay in the file until clear(), even if dropFrom() makes
    // them small again.
    if (m_spool < 0 && m_bodySize + quint64(bytes.size()) > spillThreshold && !spill(mailbox))
        return false;
    if (m_spool < 0) {
        m_memory.append(bytes);
    } else if (!writeAllAt(m_io, m_spool, bytes.data(), bytes.size(), m_bodySize)) {
        // A write that stops halfway leaves stray bytes behind m_bodySize. They are never read,
        // and the next append starts at the same offset and overwrites them.
        return false;
    }
    m_bodySize += quint64(bytes.size());
    return true;
}

void PendingMessages::dropFrom(quint64 bodySize)
{
    if (bodySize == 0) {
        clear();
        return;
    }
    if (bodySize >= m_bodySize)
        return;
    // A failed truncate of the spool can be ignored because m_bodySize alone bounds what
    // readBody() returns and says where append() writes.
    m_bodySize = bodySize;
    if (m_spool < 0)
        m_memory.truncate(qsizetype(bodySize));
    else
        (void)m_io->truncate(m_spool, bodySize);
}

void PendingMessages::clear()
{
    // m_readError is kept here; only clearReadError() resets it.
    m_lead.clear();
    m_memory.clear();
    m_bodySize = 0;
    if (m_spool >= 0)
        (void)m_io->close(m_spool);
    m_spool = -1;
}

qint64 PendingMessages::readBody(quint64 pos, char *out, qint64 size)
{
    if (pos >= m_bodySize || size <= 0)
        return 0;
    const qint64 n = qint64(qMin<quint64>(quint64(size), m_bodySize - pos));
    if (m_spool < 0) {
        std::memcpy(out, m_memory.constData() + pos, size_t(n));
        return n;
    }
    const qint64 got = m_io->readAt(m_spool, out, n, pos);
    // Only the first errno is kept, so that a later failure does not hide the cause.
    if (got < 0 && m_readError == 0)
        m_readError = errno;
    return got;
}

qint64 PendingMessages::readAt(quint64 pos, char *out, qint64 size)
{
    return readBehind(m_lead, pos, out, size);
}

qint64 PendingMessages::readBehind(QByteArrayView leadBytes, quint64 pos, char *out, qint64 size)
{
    const quint64 lead = quint64(leadBytes.size());
    qint64 done = 0;
    if (pos < lead && size > 0) {
        done = qint64(qMin<quint64>(quint64(size), lead - pos));
        std::memcpy(out, leadBytes.data() + pos, size_t(done));
    }
    if (done == size)
        return done;
    // Maps the position behind the lead to one in the messages. With a lead of 2 bytes, pos 1 and
    // size 10, one byte comes from the lead and the other 9 are read from 1 + 1 - 2 = 0.
    const qint64 got = readBody(pos + quint64(done) - lead, out + done, size - done);
    // Lead bytes already copied are returned as a short read; the failure itself remains in
    // m_readError.
    if (got < 0)
        return done > 0 ? done : -1;
    return done + got;
}

} // namespace Morvane
