// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "contentlength.h"
#include "mbox_p.h"
#include "mboxlog.h"
#include "parallelscan.h"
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
// before the entries are built; without it nothing is collected, unless a
// large file is scanned on several threads (see parallelscan.h), which
// collects the lines of every chunk and builds the entries behind them.

namespace Morvane {

namespace {

// Large enough that the per-read cost vanishes, small enough that the
// memory of a load does not depend on the file's size.
constexpr qint64 loadBlockSize = 1024 * 1024;

class IndexBuilder
{
public:
    // `start` is 0 or the offset of a separator line that opens an entry,
    // from which a refresh takes the scan up again.
    IndexBuilder(QList<MBoxEntry> &entries, quint64 start)
        : m_entries(entries), m_origin(start), m_start(start)
    {}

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
        if (pos != m_origin) {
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
    const quint64 m_origin;
    quint64 m_start;
    quint64 m_separatorSize = 0;
};

} // namespace

bool MBoxPrivate::indexFile(QList<MBoxEntry> &into, quint64 from, quint64 to, bool *sawSeparator)
{
    IndexBuilder builder(into, from);
    ProgressMeter progress(progressHandler, to - from);
    if (!honorContentLength && useParallelScan(parallelScan, to - from)) {
        QList<SeparatorScanner::Line> lines;
        if (!scanSeparatorsInParallel(mboxFile, from, to, parallelScan, progress, lines)) {
            // The threads have logged what failed.
            error.set(MBox::IoError,
                      QStringLiteral("Cannot read mbox file %1 up to its end (%2 bytes)")
                          .arg(mboxFile.fileName())
                          .arg(to),
                      true);
            *sawSeparator = false;
            return false;
        }
        for (const auto &line : std::as_const(lines))
            builder.addSeparator(line);
        builder.finish(to);
        progress.finish();
        *sawSeparator = builder.sawSeparator();
        return true;
    }
    SeparatorScanner scanner(from);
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
    QByteArray block(qMin<qint64>(loadBlockSize, qint64(to - from)), Qt::Uninitialized);
    quint64 pos = from;
    // Bytes another program adds while we read are left for the next look:
    // the index describes the file as it was when the scan began.
    while (pos < to) {
        const qint64 got = mboxFile.readAt(pos, block.data(), qMin<qint64>(block.size(), to - pos));
        if (got <= 0) {
            // An index cut short at the error would pass for the whole file.
            if (got < 0) {
                reportFileError("Cannot read mbox file", mboxFile.fileName());
                error.setFromErrno(QStringLiteral("Cannot read mbox file"), mboxFile.fileName(),
                                   true);
            } else {
                qCWarning(mailboxLog) << "mbox file" << mboxFile.fileName() << "ended at" << pos
                                      << "instead of" << to;
                error.set(MBox::ChangedError,
                          QStringLiteral("mbox file %1 was cut short by another program while it "
                                         "was read: load it again")
                              .arg(mboxFile.fileName()),
                          true);
            }
            *sawSeparator = false;
            return false;
        }
        pos += quint64(got);
        scanner.feed(block.constData(), got, found);
        take();
        progress.advance(pos - from);
    }
    scanner.finish(found);
    take();
    if (honorContentLength) {
        // A read that stops short inside [from, to) failed: the bytes were
        // there a moment ago. Taken for the end of the file it would drop a
        // Content-Length claim and give another index without a word.
        bool readFailed = false;
        const auto read = [&](quint64 offset, qsizetype size) {
            QByteArray data = readRange(fileWindow, offset, size);
            if (offset + quint64(data.size()) < qMin(offset + quint64(size), to))
                readFailed = true;
            return data;
        };
        const QList<SeparatorScanner::Line> kept =
            honourContentLength(all, scanner.position(), read);
        if (readFailed) {
            qCWarning(mailboxLog) << "Cannot read the header blocks of mbox file"
                                  << mboxFile.fileName() << "to honour their Content-Length";
            error.set(MBox::IoError,
                      QStringLiteral("Cannot read the header blocks of mbox file %1 to honour "
                                     "their Content-Length")
                          .arg(mboxFile.fileName()),
                      true);
            *sawSeparator = false;
            return false;
        }
        for (const auto &line : kept)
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

void MBox::setLoadThreads(int threads)
{
    Q_D(MBox);
    d->parallelScan.threads = qMax(1, threads);
}

int MBox::loadThreads() const
{
    Q_D(const MBox);
    return d->parallelScan.threads;
}

} // namespace Morvane
