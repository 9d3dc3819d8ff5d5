// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "bytesource.h"
#include "fileio.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace Morvane {

// The appended messages that wait for save(), laid out as they will be
// written: the separating line feeds in front of the first one (the lead),
// then the messages. Small amounts stay in memory; beyond a few MiB they
// go to a spool file that has no name (or loses its name as soon as it is
// created), on the mailbox's file system where possible, so that a large
// message costs a buffer of memory rather than its size, and nothing is
// left behind by a kill.
class PendingData : public ByteSource
{
public:
    explicit PendingData(FileIo *const &io) : m_io(io) {}
    ~PendingData() override;
    Q_DISABLE_COPY_MOVE(PendingData)

    bool isEmpty() const { return size() == 0; }
    // The lead and the messages.
    quint64 size() const { return quint64(m_lead.size()) + m_bodySize; }
    const QByteArray &lead() const { return m_lead; }
    void setLead(const QByteArray &lead) { m_lead = lead; }
    // The messages alone.
    quint64 bodySize() const { return m_bodySize; }

    // Appends to the messages, spooling beside `mailbox` (or in the
    // temporary directory) once they grow large. False, with errno set and
    // nothing appended, when the spool cannot be made or written.
    [[nodiscard]] bool append(QByteArrayView bytes, const QString &mailbox);
    // Takes the messages back to an earlier size (after a failed append).
    void truncate(quint64 size);
    void clear();
    bool isSpooled() const { return m_spool >= 0; }
    // Reads the lead and the messages as one piece.
    qint64 readAt(quint64 pos, char *out, qint64 size) override;
    // Reads the messages alone.
    qint64 readBody(quint64 pos, char *out, qint64 size);
    // The messages while they are held in memory (empty once spooled).
    const QByteArray &memoryBody() const { return m_memory; }

private:
    [[nodiscard]] bool spill(const QString &mailbox);

    FileIo *const &m_io;
    QByteArray m_lead;
    QByteArray m_memory;
    int m_spool = -1;
    quint64 m_bodySize = 0;
};

} // namespace Morvane
