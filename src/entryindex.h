// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "separator.h"

#include <QtGlobal>

namespace Morvane {

// The rules that turn a file's separator lines into its entries, kept in one
// place so that load(), refresh() and the tool's check number the messages
// alike:
//
// - each separator line closes the entry collected before it (unless it is
//   the first line at `origin`) and opens the next;
// - the file's last line ends the last entry at the end of the file, also
//   when that line is itself a separator line, which then gets no entry;
// - bytes in front of the first separator line form an entry at offset 0
//   with separator size 0, and so does a separator line that is the whole
//   file;
// - an entry's message size leaves out the empty line in front of the next
//   separator line and the LF of the message's last line, hence the 2.
//
// `Add` is called as add(offset, messageSize, separatorSize) for every
// entry, in file order.
template<typename Add> class EntryIndexBuilder
{
public:
    // `origin` is 0 or the offset of a separator line that opens an entry,
    // from which a refresh takes the scan up again.
    EntryIndexBuilder(Add add, quint64 origin) : m_add(add), m_origin(origin), m_start(origin) {}

    // Called for every separator line, in file order.
    void addSeparator(const SeparatorScanner::Line &line)
    {
        // Whether this line is the file's last one is known only once the
        // next separator or the end of the file shows up.
        if (m_holding)
            closeAt(m_held.offset, m_held.length);
        m_held = line;
        m_holding = true;
    }

    // Ends the entries at `next`, a separator line behind all those given
    // and not the file's last one, which opens no entry here: the entries
    // are those that addSeparator(next) and one more line would give, and
    // another builder that starts at `next` as its origin gives the rest.
    void closeBefore(const SeparatorScanner::Line &next)
    {
        if (m_holding) {
            closeAt(m_held.offset, m_held.length);
            m_holding = false;
        }
        closeAt(next.offset, next.length);
    }

    void finish(quint64 fileSize)
    {
        if (m_holding) {
            const bool lastLine = m_held.offset + m_held.length == fileSize;
            closeAt(lastLine ? fileSize : m_held.offset, m_held.length);
            m_holding = false;
        }
        // A last line that is not a separator line ends the last entry.
        if (m_separatorSize != 0 && m_start != fileSize)
            closeAt(fileSize, 0);
    }

    bool sawSeparator() const { return m_separatorSize != 0 || m_holding; }

private:
    // Ends the entry collected so far at `pos`; a separator line of
    // `nextSeparatorSize` bytes (0 for the end of the file) opens the next.
    void closeAt(quint64 pos, quint64 nextSeparatorSize)
    {
        if (pos != m_origin) {
            const quint64 overhead = m_start + m_separatorSize + 2;
            // Two separator lines in a row would give a negative size.
            const quint64 size = pos > overhead ? pos - overhead : 0;
            m_add(m_start, size, m_separatorSize);
        }
        if (nextSeparatorSize != 0)
            m_separatorSize = nextSeparatorSize;
        m_start = pos;
    }

    Add m_add;
    SeparatorScanner::Line m_held{0, 0};
    bool m_holding = false;
    const quint64 m_origin;
    quint64 m_start;
    quint64 m_separatorSize = 0;
};

} // namespace Morvane
