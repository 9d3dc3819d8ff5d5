// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The cost of a journaled purge next to the unjournaled one, on the same
// file in the same run: wall time of purge() (the load before it is not
// timed), bytes written and syncs, for several patterns of deletion and
// both sync modes.
//
//   purgebench --file FILE [--work-dir DIR] [--runs N]
//
// Prints one JSON line per pattern, mode and kind of purge.

#include "fileio.h"
#include "purgejournal.h"
#include "testhooks.h"

#include <morvane/mbox.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>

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
                    setPurgeTuning(mbox, journaled, 0, 0);
                    if (!mbox.load(work))
                        return 1;
                    const QList<MBoxEntry> deleted =
                        pick(mbox.entries(), QString::fromLatin1(pattern));
                    io = CountingIo();
                    setFileIo(mbox, &io);
                    QElapsedTimer timer;
                    timer.start();
                    if (!mbox.purge(deleted)) {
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
