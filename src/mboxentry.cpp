// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include <morvane/mboxentry.h>

#include "mboxentry_p.h"

#include <QDebug>

namespace Morvane {

MBoxEntry::MBoxEntry() : d(new MBoxEntryData) {}

MBoxEntry::MBoxEntry(quint64 offset) : d(new MBoxEntryData)
{
    d->offset = offset;
}

MBoxEntry::MBoxEntry(const MBoxEntry &other) = default;
MBoxEntry::MBoxEntry(MBoxEntry &&other) noexcept = default;
MBoxEntry::~MBoxEntry() = default;
MBoxEntry &MBoxEntry::operator=(const MBoxEntry &other) = default;
MBoxEntry &MBoxEntry::operator=(MBoxEntry &&other) noexcept = default;

bool MBoxEntry::operator==(const MBoxEntry &other) const
{
    return messageOffset() == other.messageOffset();
}

bool MBoxEntry::operator!=(const MBoxEntry &other) const
{
    return !(*this == other);
}

bool MBoxEntry::isValid() const
{
    return messageSize() != 0;
}

// A moved-from entry has no record; it reads as a fresh one.
quint64 MBoxEntry::messageOffset() const
{
    return d ? d->offset : 0;
}

quint64 MBoxEntry::messageSize() const
{
    return d ? d->messageSize : 0;
}

quint64 MBoxEntry::separatorSize() const
{
    return d ? d->separatorSize : 0;
}

QDebug operator<<(QDebug debug, const MBoxEntry &entry)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "MBoxEntry(offset=" << entry.messageOffset()
                    << ", separatorSize=" << entry.separatorSize()
                    << ", messageSize=" << entry.messageSize() << ')';
    return debug;
}

} // namespace Morvane
