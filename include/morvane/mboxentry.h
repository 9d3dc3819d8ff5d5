// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// The entry record, Morvane::MBoxEntry, and the list types built on it.

#include <morvane/mbox_export.h>

#include <QList>

#include <utility>

class QDebug;

namespace Morvane {

/// A handle to one message of a mailbox: where its separator line begins, how
/// long that line is and how long the message stored behind it is.
///
/// Entries are plain values of three numbers, held inline: a copy copies
/// them, and a list of entries is one contiguous array with no allocation
/// per entry. They hold no reference to the mailbox they came from, and
/// MBox::entries() hands out an implicitly shared copy of its list. Only
/// the library sets the sizes: an entry made by a caller holds an offset
/// alone, which is enough to name a message to MBox::readRawMessage() or
/// MBox::purge().
class MORVANE_MBOX_EXPORT MBoxEntry
{
public:
    /// Creates an entry at offset 0 with both sizes 0: invalid.
    MBoxEntry() = default;
    /// Creates an entry that names the message whose separator line begins
    /// at `offset`. Both sizes are 0, so it is invalid, yet it equals the
    /// mailbox's entry at that offset and can be passed to any call that
    /// takes an entry.
    explicit MBoxEntry(quint64 offset) : m_offset(offset) {}
    /// Creates a copy of `other`.
    MBoxEntry(const MBoxEntry &other) = default;
    /// Takes over the values of `other`, which then reads as MBoxEntry().
    MBoxEntry(MBoxEntry &&other) noexcept
        : m_offset(std::exchange(other.m_offset, 0)),
          m_messageSize(std::exchange(other.m_messageSize, 0)),
          m_separatorSize(std::exchange(other.m_separatorSize, 0))
    {}
    /// Destroys the entry; it owns nothing.
    ~MBoxEntry() = default;
    /// Copies the values of `other`; returns this entry.
    MBoxEntry &operator=(const MBoxEntry &other) = default;
    /// Takes over the values of `other`, which then reads as MBoxEntry();
    /// returns this entry.
    MBoxEntry &operator=(MBoxEntry &&other) noexcept
    {
        if (this != &other) {
            m_offset = std::exchange(other.m_offset, 0);
            m_messageSize = std::exchange(other.m_messageSize, 0);
            m_separatorSize = std::exchange(other.m_separatorSize, 0);
        }
        return *this;
    }

    /// Returns true when the two offsets are equal; the sizes are not
    /// compared.
    bool operator==(const MBoxEntry &other) const { return m_offset == other.m_offset; }
    /// Returns true when the two offsets differ.
    bool operator!=(const MBoxEntry &other) const { return !(*this == other); }

    /// Returns true when the message size is not zero. Entries made from an
    /// offset alone, and those in the pairs of MBox::purge(), are invalid.
    bool isValid() const { return m_messageSize != 0; }
    /// Returns the byte position of the separator line in the mailbox file.
    /// For a message appended but not yet saved it is the position the line
    /// will have once saved.
    quint64 messageOffset() const { return m_offset; }
    /// Returns the length of the message as stored behind the separator
    /// line. For an indexed message the final line feed and the empty line
    /// behind it are not counted; for an appended one it is the length of
    /// the quoted content, which is one byte more than the same message gets
    /// when indexed after a save, if that content ends in a line feed.
    quint64 messageSize() const { return m_messageSize; }
    /// Returns the length of the separator line including its line feed; 0
    /// for bytes in front of a file's first separator line.
    quint64 separatorSize() const { return m_separatorSize; }

private:
    friend class MBox;
    friend class MBoxPrivate;
    MBoxEntry(quint64 offset, quint64 messageSize, quint64 separatorSize)
        : m_offset(offset), m_messageSize(messageSize), m_separatorSize(separatorSize)
    {}

    quint64 m_offset = 0;
    quint64 m_messageSize = 0;
    quint64 m_separatorSize = 0;
};

/// The index of a mailbox, as MBox::entries() returns it.
using MBoxEntryList = QList<MBoxEntry>;
/// A message moved by MBox::purge(): first its old position, second its new
/// one, both as offset-only entries.
using MBoxEntryPair = std::pair<MBoxEntry, MBoxEntry>;

/// Writes `entry` to `debug` as "MBoxEntry(offset=..., separatorSize=...,
/// messageSize=...)" and returns `debug`.
MORVANE_MBOX_EXPORT QDebug operator<<(QDebug debug, const MBoxEntry &entry);

} // namespace Morvane

Q_DECLARE_TYPEINFO(Morvane::MBoxEntry, Q_RELOCATABLE_TYPE);
