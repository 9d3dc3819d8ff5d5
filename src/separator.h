// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QByteArrayView>
#include <QList>
#include <QtGlobal>

namespace Morvane {

// True when `line` (raw bytes, with or without its LF) begins with "From "
// and holds two digits, a colon and two digits after that, before any LF.
// This is the byte-level form of the regular expression
// "^From .*[0-9][0-9]:[0-9][0-9]" applied to the line read as Latin-1.
bool isSeparatorLine(QByteArrayView line);

// The one probe for "is there a separator line here": the size of the
// separator line at the front of `data`, up to and including its LF, or all
// of `data` when no LF follows and `data` ends the file (`endsFile`). 0 when
// the first line is no separator line, and when its end lies beyond `data`
// in a file that goes on, since the line cannot be told whole.
qsizetype separatorLineSize(QByteArrayView data, bool endsFile);

// Finds the separator lines of a byte stream that arrives in chunks of any
// size, so that a file is scanned in large blocks without splitting it into
// lines first. The stream is taken to begin at the start of a line. Lines
// are tested as isSeparatorLine() tests them; a separator line is reported
// once its LF (or the end of the stream) has been seen.
class SeparatorScanner
{
public:
    struct Line
    {
        quint64 offset; // from the start of the file (see the constructor)
        quint64 length; // including the LF, if any
        friend bool operator==(const Line &, const Line &) = default;
    };

    // A stream that begins at offset `start` of a file, so that a scan taken
    // up in the middle reports offsets in the file.
    explicit SeparatorScanner(quint64 start = 0) : m_position(start), m_lineStart(start) {}

    // Scans the next `size` bytes and appends the separator lines completed
    // by them to `found`.
    void feed(const char *data, qsizetype size, QList<Line> &found);
    // Ends the stream: a separator line without LF at its end is reported.
    void finish(QList<Line> &found);

    // The offset of the next byte: the start plus the bytes fed so far.
    quint64 position() const { return m_position; }

private:
    enum class State {
        LineStart, // matching "From " at the start of a line
        Ordinary,  // inside a line that cannot be a separator line
        Candidate, // inside a line that begins with "From "
    };

    State m_state = State::LineStart;
    quint64 m_position = 0;  // absolute offset of the next byte
    quint64 m_lineStart = 0; // offset of the line being looked at
    int m_prefixMatched = 0; // bytes of "From " matched at m_lineStart
    bool m_matched = false;  // the candidate line holds its time
    // Classes of the last four bytes of a candidate line, newest in the low
    // byte: 'd' digit, ':' colon, 0 anything else.
    quint32 m_window = 0;
};

} // namespace Morvane
