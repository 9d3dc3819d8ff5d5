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

// The loose rule of MBox::Loose: besides the lines above, a bare line
// "From " + one word without spaces (an address, a local name, "-") with
// nothing behind it but spaces (and the CR of a CR LF) separates messages,
// but only where the line in front of it is empty or none is. Mail bodies
// hold such lines often enough ("From me" closing a letter) that anything
// looser would cut messages apart.
bool isBareSeparatorLine(QByteArrayView line);
// Whether the line that begins at offset `at` of a file follows an empty
// line (LF or CR LF) or starts the file; `before` holds the bytes of the
// file in front of `at`, at least the last three when there are that many.
bool followsEmptyLine(QByteArrayView before, quint64 at);
// separatorLineSize() that also takes a bare line when `bareAllowed` (the
// loose rule is in force and the line follows an empty line).
qsizetype separatorLineSize(QByteArrayView data, bool endsFile, bool bareAllowed);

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
    // With `loose`, also reports the bare lines of isBareSeparatorLine()
    // that follow an empty line; `afterEmptyLine` tells whether the line at
    // `start` does (followsEmptyLine()), so that a scan taken up in the
    // middle reports what one over the whole file reports.
    SeparatorScanner(quint64 start, bool loose, bool afterEmptyLine)
        : m_position(start), m_lineStart(start), m_loose(loose), m_bareStart(start),
          m_previousEmpty(afterEmptyLine)
    {}

    // Scans the next `size` bytes and appends the separator lines completed
    // by them to `found`.
    void feed(const char *data, qsizetype size, QList<Line> &found);
    // Ends the stream: a separator line without LF at its end is reported.
    void finish(QList<Line> &found);

    // Called when the strict rule completes a separator line inside the
    // bytes fed (not for the one finish() reports), with the bytes from the
    // end of that line to the end of the bytes at hand and the line's index
    // in `found`. It returns how many of those bytes the scan may pass
    // over: 0, or the distance to a line start in front of which it has
    // looked at every line start as the strict rule would, and found no
    // separator line. Not used with `loose`, whose bare lines it would miss.
    using LineHook = qsizetype (*)(void *context, QByteArrayView rest, qsizetype line);
    void setLineHook(LineHook hook, void *context)
    {
        m_hook = hook;
        m_hookContext = context;
    }

    // The offset of the next byte: the start plus the bytes fed so far.
    quint64 position() const { return m_position; }

private:
    void feedStrict(const char *data, qsizetype size, QList<Line> &found);
    void finishStrict(QList<Line> &found);
    void feedBare(quint64 base, const char *data, qsizetype size, QList<Line> &found);
    void finishBare(QList<Line> &found);
    void mergeFound(QList<Line> &found);
    bool bareComplete() const
    {
        return (m_bare == Bare::Word && m_bareMatched > 0) || m_bare == Bare::Trailing ||
               m_bare == Bare::Cr;
    }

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
    LineHook m_hook = nullptr;
    void *m_hookContext = nullptr;

    // The loose rule's own pass, byte by byte: it runs only with `loose`.
    enum class Bare {
        Prefix,   // matching "From "
        Word,     // inside the word
        Trailing, // spaces behind the word
        Cr,       // a CR behind the word or its spaces
        No,       // the line cannot be a bare separator line
    };
    bool m_loose = false;
    Bare m_bare = Bare::Prefix;
    quint64 m_bareStart = 0;     // offset of the line the pass looks at
    qsizetype m_bareLength = 0;  // its bytes so far, capped at 2
    qsizetype m_bareMatched = 0; // bytes of "From " or of the word
    bool m_previousEmpty = true;
    bool m_lastCr = false;
    QList<Line> m_strictFound;
    QList<Line> m_bareFound;
};

} // namespace Morvane
