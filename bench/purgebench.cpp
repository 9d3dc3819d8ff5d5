// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The cost of a journaled purge next to an unjournaled one, on the same
// file in the same run: wall time of purge() (the load before it is not
// timed), bytes written and syncs, for several patterns of deletion and
// both sync modes. The unjournaled compaction, as the library did it before
// purges were journaled (not safe against a kill), lives here: moveAll().
//
//   purgebench --file FILE [--work-dir DIR] [--runs N]
//
// Prints one JSON line per pattern, mode and kind of purge.

#include "fileio.h"
#include "purgeplan.h"
#include "testhooks.h"

#include <morvane/mbox.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace Morvane;

namespace {

// Passes every call on to the system and counts what reaches the disk.
class CountingIo final : public FileIo
{
public:
    quint64 written = 0;
    int syncs = 0;

    int open(const QString &path, OpenMode mode) override { return s->open(path, mode); }
    bool close(int fd) override { return s->close(fd); }
    qint64 readAt(int fd, char *data, qint64 size, quint64 offset) override
    {
        return s->readAt(fd, data, size, offset);
    }
    qint64 writeAt(int fd, const char *data, qint64 size, quint64 offset) override
    {
        const qint64 n = s->writeAt(fd, data, size, offset);
        written += n > 0 ? quint64(n) : 0;
        return n;
    }
    qint64 append(int fd, const char *data, qint64 size, quint64 *landedAt) override
    {
        const qint64 n = s->append(fd, data, size, landedAt);
        written += n > 0 ? quint64(n) : 0;
        return n;
    }
    bool syncData(int fd) override
    {
        ++syncs;
        return s->syncData(fd);
    }
    void startWriteback(int fd, quint64 offset, quint64 size) override
    {
        s->startWriteback(fd, offset, size);
    }
    bool syncDirectory(const QString &directory) override
    {
        ++syncs;
        return s->syncDirectory(directory);
    }
    bool truncate(int fd, quint64 size) override { return s->truncate(fd, size); }
    bool allocate(int fd, quint64 offset, quint64 size) override
    {
        return s->allocate(fd, offset, size);
    }
    bool identify(int fd, FileIdentity *identity) override { return s->identify(fd, identity); }
    bool identifyPath(const QString &path, FileIdentity *identity, bool followLinks) override
    {
        return s->identifyPath(path, identity, followLinks);
    }
    int openTemporary(const QString &directory) override { return s->openTemporary(directory); }
    bool linkTemporary(int fd, const QString &path) override { return s->linkTemporary(fd, path); }
    bool link(const QString &from, const QString &to) override { return s->link(from, to); }
    bool rename(const QString &from, const QString &to) override { return s->rename(from, to); }
    bool remove(const QString &path) override { return s->remove(path); }
    bool createDirectory(const QString &path) override { return s->createDirectory(path); }
    bool setPermissions(int fd, quint32 mode) override { return s->setPermissions(fd, mode); }
    bool tryLock(int fd, RecordLock kind) override { return s->tryLock(fd, kind); }
    bool unlock(int fd) override { return s->unlock(fd); }
    qint64 lockHolder(int fd, RecordLock kind) override { return s->lockHolder(fd, kind); }
    bool touch(int fd) override { return s->touch(fd); }

private:
    FileIo *s = FileIo::system();
};

// Bytes moved per read and write: large enough that the per-call cost
// vanishes, small enough to stay in the caches.
constexpr qint64 moveBlockSize = 1024 * 1024;
// From this size on a survivor is read on its own rather than in a window.
constexpr quint64 directReadSize = 16 * 1024;

// Copies the moves ascending through two bounded buffers: the file is read
// in large windows (deleted bytes in between included) and the survivors
// gathered into an output buffer that is written whenever it is full.
// Writing never overwrites a byte not yet read: every byte lands at or below
// where it came from, and everything in the output buffer came from below
// the read position.
bool moveAll(FileIo *io, int fd, const QList<PurgeMove> &moves)
{
    if (moves.isEmpty())
        return true;
    QByteArray window(moveBlockSize, Qt::Uninitialized);
    QByteArray output(moveBlockSize, Qt::Uninitialized);
    quint64 windowStart = 0;
    qint64 windowSize = 0;
    quint64 outputStart = moves.constFirst().to;
    qint64 outputSize = 0;
    const auto flushOutput = [&] {
        const bool ok = writeAllAt(io, fd, output.constData(), outputSize, outputStart);
        outputStart += quint64(outputSize);
        outputSize = 0;
        return ok;
    };
    for (const PurgeMove &move : moves) {
        for (quint64 done = 0; done < move.size;) {
            const quint64 from = move.from + done;
            const bool inWindow = from >= windowStart && from < windowStart + quint64(windowSize);
            if (!inWindow && move.size - done >= directReadSize) {
                const qint64 n = qMin<qint64>(qint64(move.size - done), output.size() - outputSize);
                if (!readAllAt(io, fd, output.data() + outputSize, n, from))
                    return false;
                outputSize += n;
                done += quint64(n);
                if (outputSize == output.size() && !flushOutput())
                    return false;
                continue;
            }
            if (!inWindow) {
                windowStart = from;
                windowSize = io->readAt(fd, window.data(), window.size(), from);
                if (windowSize <= 0)
                    return false;
            }
            const qint64 n = std::min<qint64>({qint64(move.size - done),
                                               qint64(windowStart + quint64(windowSize) - from),
                                               output.size() - outputSize});
            std::memcpy(output.data() + outputSize, window.constData() + (from - windowStart),
                        size_t(n));
            outputSize += n;
            done += quint64(n);
            if (outputSize == output.size() && !flushOutput())
                return false;
        }
    }
    return flushOutput();
}

// Deletes `deleted` from `path`, indexed as `entries`, without a lock, a
// check or a journal: the moves, a sync, the cut and a sync.
bool purgeUnjournaled(FileIo *io, const QString &path, const QList<MBoxEntry> &entries,
                      const QList<MBoxEntry> &deleted, quint64 size, bool sync)
{
    QSet<quint64> offsets;
    for (const MBoxEntry &entry : deleted)
        offsets.insert(entry.messageOffset());
    const PurgePlan plan = planPurge(entries, offsets, size, size);
    const int fd = io->open(path, FileIo::OpenMode::ReadWrite);
    if (fd < 0)
        return false;
    const bool ok = moveAll(io, fd, plan.moves) && (!sync || io->syncData(fd)) &&
                    (!plan.cuts || io->truncate(fd, plan.newSize)) && (!sync || io->syncData(fd));
    return io->close(fd) && ok;
}

bool copyFile(const QString &from, const QString &to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

QList<MBoxEntry> pick(const QList<MBoxEntry> &entries, const QString &pattern)
{
    QList<MBoxEntry> deleted;
    QRandomGenerator random(17);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        bool take = false;
        if (pattern == QLatin1String("every-other"))
            take = i % 2 == 0;
        else if (pattern == QLatin1String("first-only"))
            take = i == 0;
        else if (pattern == QLatin1String("ninety-percent"))
            take = i % 10 != 5;
        else if (pattern == QLatin1String("one-percent-random"))
            take = random.bounded(100) == 0;
        if (take)
            deleted.append(entries.at(i));
    }
    return deleted;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString file;
    QString workDir;
    int runs = 1;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--file"))
            file = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--work-dir"))
            workDir = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--runs"))
            runs = args.at(i + 1).toInt();
    }
    if (file.isEmpty() || runs < 1) {
        std::fprintf(stderr, "usage: purgebench --file FILE [--work-dir DIR] [--runs N]\n");
        return 2;
    }
    if (workDir.isEmpty())
        workDir = QFileInfo(file).absolutePath();
    const QString work = workDir + QStringLiteral("/purgebench-work.mbox");
    const quint64 size = quint64(QFileInfo(file).size());

    for (const char *pattern :
         {"every-other", "first-only", "ninety-percent", "one-percent-random"}) {
        for (const bool sync : {false, true}) {
            for (const bool journaled : {false, true}) {
                QList<double> times;
                CountingIo io;
                for (int run = 0; run < runs; ++run) {
                    if (!copyFile(file, work))
                        return 1;
                    MBox mbox;
                    mbox.setSyncEnabled(sync);
                    if (!mbox.load(work))
                        return 1;
                    const QList<MBoxEntry> deleted =
                        pick(mbox.entries(), QString::fromLatin1(pattern));
                    io = CountingIo();
                    setFileIo(mbox, &io);
                    QElapsedTimer timer;
                    timer.start();
                    if (journaled
                            ? !mbox.purge(deleted)
                            : !purgeUnjournaled(&io, work, mbox.entries(), deleted, size, sync)) {
                        std::fprintf(stderr, "purge failed\n");
                        return 1;
                    }
                    times.append(double(timer.nsecsElapsed()) / 1e6);
                }
                std::sort(times.begin(), times.end());
                std::printf("{\"file_mb\": %.0f, \"pattern\": \"%s\", \"sync\": %s, "
                            "\"journaled\": %s, \"ms\": %.1f, \"written_mb\": %.1f, "
                            "\"syncs\": %d}\n",
                            double(size) / 1048576.0, pattern, sync ? "true" : "false",
                            journaled ? "true" : "false", times.at(times.size() / 2),
                            double(io.written) / 1048576.0, io.syncs);
                std::fflush(stdout);
            }
        }
    }
    QFile::remove(work);
    return 0;
}
