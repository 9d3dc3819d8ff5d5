// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "purgefixture.h"

#include "testutil.h"

#include <morvane/mbox.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace TestUtil {

// Builds mailboxes with a known set of deletions, puts files back between runs and judges what a
// recovery left. The lists of messages and deletions run in parallel, and file is the messages
// joined in order. survivors() and toDelete() both select by position, so the entries of a loaded
// mailbox must come in the same order. PurgeSnapshot and checkRecovered() find the journal through
// journalBeside().
QByteArray PurgeCase::survivors() const
{
    QByteArray result;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (!deleted.at(i))
            result += messages.at(i);
    }
    return result;
}

QList<Morvane::MBoxEntry> PurgeCase::toDelete(const Morvane::MBox &mbox) const
{
    QList<Morvane::MBoxEntry> result;
    const QList<Morvane::MBoxEntry> entries = mbox.entries();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        // value() gives false beyond the end of the list, so an entry without a counterpart is
        // kept.
        if (deleted.value(i))
            result.append(entries.at(i));
    }
    return result;
}

QStringList purgePatterns()
{
    return {u"first-only"_s,     u"every-other"_s, u"all-but-first"_s,
            u"ninety-percent"_s, u"last-only"_s,   u"huge-behind-small-gap"_s};
}

PurgeCase makePurgeCase(const QString &pattern, int count, int size)
{
    PurgeCase c;
    // bodySize counts the headers too. Lines are added until it is reached, so the last may run
    // past it, and a size of 1 gives headers alone.
    const auto message = [](int number, int bodySize) {
        QByteArray text = "From sender" + QByteArray::number(number) +
                          "@example.org Thu Feb 01 10:20:30 2024\nMessage-Id: <" +
                          QByteArray::number(number) + "@test>\n\n";
        // Bodies differ in every line, so that a byte out of place shows.
        while (text.size() < bodySize)
            text += "line " + QByteArray::number(text.size()) + " of " +
                    QByteArray::number(number) + '\n';
        return text + '\n';
    };
    if (pattern == u"huge-behind-small-gap"_s) {
        // With the defaults, a message of 1920 bytes or more has to move down into the gap of one
        // that is only headers, so its old and new places overlap.
        c.messages = {message(0, size), message(1, 1), message(2, size * count), message(3, size)};
        c.deleted = {false, true, false, false};
    } else {
        for (int i = 0; i < count; ++i) {
            // Sizes vary, so that gaps and survivors do not line up.
            c.messages.append(message(i, size + (i * 37) % (size / 2 + 1)));
            // Stays false for an unknown pattern, which then deletes nothing. Of 16 messages,
            // "ninety-percent" keeps numbers 3 and 13.
            bool deleted = false;
            if (pattern == u"first-only"_s)
                deleted = i == 0;
            else if (pattern == u"every-other"_s)
                deleted = i % 2 == 0;
            else if (pattern == u"all-but-first"_s)
                deleted = i != 0;
            else if (pattern == u"ninety-percent"_s)
                deleted = i % 10 != 3;
            else if (pattern == u"last-only"_s)
                deleted = i == count - 1;
            c.deleted.append(deleted);
        }
    }
    for (const QByteArray &m : std::as_const(c.messages))
        c.file += m;
    return c;
}

QString journalBeside(const QString &mailbox)
{
    const QFileInfo info(mailbox);
    // "/tmp/box" gives "/tmp/.box.purge-journal".
    return info.path() + u"/."_s + info.fileName() + u".purge-journal"_s;
}

PurgeSnapshot::PurgeSnapshot(const QString &mailbox)
    : m_mailbox(mailbox), m_journal(journalBeside(mailbox)), m_mailboxBytes(readFile(mailbox))
{
    // Without a journal the optional stays empty, which differs from a journal of zero bytes.
    if (QFileInfo::exists(m_journal))
        m_journalBytes = readFile(m_journal);
}

void PurgeSnapshot::restore() const
{
    (void)writeFile(m_mailbox, m_mailboxBytes);
    // Removed first, so that a journal left by the last run does not stay when the snapshot had
    // none.
    QFile::remove(m_journal);
    if (m_journalBytes)
        (void)writeFile(m_journal, *m_journalBytes);
}

QString checkRecovered(const QString &mailbox, const QByteArray &original,
                       const QByteArray &survivors, bool allowOriginal, const QString &stateDir)
{
    const auto journals = [&] {
        QStringList left;
        if (QFileInfo::exists(journalBeside(mailbox)))
            left.append(journalBeside(mailbox));
        if (!stateDir.isEmpty()) {
            QDir dir(stateDir + u"/morvane/purge-journals"_s);
            for (const QString &name : dir.entryList(QDir::Files))
                left.append(dir.filePath(name));
        }
        return left;
    };
    {
        // The block ends this object before the file is read and loaded again, so the second load
        // starts afresh.
        Morvane::MBox mbox;
        if (!mbox.load(mailbox))
            return u"the mailbox does not load (recovery %1)"_s.arg(int(mbox.purgeRecovery()));
    }
    const QByteArray now = readFile(mailbox);
    if (now != survivors && !(allowOriginal && now == original)) {
        return u"the file is neither the survivors (%1 bytes) nor the original (%2 bytes) but "
               u"%3 bytes: %4"_s.arg(survivors.size())
                   .arg(original.size())
                   .arg(now.size())
                   .arg(QString::fromLatin1(printable(now, 200)));
    }
    // Looked up after the first load, which has had its chance to finish the purge and drop the
    // journal.
    if (const QStringList left = journals(); !left.isEmpty())
        return u"a journal is left: "_s + left.join(u", "_s);
    Morvane::MBox again;
    if (!again.load(mailbox) || again.purgeRecovery() != Morvane::MBox::NoInterruptedPurge)
        return u"a second load found more to do"_s;
    // Compared with what the first load left, since that may be either of the two accepted states.
    if (readFile(mailbox) != now)
        return u"a second load changed the file"_s;
    return {};
}

} // namespace TestUtil
