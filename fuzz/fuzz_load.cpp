// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Loading, reading and purging arbitrary bytes. The library reads in large
// blocks and purges through bounded read windows; the line-by-line reference says
// which index, which message bytes and which purged file each must give.

#include "contentlength.h"
#include "entryindex.h"
#include "fuzzcommon.h"
#include "parallelscan.h"
#include "reference.h"
#include "testhooks.h"

#include <morvane/mbox.h>

#include <QDir>
#include <QSet>

#include <optional>

#include <fuzzer/FuzzedDataProvider.h>

using namespace Morvane;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

namespace {

QList<ReferenceEntry> indexOf(const QList<MBoxEntry> &entries)
{
    QList<ReferenceEntry> index;
    for (const MBoxEntry &entry : entries)
        index.append({entry.messageOffset(), entry.separatorSize(), entry.messageSize()});
    return index;
}

QByteArray number(quint64 value)
{
    return QByteArray::number(value);
}

// Both reads of the message at `offset` against the reference.
void checkReads(MBox &mbox, const QByteArray &file, quint64 offset, bool locked = false)
{
    const QByteArray expected = referenceReadRaw(file, offset).value_or(QByteArray());
    const QByteArray actual = mbox.readRawMessage(MBoxEntry(offset));
    FUZZ_CHECK(actual == expected, "readRawMessage differs from the reference",
               "at " + number(offset) + ": " + Fuzz::escaped(expected), actual);
    const QByteArray headers = referenceReadHeaders(file, offset);
    FUZZ_CHECK(mbox.readMessageHeaders(MBoxEntry(offset)) == headers,
               "readMessageHeaders differs from the reference",
               "at " + number(offset) + ": " + Fuzz::escaped(headers),
               mbox.readMessageHeaders(MBoxEntry(offset)));
    FUZZ_CHECK(mbox.locked() == locked, "a read changed the lock", number(offset), QByteArray());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // Taken from the end, so that a plain mbox file is a useful input as it is.
    const auto deleteMask = input.ConsumeIntegral<uint64_t>();
    const bool addInvalid = input.ConsumeBool();
    const QByteArray file = QByteArray::fromStdString(input.ConsumeRemainingBytesAsString());

    static const QString fileName = QDir(Fuzz::scratchDir()).filePath(QStringLiteral("load.mbox"));
    Fuzz::writeFile(fileName, file);

    const QList<ReferenceEntry> expectedIndex = referenceIndex(file);
    const QList<std::pair<quint64, quint64>> separators = referenceSeparatorLines(file);
    // The reference cuts at separator lines alone; the default, which
    // believes Content-Length headers, is held against it below.
    MBox mbox;
    mbox.setHonorContentLength(false);
    const bool loaded = mbox.load(fileName);
    FUZZ_CHECK(loaded == (file.isEmpty() || !separators.isEmpty()), "load() result", file,
               loaded ? QByteArray("true") : QByteArray("false"));
    const QList<MBoxEntry> entries = mbox.entries();
    FUZZ_CHECK(indexOf(entries) == expectedIndex, "load() index differs from the reference",
               describeIndex(expectedIndex), describeIndex(indexOf(entries)));
    // The default believes Content-Length headers as the scan reads them:
    // its index is the one the lines that honourContentLength() keeps (by
    // reading each header block) give, and without a header at all the
    // separator-only one.
    {
        MBox byDefault;
        if ((deleteMask >> 46) & 1 && !file.isEmpty()) {
            byDefault.setLoadThreads(3);
            setLoadChunking(byDefault, 0,
                            qMax(1 + (deleteMask >> 48) % quint64(file.size()),
                                 (quint64(file.size()) + 31) / 32));
        }
        FUZZ_CHECK(byDefault.load(fileName) == loaded, "load() result with Content-Length", file,
                   QByteArray());
        QList<SeparatorScanner::Line> lines;
        for (const auto &[offset, length] : separators)
            lines.append({offset, length});
        const auto read = [&](quint64 offset, qsizetype size) {
            return offset >= quint64(file.size()) ? QByteArray()
                                                  : file.mid(qsizetype(offset), size);
        };
        QList<ReferenceEntry> expected;
        const auto add = [&](quint64 offset, quint64 messageSize, quint64 separatorSize) {
            expected.append({offset, separatorSize, messageSize});
        };
        EntryIndexBuilder<decltype(add)> builder(add, 0);
        for (const SeparatorScanner::Line &line :
             honourContentLength(lines, quint64(file.size()), read))
            builder.addSeparator(line);
        builder.finish(quint64(file.size()));
        if (!file.toLower().contains("content-length"))
            expected = expectedIndex;
        FUZZ_CHECK(indexOf(byDefault.entries()) == expected,
                   "load() index with Content-Length differs", describeIndex(expected),
                   describeIndex(indexOf(byDefault.entries())));
    }

    // Every other file is scanned again in chunks on several threads, the
    // chunk size taken from bits of the mask that the purge below hardly
    // uses; at most 32 chunks keep the threads from costing most of a run.
    if (!file.isEmpty() && (deleteMask >> 47) & 1) {
        const quint64 size = quint64(file.size());
        const quint64 chunkSize = qMax(1 + (deleteMask >> 48) % size, (size + 31) / 32);
        MBox chunked;
        chunked.setLoadThreads(3);
        setLoadChunking(chunked, 0, chunkSize);
        FUZZ_CHECK(chunked.load(fileName) == loaded, "parallel load() result", file, QByteArray());
        FUZZ_CHECK(indexOf(chunked.entries()) == expectedIndex,
                   "parallel load() index differs from the reference", describeIndex(expectedIndex),
                   describeIndex(indexOf(chunked.entries())));
    }

    // Every entry, every line start (most are no separator line), and the
    // end of the file, where the pending data would begin.
    QList<quint64> before;
    for (const MBoxEntry &entry : entries) {
        checkReads(mbox, file, entry.messageOffset());
        before.append(entry.messageOffset());
    }
    // The line starts are read under one held lock, as a run of reads by a
    // mail reader would be; it also keeps the file from being reopened.
    FUZZ_CHECK(mbox.lock(), "lock() failed", QByteArray(), QByteArray());
    int probes = 0;
    for (qsizetype pos = 0; pos < file.size() && probes < 64; ++probes) {
        checkReads(mbox, file, quint64(pos), true);
        const qsizetype lf = file.indexOf('\n', pos);
        pos = lf < 0 ? file.size() : lf + 1;
    }
    checkReads(mbox, file, quint64(file.size()), true);
    FUZZ_CHECK(mbox.unlock(), "unlock() failed", QByteArray(), QByteArray());
    if (!entries.isEmpty()) {
        const quint64 first = entries.constFirst().messageOffset();
        const bool empty = referenceReadRaw(file, first).value_or(QByteArray()).isEmpty();
        FUZZ_CHECK(bool(mbox.readMessage(entries.constFirst())) == !empty,
                   "readMessage() is not null exactly when the raw message is not empty", file,
                   QByteArray());
    }

    // Purge the separator lines the mask picks; these include the last line
    // when it is a separator line without an entry of its own.
    QSet<quint64> deleted;
    QList<MBoxEntry> deletedEntries;
    for (qsizetype i = 0; i < separators.size(); ++i) {
        if (deleteMask & (quint64(1) << (i % 64))) {
            deleted.insert(separators.at(i).first);
            deletedEntries.append(MBoxEntry(separators.at(i).first));
        }
    }
    // The entry in front of the first separator line is deleted like the
    // others.
    if (!entries.isEmpty() && entries.constFirst().separatorSize() == 0 && (deleteMask >> 63)) {
        deleted.insert(0);
        deletedEntries.append(MBoxEntry(0));
    }
    // One offset that is no separator line refuses the whole purge.
    if (addInvalid && !file.isEmpty()) {
        const quint64 offset = deleteMask % quint64(file.size());
        deleted.insert(offset);
        deletedEntries.append(MBoxEntry(offset));
    }
    if (deletedEntries.isEmpty() || !loaded)
        return 0;

    QList<MBoxEntry> expectedLeft;
    for (const MBoxEntry &entry : entries)
        if (!deleted.contains(entry.messageOffset()))
            expectedLeft.append(entry);
    FUZZ_CHECK(indexOf(mbox.entries(deletedEntries)) == indexOf(expectedLeft),
               "entries(deleted) keeps other entries", describeIndex(indexOf(expectedLeft)),
               describeIndex(indexOf(mbox.entries(deletedEntries))));

    QList<QByteArray> survivorBytes;
    for (const MBoxEntry &entry : std::as_const(expectedLeft))
        survivorBytes.append(referenceReadRaw(file, entry.messageOffset()).value_or(QByteArray()));

    const std::optional<ReferencePurge> purged = referencePurge(file, expectedIndex, deleted);
    const QByteArray purgedFile = purged ? purged->file : file;
    QList<std::pair<MBoxEntry, MBoxEntry>> moved{{MBoxEntry(1), MBoxEntry(2)}};
    const bool ok = mbox.purge(deletedEntries, &moved);
    const QByteArray after = Fuzz::readFile(fileName);
    FUZZ_CHECK(ok == purged.has_value(), "purge() result differs from the reference",
               purged ? QByteArray("true") : QByteArray("false"), file);
    FUZZ_CHECK(after == purgedFile, "purge() left other bytes than the reference", purgedFile,
               after);
    FUZZ_CHECK(!mbox.locked(), "purge() left the mailbox locked", QByteArray(), QByteArray());
    if (!ok)
        return 0;

    // The rebuilt index is not what loading the new file would give (a
    // survivor that is a lone separator line can end up as the file's last
    // line): survivors keep their sizes. Every survivor must read as before.
    const QList<MBoxEntry> left = mbox.entries();
    FUZZ_CHECK(indexOf(left) == purged->index, "index after purge() differs from the reference",
               describeIndex(purged->index), describeIndex(indexOf(left)));
    FUZZ_CHECK(left.size() == survivorBytes.size(), "purge() kept another number of entries",
               number(survivorBytes.size()), number(left.size()));
    const bool everything = !entries.isEmpty() && expectedLeft.isEmpty();
    QList<std::pair<quint64, quint64>> expectedMoves;
    for (qsizetype i = 0; i < left.size(); ++i) {
        FUZZ_CHECK(mbox.readRawMessage(left.at(i)) == survivorBytes.at(i),
                   "a message reads differently after purge()", survivorBytes.at(i),
                   mbox.readRawMessage(left.at(i)));
        if (left.at(i).messageOffset() != expectedLeft.at(i).messageOffset())
            expectedMoves.append({expectedLeft.at(i).messageOffset(), left.at(i).messageOffset()});
    }
    QList<std::pair<quint64, quint64>> actualMoves;
    for (const auto &[from, to] : std::as_const(moved)) {
        FUZZ_CHECK(!from.isValid() && !to.isValid(), "moved entries carry sizes", QByteArray(),
                   QByteArray());
        actualMoves.append({from.messageOffset(), to.messageOffset()});
    }
    // Deleting every entry leaves the caller's list alone.
    if (everything)
        expectedMoves = {{1, 2}};
    FUZZ_CHECK(actualMoves == expectedMoves, "purge() reports other moves",
               number(expectedMoves.size()), number(actualMoves.size()));
    return 0;
}
