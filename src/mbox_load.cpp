#include "contentlength.h"
#include "mbox_p.h"
#include "mboxlog.h"
#include "progress.h"
#include "separator.h"

// Loading cuts the file into entries at its separator lines. It reads the
// file in large blocks and lets SeparatorScanner find the lines, which gives
// the same index as reading line by line:
//
// - each separator line closes the entry collected before it (unless it is
//   the file's first line at offset 0) and opens the next;
// - the file's last line ends the last entry at the end of the file, also
//   when that line is itself a separator line, which then gets no entry;
// - bytes in front of the first separator line form an entry at offset 0
//   with separator size 0;
// - an entry's message size leaves out the empty line in front of the next
//   separator line and the LF of the message's last line, hence the 2.
//
// With honorContentLength the separator lines are collected first and those
// inside a body delimited by a believable Content-Length header dropped
// before the entries are built; without it nothing is collected.

namespace Morvane {

namespace {

// Large enough that the per-read cost vanishes, small enough that the
// memory of a load does not depend on the file's size.
constexpr qint64 loadBlockSize = 1024 * 1024;

class IndexBuilder
{
public:
    explicit IndexBuilder(QList<MBoxEntry> &entries) : m_entries(entries) {}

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
        if (pos != 0) {
            const quint64 overhead = m_start + m_separatorSize + 2;
            // Two separator lines in a row would give a negative size.
            const quint64 size = pos > overhead ? pos - overhead : 0;
            m_entries.append(MBoxPrivate::makeEntry(m_start, size, m_separatorSize));
        }
        if (nextSeparatorSize != 0)
            m_separatorSize = nextSeparatorSize;
        m_start = pos;
    }

    QList<MBoxEntry> &m_entries;
    SeparatorScanner::Line m_held{0, 0};
    bool m_holding = false;
    quint64 m_start = 0;
    quint64 m_separatorSize = 0;
};

} // namespace

bool MBoxPrivate::indexFile(bool *sawSeparator)
{
    IndexBuilder builder(entryList);
    ProgressMeter progress(progressHandler, initialFileSize);
    SeparatorScanner scanner;
    QList<SeparatorScanner::Line> found;
    QList<SeparatorScanner::Line> all;
    const auto take = [&] {
        if (honorContentLength) {
            all.append(found);
        } else {
            for (const auto &line : std::as_const(found))
                builder.addSeparator(line);
        }
        found.clear();
    };
    QByteArray block(loadBlockSize, Qt::Uninitialized);
    quint64 pos = 0;
    for (;;) {
        const qint64 got = mboxFile.readAt(pos, block.data(), block.size());
        if (got < 0) {
            // An index cut short at the error would pass for the whole file.
            reportFileError("Cannot read mbox file", mboxFile.fileName());
            entryList.clear();
            *sawSeparator = false;
            return false;
        }
        if (got == 0)
            break;
        pos += quint64(got);
        scanner.feed(block.constData(), got, found);
        take();
        progress.advance(pos);
    }
    scanner.finish(found);
    take();
    if (honorContentLength) {
        const auto read = [this](quint64 offset, qsizetype size) {
            return readRange(fileWindow, offset, size);
        };
        for (const auto &line : honourContentLength(all, scanner.position(), read))
            builder.addSeparator(line);
    }
    builder.finish(scanner.position());
    progress.finish();
    *sawSeparator = builder.sawSeparator();
    return true;
}

void MBox::setHonorContentLength(bool honor)
{
    Q_D(MBox);
    d->honorContentLength = honor;
}

bool MBox::honorsContentLength() const
{
    Q_D(const MBox);
    return d->honorContentLength;
}

} // namespace Morvane
