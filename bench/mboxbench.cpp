// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Times the mailbox operations through the public API only, on a warm page
// cache, and prints one JSON line per run:
//   mboxbench --op OP --file FILE [--runs N] [--threads N]
//             [--work-dir DIR] [--append-source FILE] [--append-count N]
// OP: load, load-content-length, check, read, random-read, random-read-held,
// random-pread, headers, append, append-only, purge, copy, refresh,
// reopen-cold, index-check, verify-purge. append-only is append with
// load(MBox::AppendOnly), as mboxtool append --no-index does. random-read
// times 2000 single reads in a seeded random order, each with its own lock
// (the "messages" of its output are the reads); random-read-held makes them
// under one lock() held throughout; random-pread makes the same reads as
// bare system calls, three ways (see benchRandomPread()), the floor under
// both. --threads sets the threads load()
// scans a large file on (1: the calling thread only). append, purge and
// refresh change a copy of FILE in DIR, made before the clock starts; both
// include the load() that a program would do first. verify-purge is not
// timed: it checks that a purged copy reloads with its survivors intact.
//
// Peak memory is measured per run: the kernel's high-water mark of the
// resident set (VmHWM) is reset through /proc/self/clear_refs before the
// operation, so the peak read afterwards belongs to that operation alone.
// load and load-content-length also print, for their first run, what stays
// resident once the index is loaded and entries() has handed out its list
// (VmRSS growth over the run, the mailbox and the list still held), per
// message; later runs reuse the heap the first one left, so they would show
// next to nothing.

#include <morvane/mbox.h>

#include <parvex/message.h>

#if defined(MORVANE_BENCH_CHECK)
#include "mailboxcheck.h"
#include "testhooks.h"
#endif

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using Morvane::MBoxEntry;

namespace {

// --threads: what setLoadThreads() gets; 0 keeps the library's default.
int threadsOption = 0;

// The library's mailbox with the thread count of the command line.
class MBox : public Morvane::MBox
{
public:
    MBox()
    {
        if (threadsOption > 0)
            setLoadThreads(threadsOption);
    }
};

struct Options
{
    QString op;
    QString file;
    QString workDir;
    QString appendSource;
    int runs = 1;
    int appendCount = 1000;
    // Whether writes are synced before they count as done (the library's
    // default); --sync 0 measures what the syncs cost.
    bool sync = true;
};

// Kilobytes of a "Vm..." line of /proc/self/status, or -1.
long long statusKib(const char *field)
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long long value = -1;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::atoll(line + length + 1);
            break;
        }
    }
    std::fclose(status);
    return value;
}

// False when the kernel does not let the peak be reset; the peak is then
// that of the whole process so far.
bool resetPeakMemory()
{
    std::FILE *refs = std::fopen("/proc/self/clear_refs", "w");
    if (!refs)
        return false;
    const bool ok = std::fputs("5", refs) >= 0;
    return std::fclose(refs) == 0 && ok;
}

class Run
{
public:
    Run()
    {
        m_peakReset = resetPeakMemory();
        m_rssBefore = statusKib("VmRSS");
        m_start = std::chrono::steady_clock::now();
    }

    // With `resident`, also the growth of the resident set since the start
    // of the run, as a whole and per message.
    void report(const Options &options, quint64 bytes, qsizetype messages, quint64 checksum,
                int run, bool resident = false) const
    {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        const long long peak = statusKib("VmHWM");
        char residentFields[128] = "";
        if (resident) {
            const long long grown = statusKib("VmRSS") - m_rssBefore;
            std::snprintf(residentFields, sizeof residentFields,
                          ", \"resident_delta_kib\": %lld, \"resident_bytes_per_message\": %.1f",
                          grown, messages > 0 ? double(grown) * 1024.0 / double(messages) : 0.0);
        }
        std::printf("{\"op\": \"%s\", \"file\": \"%s\", \"run\": %d, \"bytes\": %llu, "
                    "\"messages\": %lld, \"seconds\": %.6f, \"mib_per_s\": %.1f, "
                    "\"rss_before_kib\": %lld, \"peak_kib\": %lld, \"peak_delta_kib\": %lld, "
                    "\"peak_reset\": %s, \"checksum\": %llu%s}\n",
                    qPrintable(options.op), qPrintable(options.file), run,
                    static_cast<unsigned long long>(bytes), static_cast<long long>(messages),
                    seconds, double(bytes) / (1024.0 * 1024.0) / seconds, m_rssBefore, peak,
                    peak - m_rssBefore, m_peakReset ? "true" : "false",
                    static_cast<unsigned long long>(checksum), residentFields);
        std::fflush(stdout);
    }

private:
    std::chrono::steady_clock::time_point m_start;
    long long m_rssBefore = 0;
    bool m_peakReset = false;
};

} // namespace

namespace {

bool fail(const char *what, const QString &file)
{
    std::fprintf(stderr, "mboxbench: %s: %s\n", what, qPrintable(file));
    return false;
}

QString workCopyPath(const Options &options)
{
    return options.workDir + QStringLiteral("/") + QFileInfo(options.file).fileName() +
           QStringLiteral(".work");
}

bool copyFile(const QString &from, const QString &to)
{
    std::error_code error;
    std::filesystem::copy_file(from.toStdString(), to.toStdString(),
                               std::filesystem::copy_options::overwrite_existing, error);
    return !error;
}

// Copies FILE to `work` and loads the copy into `mbox`; false, said, when
// either fails.
bool loadWorkCopy(const Options &options, const QString &work, MBox &mbox)
{
    if (!copyFile(options.file, work))
        return fail("cannot copy", work);
    if (!mbox.load(work))
        return fail("load failed", work);
    return true;
}

bool benchLoad(const Options &options, quint64 size, bool honorContentLength = false)
{
    for (int run = 0; run < options.runs; ++run) {
        MBox mbox;
        mbox.setHonorContentLength(honorContentLength);
        const Run timer;
        if (!mbox.load(options.file))
            return fail("load failed", options.file);
        const QList<Morvane::MBoxEntry> entries = mbox.entries();
        const qsizetype count = entries.size();
        timer.report(options, size, count, quint64(count), run, run == 0);
    }
    return true;
}

// What "mboxtool check FILE" does, without starting the tool.
bool benchCheck(const Options &options, quint64 size)
{
#if defined(MORVANE_BENCH_CHECK)
    for (int run = 0; run < options.runs; ++run) {
        MboxTool::CheckResult result;
        QString error;
        const Run timer;
        if (!MboxTool::checkMailbox(options.file, false, false, &result, &error))
            return fail("check failed", options.file);
        timer.report(options, size, result.messages, quint64(result.findings.size()), run);
    }
    return true;
#else
    Q_UNUSED(size);
    return fail("built without mboxtool (MORVANE_BUILD_TOOLS off)", options.file);
#endif
}

// Reads every message under one lock, as a caller that knows it is about to
// read them all does; with `lockFile`, under a lock file too (mboxtool's
// default lock), whose identity every read checks.
bool benchRead(const Options &options, quint64 size, bool headersOnly, bool lockFile = false)
{
    MBox mbox;
    if (lockFile)
        mbox.setLockType(MBox::NativeLockFile);
    if (!mbox.load(options.file))
        return fail("load failed", options.file);
    const QList<MBoxEntry> entries = mbox.entries();
    for (int run = 0; run < options.runs; ++run) {
        const Run timer;
        if (!mbox.lock())
            return fail("lock failed", options.file);
        quint64 checksum = 0;
        for (const MBoxEntry &entry : entries) {
            const QByteArray data =
                headersOnly ? mbox.readMessageHeaders(entry) : mbox.readRawMessage(entry);
            if (data.isEmpty())
                return fail("empty message read", options.file);
            checksum += quint64(data.size());
        }
        if (!mbox.unlock())
            return fail("unlock failed", options.file);
        timer.report(options, size, entries.size(), checksum, run);
    }
    return true;
}

// Single reads in a seeded random order, each taking and releasing the lock
// itself as a program that reads one message now and then does; the time
// per read is the total over the count.
// The 2000 entries, by index, that random-read and random-pread read.
std::vector<qsizetype> randomReadOrder(qsizetype entries)
{
    constexpr int reads = 2000;
    quint64 state = 20240201;
    std::vector<qsizetype> order(reads);
    for (qsizetype &index : order) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        index = qsizetype((state >> 33) % quint64(entries));
    }
    return order;
}

// Loads `mbox` for the single reads; false, said, when it has no messages.
bool loadForReads(MBox &mbox, const Options &options, QList<MBoxEntry> *entries)
{
    if (!mbox.load(options.file))
        return fail("load failed", options.file);
    *entries = mbox.entries();
    if (entries->isEmpty())
        return fail("no messages", options.file);
    return true;
}

bool benchRandomRead(const Options &options, quint64 size, bool held = false)
{
    MBox mbox;
    QList<MBoxEntry> entries;
    if (!loadForReads(mbox, options, &entries))
        return false;
    // A caller that holds the lock across its reads.
    if (held && !mbox.lock())
        return fail("lock failed", options.file);
    const std::vector<qsizetype> order = randomReadOrder(entries.size());
    const int reads = int(order.size());
    for (int run = 0; run < options.runs; ++run) {
        const Run timer;
        quint64 checksum = 0;
        for (const qsizetype index : order) {
            const QByteArray data = mbox.readRawMessage(entries.at(index));
            if (data.isEmpty())
                return fail("empty message read", options.file);
            checksum += quint64(data.size());
        }
        timer.report(options, size, reads, checksum, run);
    }
    return true;
}

// The floor under random-read: the same reads as bare system calls, each
// pread() taking an entry's separator line and message into a new buffer.
// "random-pread" opens, checks and closes the file around each read, as a
// read under its own lock did before the lock kept its descriptor;
// "random-pread-kept" makes the calls a read under its own lock cannot do
// without once the descriptor is kept: stat() of the path, fcntl() for the
// record lock, fstat() of the descriptor and the pread();
// "random-pread-open-once" keeps one descriptor and only reads.
bool benchRandomPread(const Options &options, quint64 size)
{
    MBox mbox;
    QList<MBoxEntry> entries;
    if (!loadForReads(mbox, options, &entries))
        return false;
    const std::vector<qsizetype> order = randomReadOrder(entries.size());
    const QByteArray path = QFile::encodeName(options.file);
    const auto readOne = [&](int fd, const MBoxEntry &entry) -> qint64 {
        const qint64 want = qint64(entry.separatorSize() + entry.messageSize());
        QByteArray data(want, Qt::Uninitialized);
        return ::pread(fd, data.data(), size_t(want), off_t(entry.messageOffset()));
    };
    const int shared = ::open(path.constData(), O_RDONLY);
    if (shared < 0)
        return fail("cannot open", options.file);
    Options onceOptions = options;
    onceOptions.op = QStringLiteral("random-pread-open-once");
    Options keptOptions = options;
    keptOptions.op = QStringLiteral("random-pread-kept");
    const int kept = ::open(path.constData(), O_RDWR);
    if (kept < 0)
        return fail("cannot open", options.file);
    for (int run = 0; run < options.runs; ++run) {
        {
            const Run timer;
            quint64 checksum = 0;
            for (const qsizetype index : order) {
                const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK);
                struct stat status;
                if (fd < 0 || ::fcntl(fd, F_SETFL, 0) != 0 || ::fstat(fd, &status) != 0)
                    return fail("cannot open", options.file);
                const qint64 got = readOne(fd, entries.at(index));
                ::close(fd);
                if (got <= 0)
                    return fail("cannot read", options.file);
                checksum += quint64(got);
            }
            timer.report(options, size, qsizetype(order.size()), checksum, run);
        }
        {
            const Run timer;
            quint64 checksum = 0;
            for (const qsizetype index : order) {
                struct stat named;
                struct stat open;
                struct flock lock = {};
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                if (::stat(path.constData(), &named) != 0 ||
                    ::fcntl(kept, F_OFD_SETLK, &lock) != 0 || ::fstat(kept, &open) != 0 ||
                    named.st_ino != open.st_ino)
                    return fail("cannot lock", options.file);
                const qint64 got = readOne(kept, entries.at(index));
                if (got <= 0)
                    return fail("cannot read", options.file);
                checksum += quint64(got);
            }
            timer.report(keptOptions, size, qsizetype(order.size()), checksum, run);
        }
        {
            const Run timer;
            quint64 checksum = 0;
            for (const qsizetype index : order) {
                const qint64 got = readOne(shared, entries.at(index));
                if (got <= 0)
                    return fail("cannot read", options.file);
                checksum += quint64(got);
            }
            timer.report(onceOptions, size, qsizetype(order.size()), checksum, run);
        }
    }
    ::close(shared);
    ::close(kept);
    return true;
}

bool benchAppend(const Options &options, quint64 size, bool appendOnly = false,
                 bool compareIntent = false)
{
    // The messages are made before the clock starts, as a program has its
    // new messages in hand before it opens the mailbox.
    std::vector<std::shared_ptr<Parvex::Message>> messages;
    {
        MBox source;
        if (options.appendSource.isEmpty() || !source.load(options.appendSource))
            return fail("cannot load the append source", options.appendSource);
        const QList<MBoxEntry> entries = source.entries();
        for (const MBoxEntry &entry : entries) {
            if (int(messages.size()) == options.appendCount)
                break;
            std::unique_ptr<Parvex::Message> message = source.readMessage(entry);
            if (!message)
                return fail("cannot read the append source", options.appendSource);
            messages.push_back(std::move(message));
        }
        if (int(messages.size()) < options.appendCount)
            return fail("the append source holds too few messages", options.appendSource);
    }

    const QString work = workCopyPath(options);
    if (!copyFile(options.file, work))
        return fail("cannot copy", work);
    if (compareIntent) {
        // The copy's dirty pages would go to the disk with the first sync
        // and be charged to whichever variant comes first.
        QFile copy(work);
        if (!copy.open(QIODevice::ReadOnly) || ::fdatasync(copy.handle()) != 0)
            return fail("cannot sync", work);
    }
    for (int step = 0; step < options.runs * (compareIntent ? 2 : 1); ++step) {
        const int run = compareIntent ? step / 2 : step;
        // With and without the append intent in turns, in one process.
        const bool intent = !compareIntent || (step % 2 == 0) == (run % 2 == 0);
        Options shown = options;
        if (compareIntent)
            shown.op += intent ? QStringLiteral("-with-intent") : QStringLiteral("-without");
        qsizetype count = 0;
        {
            const Run timer;
            MBox mbox;
            Morvane::setAppendIntentEnabled(mbox, intent);
            mbox.setSyncEnabled(options.sync);
            if (!mbox.load(work, appendOnly ? MBox::AppendOnly : MBox::LoadOptions()))
                return fail("load failed", work);
            for (const auto &message : messages) {
                if (!mbox.appendMessage(message).isValid())
                    return fail("append failed", work);
            }
            if (!mbox.save())
                return fail("save failed", work);
            count = mbox.entries().size();
            timer.report(shown, size, count, quint64(QFileInfo(work).size()), run);
        }
        // Undo the append for the next run without copying the file again.
        if (!QFile::resize(work, qint64(size)))
            return fail("cannot cut back", work);
    }
    QFile::remove(work);
    return true;
}

// A mailbox that stays open while mail is delivered: load() once, then the
// first --append-count messages of --append-source are written behind the
// end as a delivery agent writes them (before the clock starts), and
// refresh() picks them up. Each run prints a "load" line for the load() and a
// "refresh" line whose bytes are the delivered bytes; a "refresh-unchanged"
// line times a refresh() of a file that did not change.
bool benchRefresh(const Options &options, quint64 size)
{
    QByteArray delivery;
    {
        MBox source;
        if (options.appendSource.isEmpty() || !source.load(options.appendSource))
            return fail("cannot load the append source", options.appendSource);
        const QList<MBoxEntry> entries = source.entries();
        if (entries.size() < options.appendCount)
            return fail("the append source holds too few messages", options.appendSource);
        QFile file(options.appendSource);
        const qint64 end = entries.size() == options.appendCount
                               ? file.size()
                               : qint64(entries.at(options.appendCount).messageOffset());
        if (!file.open(QIODevice::ReadOnly) || (delivery = file.read(end)).size() != end)
            return fail("cannot read the append source", options.appendSource);
    }

    const QString work = workCopyPath(options);
    if (!copyFile(options.file, work))
        return fail("cannot copy", work);
    {
        // One empty line in front of the first delivered separator line.
        QFile file(work);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(qint64(size) - 2))
            return fail("cannot read", work);
        const QByteArray tail = file.read(2);
        delivery.prepend(tail.endsWith("\n\n") ? "" : tail.endsWith('\n') ? "\n" : "\n\n");
    }
    for (int run = 0; run < options.runs; ++run) {
        MBox mbox;
        {
            Options loadOptions = options;
            loadOptions.op = QStringLiteral("load");
            const Run timer;
            if (!mbox.load(work))
                return fail("load failed", work);
            const qsizetype count = mbox.entries().size();
            timer.report(loadOptions, size, count, quint64(count), run);
        }
        {
            Options unchangedOptions = options;
            unchangedOptions.op = QStringLiteral("refresh-unchanged");
            const Run timer;
            if (mbox.refresh() != MBox::RefreshResult::Unchanged)
                return fail("refresh of an unchanged file changed the index", work);
            timer.report(unchangedOptions, 0, 0, 0, run);
        }
        {
            QFile file(work);
            if (!file.open(QIODevice::Append) || file.write(delivery) != delivery.size())
                return fail("cannot deliver", work);
        }
        {
            const Run timer;
            qsizetype first = 0;
            if (mbox.refresh(&first) != MBox::RefreshResult::Appended)
                return fail("refresh did not find the delivery", work);
            const qsizetype added = mbox.entries().size() - first;
            if (added != options.appendCount)
                return fail("refresh found another number of messages", work);
            timer.report(options, quint64(delivery.size()), added, quint64(first), run);
        }
        if (!QFile::resize(work, qint64(size)))
            return fail("cannot cut back", work);
    }
    QFile::remove(work);
    return true;
}

// Drops what the page cache holds of `path` (written back first, so that
// nothing is kept for being dirty) and returns how many of its pages are
// still resident afterwards (-1 when that cannot be told).
long long dropPages(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    long long resident = -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const long page = ::sysconf(_SC_PAGESIZE);
        void *map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            std::vector<unsigned char> pages(size_t((st.st_size + page - 1) / page));
            if (::mincore(map, size_t(st.st_size), pages.data()) == 0) {
                resident = 0;
                for (unsigned char flag : pages)
                    resident += flag & 1;
            }
            ::munmap(map, size_t(st.st_size));
        }
    } else if (st.st_size == 0) {
        resident = 0;
    }
    ::close(fd);
    return resident;
}

// Opening a mailbox seen before: a copy of FILE in DIR is loaded once with
// the index cache (in DIR/mboxbench-index-cache, so that the user's own is
// left alone), then each run drops the copy's pages and loads it again
// read-only with the cache, as `mboxtool list` does: "reopen-cold"; with
// the cache file's pages dropped too: "reopen-cold-cache-too"; with 20
// messages delivered behind the end since (the copy's pages dropped, the
// delivered ones too): "reopen-cold-grown"; the same with the delivered
// bytes still in the page cache, as right after a delivery:
// "reopen-cold-grown-fresh". One "load-cold" line times a load without the
// cache from a cold page cache, for comparison. The lines' checksum is how
// many of the copy's pages the page cache held after the drop.
bool benchReopenCold(const Options &options, quint64 size)
{
    constexpr int grownMessages = 20;
    const QString work = workCopyPath(options);
    if (!copyFile(options.file, work))
        return fail("cannot copy", work);
    const QString cacheHome = options.workDir + QStringLiteral("/mboxbench-index-cache");
    std::error_code ignored;
    std::filesystem::remove_all(cacheHome.toStdString(), ignored);
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome));

    QByteArray delivery;
    qsizetype expected = 0;
    {
        MBox mbox;
        if (!mbox.load(work))
            return fail("load failed", work);
        const QList<MBoxEntry> entries = mbox.entries();
        expected = entries.size();
        if (entries.size() <= grownMessages)
            return fail("the mailbox holds too few messages", work);
        QFile file(work);
        const qint64 end = qint64(entries.at(grownMessages).messageOffset());
        if (!file.open(QIODevice::ReadOnly) || (delivery = file.read(end)).size() != end)
            return fail("cannot read", work);
        if (!file.seek(qint64(size) - 2))
            return fail("cannot read", work);
        const QByteArray tail = file.read(2);
        delivery.prepend(tail.endsWith("\n\n") ? "" : tail.endsWith('\n') ? "\n" : "\n\n");
    }
    // The library caches only a file left alone for a second.
    (void)dropPages(work);
    ::sleep(2);

    const auto reopen = [&](Options shown, int run, qsizetype count, long long resident) {
        MBox mbox;
        mbox.setReadOnly(true);
        const Run timer;
        if (!mbox.load(work, MBox::UseIndexCache))
            return fail("load failed", work);
        if (mbox.entries().size() != count)
            return fail("the cached load found another number of messages", work);
        timer.report(shown, size, count, quint64(resident), run);
        return true;
    };
    {
        Options shown = options;
        shown.op = QStringLiteral("load-cold");
        const long long resident = dropPages(work);
        MBox mbox;
        mbox.setReadOnly(true);
        const Run timer;
        if (!mbox.load(work, MBox::UseIndexCache))
            return fail("load failed", work);
        timer.report(shown, size, mbox.entries().size(), quint64(resident), 0);
    }
    // The cache just written, and the copy, go to the disk before the
    // clock runs: writeback would wait behind the reads.
    ::sync();
    const QString cacheFolder = cacheHome + QStringLiteral("/morvane-mbox");
    const QStringList caches = QDir(cacheFolder).entryList(QDir::Files);
    if (caches.size() != 1)
        return fail("no index cache was written in", cacheFolder);
    const QString cache = cacheFolder + QLatin1Char('/') + caches.first();

    for (int run = 0; run < options.runs; ++run) {
        Options shown = options;
        shown.op = QStringLiteral("reopen-cold");
        if (!reopen(shown, run, expected, dropPages(work)))
            return false;
    }
    for (int run = 0; run < options.runs; ++run) {
        Options shown = options;
        shown.op = QStringLiteral("reopen-cold-cache-too");
        (void)dropPages(cache);
        if (!reopen(shown, run, expected, dropPages(work)))
            return false;
    }
    // Alternately with the delivered bytes dropped too and, as right after
    // a delivery, still in the page cache.
    for (int run = 0; run < 2 * options.runs; ++run) {
        const bool fresh = run % 2 == 1;
        QFile file(work);
        if (!file.open(QIODevice::ReadWrite) || !file.seek(qint64(size)) ||
            file.write(delivery) != delivery.size() || !file.flush())
            return fail("cannot deliver", work);
        const long long resident = dropPages(work);
        if (fresh && (!file.seek(qint64(size)) || file.read(delivery.size()) != delivery))
            return fail("cannot read", work);
        file.close();
        Options shown = options;
        shown.op =
            fresh ? QStringLiteral("reopen-cold-grown-fresh") : QStringLiteral("reopen-cold-grown");
        if (!reopen(shown, run / 2, expected + grownMessages, resident))
            return false;
        if (!QFile::resize(work, qint64(size)))
            return fail("cannot cut back", work);
    }
    QFile::remove(work);
    std::filesystem::remove_all(cacheHome.toStdString(), ignored);
    return true;
}

bool benchPurge(const Options &options, quint64 size)
{
    const QString work = workCopyPath(options);
    for (int run = 0; run < options.runs; ++run) {
        if (!copyFile(options.file, work))
            return fail("cannot copy", work);
        const Run timer;
        MBox mbox;
        mbox.setSyncEnabled(options.sync);
        if (!mbox.load(work))
            return fail("load failed", work);
        const QList<MBoxEntry> entries = mbox.entries();
        QList<MBoxEntry> deleted;
        deleted.reserve(entries.size() / 2 + 1);
        for (qsizetype i = 0; i < entries.size(); i += 2)
            deleted.append(entries.at(i));
        QList<std::pair<MBoxEntry, MBoxEntry>> moved;
        if (!mbox.purge(deleted, &moved))
            return fail("purge failed", work);
        timer.report(options, size, entries.size(), quint64(moved.size()), run);
    }
    QFile::remove(work);
    return true;
}

// The check a purge makes, under the lock and before it moves anything,
// that the file is still the one the index describes. Each run is a purge
// that names an offset behind the end, so it stops right after the check and
// changes nothing: first on the file as loaded ("index-check-unchanged": one
// status look-up), then on the same bytes with another modification time,
// where every indexed separator line and the last bytes are read again.
bool benchIndexCheck(const Options &options, quint64 size)
{
    const QString work = workCopyPath(options);
    MBox mbox;
    if (!loadWorkCopy(options, work, mbox))
        return false;
    const qsizetype count = mbox.entries().size();
    const QList<MBoxEntry> nothing{MBoxEntry(size + 1)};
    Options unchangedOptions = options;
    unchangedOptions.op = QStringLiteral("index-check-unchanged");
    for (int run = 0; run < options.runs; ++run) {
        const Run timer;
        if (mbox.purge(nothing))
            return fail("a purge of nothing went through", work);
        timer.report(unchangedOptions, 0, count, 0, run);
    }
    {
        QFile file(work);
        const QDateTime later = QFileInfo(work).lastModified().addSecs(60);
        if (!file.open(QIODevice::ReadWrite) ||
            !file.setFileTime(later, QFileDevice::FileModificationTime))
            return fail("cannot change the modification time", work);
    }
    for (int run = 0; run < options.runs; ++run) {
        const Run timer;
        if (mbox.purge(nothing))
            return fail("a purge of nothing went through", work);
        timer.report(options, size, count, 0, run);
    }
    QFile::remove(work);
    return true;
}

// A copy of the whole file under a new name, as save(OTHER) makes it.
bool benchCopy(const Options &options, quint64 size)
{
    const QString work = workCopyPath(options);
    MBox mbox;
    mbox.setSyncEnabled(options.sync);
    if (!mbox.load(options.file))
        return fail("load failed", options.file);
    for (int run = 0; run < options.runs; ++run) {
        QFile::remove(work);
        const Run timer;
        if (!mbox.save(work))
            return fail("copy failed", work);
        timer.report(options, size, mbox.entries().size(), quint64(QFileInfo(work).size()), run);
    }
    QFile::remove(work);
    return true;
}

// Not timed: purges every other message of a copy and checks that the file
// then loads with exactly the surviving messages, byte for byte.
bool verifyPurge(const Options &options)
{
    const QString work = workCopyPath(options);
    MBox mbox;
    if (!loadWorkCopy(options, work, mbox))
        return false;
    const QList<MBoxEntry> entries = mbox.entries();
    QList<MBoxEntry> deleted;
    QList<QByteArray> survivors;
    if (!mbox.lock())
        return fail("lock failed", work);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (i % 2 == 0)
            deleted.append(entries.at(i));
        else
            survivors.append(QCryptographicHash::hash(mbox.readRawMessage(entries.at(i)),
                                                      QCryptographicHash::Sha256));
    }
    if (!mbox.unlock() || !mbox.purge(deleted))
        return fail("purge failed", work);

    MBox reloaded;
    if (!reloaded.load(work))
        return fail("the purged file does not load", work);
    const QList<MBoxEntry> after = reloaded.entries();
    qsizetype same = 0;
    for (qsizetype i = 0; i < after.size() && i < survivors.size(); ++i) {
        if (QCryptographicHash::hash(reloaded.readRawMessage(after.at(i)),
                                     QCryptographicHash::Sha256) == survivors.at(i))
            ++same;
    }
    const bool ok = after.size() == survivors.size() && same == survivors.size();
    std::printf("{\"op\": \"verify-purge\", \"file\": \"%s\", \"messages\": %lld, "
                "\"survivors\": %lld, \"reloaded\": %lld, \"identical\": %lld, \"ok\": %s}\n",
                qPrintable(options.file), qlonglong(entries.size()), qlonglong(survivors.size()),
                qlonglong(after.size()), qlonglong(same), ok ? "true" : "false");
    QFile::remove(work);
    return ok;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: mboxbench --op OP --file FILE [--runs N] [--sync 0|1] [--threads N]\n"
                 "                 [--work-dir DIR] [--append-source FILE] [--append-count N]\n"
                 "OP: load, load-content-length, check, read, random-read, random-read-held,\n"
                 "    random-pread, headers, headers-lock-file, append, append-only,\n"
                 "    append-intent, append-only-intent (with and without the intent), purge,\n"
                 "    copy, refresh, reopen-cold, index-check, verify-purge\n");
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray arg = argv[i];
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (arg == "--op")
            options.op = value;
        else if (arg == "--file")
            options.file = value;
        else if (arg == "--runs")
            options.runs = value.toInt();
        else if (arg == "--work-dir")
            options.workDir = value;
        else if (arg == "--append-source")
            options.appendSource = value;
        else if (arg == "--append-count")
            options.appendCount = value.toInt();
        else if (arg == "--threads")
            threadsOption = value.toInt();
        else if (arg == "--sync")
            options.sync = value != QStringLiteral("0");
        else {
            usage();
            return 2;
        }
    }
    if (argc % 2 == 0 || options.file.isEmpty() || options.runs < 1) {
        usage();
        return 2;
    }
    const QFileInfo info(options.file);
    if (!info.isFile())
        return fail("no such file", options.file) ? 0 : 1;
    if (options.workDir.isEmpty())
        options.workDir = info.absolutePath();
    const quint64 size = quint64(info.size());

    bool ok = false;
    if (options.op == QStringLiteral("load"))
        ok = benchLoad(options, size);
    else if (options.op == QStringLiteral("load-content-length"))
        ok = benchLoad(options, size, true);
    else if (options.op == QStringLiteral("check"))
        ok = benchCheck(options, size);
    else if (options.op == QStringLiteral("read"))
        ok = benchRead(options, size, false);
    else if (options.op == QStringLiteral("random-read"))
        ok = benchRandomRead(options, size);
    else if (options.op == QStringLiteral("random-read-held"))
        ok = benchRandomRead(options, size, true);
    else if (options.op == QStringLiteral("random-pread"))
        ok = benchRandomPread(options, size);
    else if (options.op == QStringLiteral("headers"))
        ok = benchRead(options, size, true);
    else if (options.op == QStringLiteral("headers-lock-file"))
        ok = benchRead(options, size, true, true);
    else if (options.op == QStringLiteral("append"))
        ok = benchAppend(options, size);
    else if (options.op == QStringLiteral("append-intent"))
        ok = benchAppend(options, size, false, true);
    else if (options.op == QStringLiteral("append-only-intent"))
        ok = benchAppend(options, size, true, true);
    else if (options.op == QStringLiteral("append-only"))
        ok = benchAppend(options, size, true);
    else if (options.op == QStringLiteral("purge"))
        ok = benchPurge(options, size);
    else if (options.op == QStringLiteral("reopen-cold"))
        ok = benchReopenCold(options, size);
    else if (options.op == QStringLiteral("copy"))
        ok = benchCopy(options, size);
    else if (options.op == QStringLiteral("refresh"))
        ok = benchRefresh(options, size);
    else if (options.op == QStringLiteral("index-check"))
        ok = benchIndexCheck(options, size);
    else if (options.op == QStringLiteral("verify-purge"))
        ok = verifyPurge(options);
    else
        usage();
    return ok ? 0 : 1;
}
