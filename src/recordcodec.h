// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "crc32c.h"

#include <QByteArray>
#include <QtEndian>

// The byte layout of the records the library keeps beside a mailbox (the
// purge journal, the append intent): little-endian integers, length-prefixed
// bytes and a CRC32C seal over what comes before it. A reader past the end
// of its data reads zeros and stays not ok(), so a record cut short is
// refused where it is checked, never read out of bounds.

namespace Morvane {

class RecordWriter
{
public:
    void u32(quint32 value)
    {
        char bytes[4];
        qToLittleEndian(value, bytes);
        m_data.append(bytes, 4);
    }
    void u64(quint64 value)
    {
        char bytes[8];
        qToLittleEndian(value, bytes);
        m_data.append(bytes, 8);
    }
    void raw(const char *data, qsizetype size) { m_data.append(data, size); }
    void bytes(const QByteArray &data)
    {
        u32(quint32(data.size()));
        m_data.append(data);
    }
    // Appends the checksum of everything so far.
    void seal() { u32(crc32c(m_data.constData(), m_data.size())); }
    void reserve(qsizetype size) { m_data.reserve(size); }
    const QByteArray &data() const { return m_data; }

private:
    QByteArray m_data;
};

class RecordReader
{
public:
    explicit RecordReader(const QByteArray &data) : m_data(data) {}
    quint32 u32()
    {
        if (m_at + 4 > m_data.size())
            return m_at = m_data.size() + 1, 0;
        const quint32 value = qFromLittleEndian<quint32>(m_data.constData() + m_at);
        m_at += 4;
        return value;
    }
    quint64 u64()
    {
        if (m_at + 8 > m_data.size())
            return m_at = m_data.size() + 1, 0;
        const quint64 value = qFromLittleEndian<quint64>(m_data.constData() + m_at);
        m_at += 8;
        return value;
    }
    void skip(qsizetype size) { m_at += size; }
    QByteArray bytes(quint32 limit)
    {
        const quint32 size = u32();
        if (!ok() || size > limit || m_at + qsizetype(size) > m_data.size())
            return m_at = m_data.size() + 1, QByteArray();
        const QByteArray result = m_data.mid(m_at, size);
        m_at += size;
        return result;
    }
    // Whether the checksum that follows matches everything before it.
    bool sealed()
    {
        const qsizetype covered = m_at;
        const quint32 stored = u32();
        return ok() && stored == crc32c(m_data.constData(), covered);
    }
    bool ok() const { return m_at <= m_data.size(); }
    qsizetype at() const { return m_at; }

private:
    const QByteArray &m_data;
    qsizetype m_at = 0;
};

} // namespace Morvane
