// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// Mailboxes to purge, and the oracle of the purge crash tests: after a purge
// that was interrupted and recovered, the file holds exactly the messages
// from before the purge or exactly the survivors, byte for byte and in
// order, no journal is left, and loading it again changes nothing.

#include <morvane/mbox.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace TestUtil {

// A mailbox of messages and which of them a purge deletes.
struct PurgeCase
{
    QByteArray file;
    // Each message's bytes, from its separator line to the next one's.
    QList<QByteArray> messages;
    QList<bool> deleted;

    // The file after the purge.
    QByteArray survivors() const;
    // The entries of `mbox`, loaded from `file`, that are to be deleted.
    QList<Morvane::MBoxEntry> toDelete(const Morvane::MBox &mbox) const;
};

// The patterns the crash tests run: "first-only", "every-other",
// "all-but-first", "ninety-percent", "last-only", "huge-behind-small-gap".
QStringList purgePatterns();
// `count` messages of about `size` bytes, deleted after `pattern`.
PurgeCase makePurgeCase(const QString &pattern, int count = 16, int size = 120);

// The mailbox and the journal beside it, to put back before each run.
class PurgeSnapshot
{
public:
    explicit PurgeSnapshot(const QString &mailbox);
    void restore() const;

private:
    QString m_mailbox;
    QString m_journal;
    QByteArray m_mailboxBytes;
    std::optional<QByteArray> m_journalBytes;
};

// The journal path beside `mailbox`.
QString journalBeside(const QString &mailbox);

// Loads `mailbox` with the system's file access, as the next program would,
// and checks the oracle: the file is `original` or `survivors`, no journal
// is left beside it or in `stateDir` (if given), and a second load finds
// nothing to do and changes nothing. `allowOriginal` false demands the
// survivors. Empty when all holds, else what does not.
QString checkRecovered(const QString &mailbox, const QByteArray &original,
                       const QByteArray &survivors, bool allowOriginal = true,
                       const QString &stateDir = QString());

} // namespace TestUtil
