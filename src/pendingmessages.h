// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "bytesource.h"
#include "fileio.h"

#include <morvane/mboxentry.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace Morvane {

// The appended messages that wait for save(), and the two rules every
// operation on them shares: which entries they are, and what goes in front
// of them when they are written behind the file.
//
// They are laid out as they will be written: the separating line feeds in
// front of the first one (the lead), then the messages. Their entries count
// on that layout behind the file's end as the index knows it (`fileEnd`,
// which the mailbox moves on a save, a refresh or a purge): an entry at or
// behind it is pending, one in front of it is the file's.
//
// Small amounts stay in memory; beyond a few MiB they go to a spool file
// that has no name (or loses its name as soon as it is created), on the
// mailbox's file system where possible, so that a large message costs a
// buffer of memory rather than its size, and nothing is left behind by a
// kill.
class PendingMessages : public ByteSource
{
public:
    PendingMessages(FileIo *const &io, const quint64 &fileEnd) : m_io(io), m_fileEnd(fileEnd) {}
    ~PendingMessages() override;
    Q_DISABLE_COPY_MOVE(PendingMessages)

    // Whether the entry at `offset` is one of these rather than the file's.
    bool holds(quint64 offset) const { return offset >= m_fileEnd; }
    bool holds(const MBoxEntry &entry) const { return holds(entry.messageOffset()); }
    // How many of `entries`, from the first, are the file's: the pending
    // ones come last.
    qsizetype fileEntryCount(const QList<MBoxEntry> &entries) const;
    // Where the pending entry at `offset` begins in the lead and messages.
    quint64 positionOf(quint64 offset) const { return offset - m_fileEnd; }
    // Where it begins in data that `lead` leads instead of lead().
    quint64 positionBehind(quint64 offset, qsizetype lead) const
    {
        return positionOf(offset) - quint64(m_lead.size()) + quint64(lead);
    }
    // How far the pending entries move when the messages land at `start`
    // behind `lead` instead of where they are counted now.
    qint64 shiftTo(quint64 start, qsizetype lead) const
    {
        return qint64(start) + lead - qint64(m_fileEnd) - m_lead.size();
    }

    // How many of a file's last bytes decide what leads a new message.
    static constexpr qsizetype tailSize = 2;
    // What keeps exactly one empty line between the last message of a file
    // that ends in `tail` and a message written behind it.
    static QByteArrayView leadFor(QByteArrayView tail);
    // Reads the tail of the file `fd` of `size` bytes into `tail`; false,
    // with errno set, when it cannot be read.
    [[nodiscard]] static bool readTail(FileIo *io, int fd, quint64 size, QByteArray *tail);
    // Starts the pending messages behind a file that ends in `tail` (while
    // none are pending): sets the lead, and returns where the first message
    // begins.
    quint64 begin(QByteArrayView tail);
    // Fits the lead to a file that ends in `tail` at `end`, and returns how
    // far the pending entries move.
    qint64 moveBehind(quint64 end, QByteArrayView tail);

    bool isEmpty() const { return size() == 0; }
    // The lead and the messages.
    quint64 size() const { return quint64(m_lead.size()) + m_bodySize; }
    const QByteArray &lead() const { return m_lead; }
    // The messages alone.
    quint64 bodySize() const { return m_bodySize; }

    // Appends to the messages, spooling beside `mailbox` (or in the
    // temporary directory) once they grow large. False, with errno set and
    // nothing appended, when the spool cannot be made or written.
    [[nodiscard]] bool append(QByteArrayView bytes, const QString &mailbox);
    // Takes the messages back to `bodySize` bytes (after a failed append);
    // 0 drops them all, lead included.
    void dropFrom(quint64 bodySize);
    void clear();
    bool isSpooled() const { return m_spool >= 0; }
    // Reads the lead and the messages as one piece.
    qint64 readAt(quint64 pos, char *out, qint64 size) override;
    // Reads the messages as they are written behind `lead` instead of
    // lead().
    qint64 readBehind(QByteArrayView lead, quint64 pos, char *out, qint64 size);
    // Reads the messages alone.
    qint64 readBody(quint64 pos, char *out, qint64 size);
    // The messages while they are held in memory (empty once spooled).
    const QByteArray &memoryBody() const { return m_memory; }
    // The errno of the first read of the spool that failed since the last
    // clearReadError(); 0 when none did. A failed read looks like the end
    // of the data to the readers of messages; this tells them apart.
    int readError() const { return m_readError; }
    void clearReadError() { m_readError = 0; }

private:
    [[nodiscard]] bool spill(const QString &mailbox);

    FileIo *const &m_io;
    const quint64 &m_fileEnd;
    QByteArray m_lead;
    QByteArray m_memory;
    int m_spool = -1;
    quint64 m_bodySize = 0;
    int m_readError = 0;
};

} // namespace Morvane
