// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "contentlength.h"
#include "entryindex.h"
#include "mbox_p.h"
#include "mboxlog.h"
#include "parallelscan.h"
#include "progress.h"
#include "separator.h"

#include <optional>

// Loading cuts the file into entries at its separator lines by the rules
// of entryindex.h. It reads the file in large blocks and lets
// SeparatorScanner find the lines, which gives the same index as reading
// line by line.
//
// With honorContentLength the separator lines are collected first, and the
// header block behind each is probed for Content-Length by the scan itself
// as it passes the block (HeaderBlockFolder), on whichever thread reads it
// (see parallelscan.h); the lines
// inside a body delimited by a believable header are dropped before the
// entries are built. Without it nothing is collected, unless a large file
// is scanned on several threads, which collects the lines of every chunk
// and builds the entries behind them.

namespace Morvane {

namespace {

// Large enough that the per-read cost vanishes, small enough that the
// memory of a load does not depend on the file's size.
constexpr qint64 loadBlockSize = 1024 * 1024;

// Appends the entries of the index to the mailbox's list.
struct AppendEntry
{
    QList<MBoxEntry> *entries;
    void operator()(quint64 offset, quint64 messageSize, quint64 separatorSize) const
    {
        entries->append(MBoxPrivate::makeEntry(offset, messageSize, separatorSize));
    }
};

using IndexBuilder = EntryIndexBuilder<AppendEntry>;

// Writes the entries of the index one behind the other into storage sized
// for them beforehand, without the checks of an append.
struct WriteEntry
{
    MBoxEntry **next;
    void operator()(quint64 offset, quint64 messageSize, quint64 separatorSize) const
    {
        *(*next)++ = MBoxPrivate::makeEntry(offset, messageSize, separatorSize);
    }
};

// Builds the entries of `lines`, the separator lines of [from, to), on the
// threads of `settings` in slices of its linesPerSlice, and appends them to
// `into` in file order; returns whether a separator line was seen. Each
// slice gets a builder of its own that starts at its first line, as a
// refresh starts at one, and ends where the next slice's first line begins:
// the entries are those of one builder over all the lines. The last slice
// holds two lines at least, since the file's last line decides where the
// entry in front of it ends.
bool buildEntries(QList<MBoxEntry> &into, const QList<SeparatorScanner::Line> &lines, quint64 from,
                  quint64 to, const ParallelScanSettings &settings)
{
    const qsizetype count = lines.size();
    const int threads = settings.threads;
    // A few slices per thread even out threads that start late.
    qsizetype slices = threads < 2
                           ? 1
                           : qMin<qsizetype>(qsizetype(threads) * 4,
                                             count / qMax<qsizetype>(1, settings.linesPerSlice));
    const auto sliceStart = [&](qsizetype k) { return k >= slices ? count : count * k / slices; };
    while (slices > 1 && count - sliceStart(slices - 1) < 2)
        --slices;
    if (slices <= 1) {
        IndexBuilder builder(AppendEntry{&into}, from);
        for (const auto &line : lines)
            builder.addSeparator(line);
        builder.finish(to);
        return builder.sawSeparator();
    }
    // Every slice but the last gives exactly one entry per line (the first
    // one more where bytes stand in front of the first line), so each knows
    // where in the index its entries go; the last gives one more at most.
    const qsizetype base = into.size();
    const qsizetype front = lines.constFirst().offset != from ? 1 : 0;
    const qsizetype lastStart = base + front + sliceStart(slices - 1);
    into.resize(lastStart + (count - sliceStart(slices - 1)) + 1);
    MBoxEntry *const entries = into.data();
    MBoxEntry *lastEnd = nullptr;
    runInParallel(threads, std::size_t(slices), [&](std::size_t k) {
        const qsizetype first = sliceStart(qsizetype(k));
        const qsizetype last = sliceStart(qsizetype(k) + 1);
        MBoxEntry *next = entries + base + (k == 0 ? 0 : front + first);
        EntryIndexBuilder<WriteEntry> builder(WriteEntry{&next},
                                              k == 0 ? from : lines.at(first).offset);
        for (qsizetype i = first; i < last; ++i)
            builder.addSeparator(lines.at(i));
        if (last < count) {
            builder.closeBefore(lines.at(last));
            Q_ASSERT(next == entries + base + front + last);
        } else {
            builder.finish(to);
            lastEnd = next;
        }
    });
    into.resize(lastEnd - entries);
    return true;
}

} // namespace

bool MBoxPrivate::indexFile(QList<MBoxEntry> &into, quint64 from, quint64 to, bool *sawSeparator)
{
    IndexBuilder builder(AppendEntry{&into}, from);
    ProgressMeter progress(progressHandler, to - from);
    // The separator lines, when they are collected before the entries are
    // built, and what the header blocks behind them hold.
    QList<SeparatorScanner::Line> lines;
    QList<LineProbe> probes;
    const auto failed = [&] {
        *sawSeparator = false;
        return false;
    };
    const auto headersUnreadable = [&] {
        qCDebug(mailboxLog) << "Cannot read the header blocks of mbox file" << mboxFile.fileName()
                            << "to honour their Content-Length";
        error.set(MBox::IoError,
                  QStringLiteral("Cannot read the header blocks of %1 to honour their "
                                 "Content-Length; check the disk, or load with Content-Length "
                                 "off.")
                      .arg(mboxFile.fileName()));
        return failed();
    };
    if (useParallelScan(parallelScan, to - from)) {
        if (!scanSeparatorsInParallel(mboxFile, from, to, parallelScan, progress, lines,
                                      honorContentLength ? &probes : nullptr, looseSeparators))
            return failed();
    } else {
        // A refresh takes the scan up behind the file's start, where a bare
        // separator line counts only behind an empty line.
        bool afterEmptyLine = true;
        if (looseSeparators && from > 0) {
            const quint64 back = qMin<quint64>(from, 3);
            afterEmptyLine =
                followsEmptyLine(readRange(fileWindow, from - back, qsizetype(back)), from);
        }
        SeparatorScanner scanner(from, looseSeparators, afterEmptyLine);
        std::optional<HeaderBlockFolder> folder;
        if (honorContentLength && !looseSeparators) {
            folder.emplace(probes);
            folder->attach(scanner);
        }
        const auto readHeader = [&](quint64 offset, qsizetype size) {
            return readRange(fileWindow, offset, size);
        };
        QList<SeparatorScanner::Line> found;
        QByteArray block(qMin<qint64>(loadBlockSize, qint64(to - from)), Qt::Uninitialized);
        quint64 pos = from;
        // Bytes another program adds while we read are left for the next
        // look: the index describes the file as it was when the scan began.
        while (pos < to) {
            const qint64 got =
                mboxFile.readAt(pos, block.data(), qMin<qint64>(block.size(), to - pos));
            if (got <= 0) {
                // An index cut short at the error would pass for the whole file.
                if (got < 0) {
                    reportFileError("Cannot read mbox file", mboxFile.fileName());
                    error.setFromErrno(QStringLiteral("Cannot read mbox file"),
                                       mboxFile.fileName(), true);
                } else {
                    qCWarning(mailboxLog) << "mbox file" << mboxFile.fileName() << "ended at"
                                          << pos << "instead of" << to;
                    error.set(MBox::ChangedError,
                              QStringLiteral("mbox file %1 was cut short by another program "
                                             "while it was read: load it again")
                                  .arg(mboxFile.fileName()),
                              true);
                }
                return failed();
            }
            if (folder) {
                folder->setEndsRange(pos + quint64(got) == to);
                scanner.feed(block.constData(), got, lines);
                if (!folder->finishFeed(lines, to, readHeader))
                    return headersUnreadable();
            } else if (honorContentLength) {
                const qsizetype known = lines.size();
                scanner.feed(block.constData(), got, lines);
                if (!probeHeaderBlocks(lines, known, QByteArrayView(block.constData(), got), pos,
                                       to, readHeader, probes))
                    return headersUnreadable();
            } else {
                scanner.feed(block.constData(), got, found);
                for (const auto &line : std::as_const(found))
                    builder.addSeparator(line);
                found.clear();
            }
            pos += quint64(got);
            progress.advance(pos - from);
        }
        scanner.finish(honorContentLength ? lines : found);
        for (const auto &line : std::as_const(found))
            builder.addSeparator(line);
    }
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
        lines = honourContentLength(lines, probes, to, read);
        if (readFailed)
            return headersUnreadable();
    }
    if (!lines.isEmpty()) {
        // Nothing has gone to the builder: the entries are built from the
        // lines, in slices on the scan's threads.
        *sawSeparator = buildEntries(into, lines, from, to, parallelScan);
        progress.finish();
        return true;
    }
    builder.finish(to);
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

void MBox::setQuoting(Quoting quoting)
{
    Q_D(MBox);
    d->quoting = quoting;
}

MBox::Quoting MBox::quoting() const
{
    Q_D(const MBox);
    return d->quoting;
}

void MBox::setSeparatorRule(SeparatorRule rule)
{
    Q_D(MBox);
    d->looseSeparators = rule == Loose;
}

MBox::SeparatorRule MBox::separatorRule() const
{
    Q_D(const MBox);
    return d->looseSeparators ? Loose : Strict;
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
