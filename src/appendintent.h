// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "fileio.h"
#include "journaltrust.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace Morvane {

// What a save in place is about to write behind the end of the mailbox,
// recorded and made durable before the first byte of the mailbox changes,
// so that whatever interrupts the save, the next load can tell our complete
// bytes from torn ones and from mail another program wrote behind them.
//
// One intent file per mailbox (`.NAME.append-intent` beside it, or in the
// user's state directory when that directory may not be written), kept and
// reused, so that a save pays one data sync for it and no directory sync.
// The record is kept twice, at 0 and at its slot size (a power of two from
// 64 KiB), each copy with its own checksum; clearing it after the save
// overwrites the two magics, without a sync: a clear lost to a power cut
// leaves a record that the complete data behind it settles.
struct IntentMessage
{
    // From the start of the new data: where the separator line begins and
    // how long the stored message is, empty line included.
    quint64 offset = 0;
    quint64 size = 0;
    quint32 separatorSize = 0;
    quint32 separatorCheck = 0;
    quint32 check = 0;
};

struct IntentRecord
{
    // Higher for a later save, so that of two valid copies the later wins.
    quint64 generation = 0;
    quint64 slotSize = 0;
    quint64 inode = 0;
    // Where the new data begins (the file's size before the save) and how
    // long it is, separating line feeds included.
    quint64 start = 0;
    quint64 length = 0;
    quint32 leadSize = 0;
    // A checksum of the up to 4 KiB in front of `start`: the file the data
    // was written behind.
    quint32 beforeSize = 0;
    quint32 beforeCheck = 0;
    // A checksum per block of the new data, the last block shorter.
    quint32 blockSize = 0;
    QList<quint32> blocks;
    QList<IntentMessage> messages;
};

class AppendIntent
{
public:
    enum class Found {
        // No file, or one whose record was cleared.
        Absent,
        // A complete record of a save that may have been interrupted.
        Pending,
        // A file whose record fails both checksums: its save never got to
        // the mailbox (the record is durable before the mailbox changes).
        Damaged,
        // Something at the path that is not ours to believe (see
        // JournalTrust); reported, left alone.
        Untrusted,
        // It cannot be read.
        Unreadable,
        // Another process holds it: its save is running.
        Busy,
    };

    AppendIntent(FileIo *io, bool sync);
    ~AppendIntent();
    Q_DISABLE_COPY_MOVE(AppendIntent)

    // The places of the intent of `mailbox`, the first one first: beside
    // it, then in the state directory (empty when there is none).
    static QString pathBeside(const QString &mailbox);
    static QString pathInStateDirectory(const QString &mailbox, quint64 inode);

    // Opens the file at `path`, locks it (shared, or exclusive when
    // `writable`, as a save holds it) and reads its record into `record`.
    Found open(const QString &path, const MailboxWriters &writers, bool writable,
               IntentRecord *record, QString *why);
    // Opens the file at `path` for a save, creating it (durably named) when
    // it does not exist; false with errno set, or with `untrusted` set when
    // something not ours is there. A record still pending there is
    // overwritten only with `overwrite` (EEXIST otherwise).
    [[nodiscard]] bool openForSave(const QString &path, const MailboxWriters &writers,
                                   bool createDirectory, bool overwrite, bool *untrusted);
    // Writes `record` (both copies) and makes it durable, unless syncs are
    // off. Sets the record's generation and slot size.
    [[nodiscard]] bool write(IntentRecord *record);
    // Marks the record done. Not synced: see above.
    [[nodiscard]] bool clear();
    QString path() const { return m_path; }
    void close();

    // The blocks an intent uses for `length` bytes of new data: 4 KiB, or
    // more so that a large save keeps its record small.
    static quint32 blockSizeFor(quint64 length);

private:
    std::optional<IntentRecord> readCopy(quint64 offset);

    FileIo *m_io;
    bool m_sync;
    int m_fd = -1;
    QString m_path;
    quint64 m_generation = 0;
    quint64 m_slotSize = 0;
};

} // namespace Morvane
