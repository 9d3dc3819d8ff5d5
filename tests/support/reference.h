// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// Straightforward line-by-line versions of the mbox format algorithms. They
// favour being obviously right over being fast: the library's block-based
// code is checked against them, by the tests and by the fuzzers. Every
// function works on a whole file or message held in memory.
//
// A line is the bytes up to and including the next LF, or up to the end of
// the data when no LF follows.

#include <QByteArray>
#include <QDebug>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace Morvane {

// One entry of an index as loading builds it.
struct ReferenceEntry
{
    quint64 offset = 0;        // first byte of the entry's separator line
    quint64 separatorSize = 0; // 0 for bytes in front of the first separator line
    quint64 messageSize = 0;

    friend bool operator==(const ReferenceEntry &, const ReferenceEntry &) = default;
};

QDebug operator<<(QDebug debug, const ReferenceEntry &entry);
// The index as text, one entry per line, for failure messages.
QByteArray describeIndex(const QList<ReferenceEntry> &index);

// The separator test as a regular expression: "^From .*[0-9][0-9]:[0-9][0-9]"
// on the line read as Latin-1.
bool referenceIsSeparatorLine(const QByteArray &line);

// The bytes are cut into lines; the result lists the offset and length of
// every line that referenceIsSeparatorLine() accepts, in file order.
QList<std::pair<quint64, quint64>> referenceSeparatorLines(const QByteArray &data);

// The index that loading `file` gives: each separator line closes the entry
// before it and opens the next; the file's last line closes the last entry
// at the end of the file (a separator line there gets no entry); bytes in
// front of the first separator line form an entry with separator size 0.
// A message size whose formula would go below zero is 0.
QList<ReferenceEntry> referenceIndex(const QByteArray &file);

// The message whose separator line begins at `offset`: every line up to the
// next separator line or the end of the file, the last LF dropped, the From
// quoting undone. nullopt when no separator line begins at `offset` (also
// for an offset at or beyond the end of the file). At offset 0, the bytes
// in front of the first separator line, or a separator line that is the
// whole file, are returned as they are.
std::optional<QByteArray> referenceReadRaw(const QByteArray &file, quint64 offset);

// The line at `offset` and the lines behind it, up to the first empty line
// (LF or CR LF alone), the next separator line or the line that reaches the
// end of the file, none of which is included. Empty for an offset at or
// beyond the end of the file.
QByteArray referenceReadHeaders(const QByteArray &file, quint64 offset);

// Reversible quoting: every line made of zero or more '>' and "From " gains one
// '>' in front; unquoting takes one '>' from every line made of one or more
// '>' and "From ". The first line and a last line without LF count.
QByteArray referenceQuote(const QByteArray &content);
QByteArray referenceUnquote(const QByteArray &content);

struct ReferencePurge
{
    QByteArray file;
    // The index the walk rebuilds: entries in front of the first deleted
    // one unchanged, moved ones at their new offsets with their old sizes.
    QList<ReferenceEntry> index;
};

// Purging the entries at `deletedOffsets` from `file`, loaded as `index`:
// survivors behind the first deleted entry move down, each taking
// everything up to the next entry's separator line, and the file is cut.
// nullopt when an offset does not point at a separator line (the purge is
// refused and the file stays as it was); offset 0 of a non-empty file always
// counts, since the bytes in front of the first separator line start there. Offsets of separator
// lines that are not in the index are accepted and change nothing.
std::optional<ReferencePurge> referencePurge(const QByteArray &file,
                                             const QList<ReferenceEntry> &index,
                                             const QSet<quint64> &deletedOffsets);

} // namespace Morvane
