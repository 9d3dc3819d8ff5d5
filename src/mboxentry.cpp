// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include <morvane/mboxentry.h>

#include <QDebug>

namespace Morvane {

// Prints an entry for debugging as its offset and two sizes; the saver puts back the caller's
// stream settings, which nospace() changes, on return.
QDebug operator<<(QDebug debug, const MBoxEntry &entry)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "MBoxEntry(offset=" << entry.messageOffset()
                    << ", separatorSize=" << entry.separatorSize()
                    << ", messageSize=" << entry.messageSize() << ')';
    return debug;
}

} // namespace Morvane
