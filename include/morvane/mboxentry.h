#pragma once

#include <morvane/mbox_export.h>

#include <QList>
#include <QSharedDataPointer>

#include <utility>

class QDebug;

namespace Morvane {

class MBoxEntryData;

// A handle to one message of a mailbox: where its separator line begins, how
// long that line is and how long the message stored behind it is. Entries
// are small shared values; they hold no reference to the mailbox.
class MORVANE_MBOX_EXPORT MBoxEntry
{
public:
    // An entry at offset 0 with both sizes 0: invalid.
    MBoxEntry();
    // An entry that names the message whose separator line begins at
    // `offset`; both sizes are 0, so it is invalid, yet it equals the
    // mailbox's entry at that offset and can be passed to any call that
    // takes an entry.
    explicit MBoxEntry(quint64 offset);
    MBoxEntry(const MBoxEntry &other);
    MBoxEntry(MBoxEntry &&other) noexcept;
    ~MBoxEntry();
    MBoxEntry &operator=(const MBoxEntry &other);
    MBoxEntry &operator=(MBoxEntry &&other) noexcept;

    // Entries are equal when their offsets are; the sizes are not compared.
    bool operator==(const MBoxEntry &other) const;
    bool operator!=(const MBoxEntry &other) const;

    // True when the message size is not zero.
    bool isValid() const;
    // Byte position of the separator line in the mailbox file.
    quint64 messageOffset() const;
    // Length of the message as stored behind the separator line.
    quint64 messageSize() const;
    // Length of the separator line including its line feed.
    quint64 separatorSize() const;

private:
    friend class MBox;
    friend class MBoxPrivate;
    friend class MBoxEntryBuilder;
    QSharedDataPointer<MBoxEntryData> d;
};

// The index of a mailbox, and the pairs a purge reports: first the message's
// old position, second its new one.
using MBoxEntryList = QList<MBoxEntry>;
using MBoxEntryPair = std::pair<MBoxEntry, MBoxEntry>;

MORVANE_MBOX_EXPORT QDebug operator<<(QDebug debug, const MBoxEntry &entry);

} // namespace Morvane

Q_DECLARE_TYPEINFO(Morvane::MBoxEntry, Q_RELOCATABLE_TYPE);
