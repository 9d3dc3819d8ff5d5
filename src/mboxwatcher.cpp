// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include <morvane/mboxwatcher.h>

#include "mboxlog.h"
#include "messageidentity.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <sys/stat.h>

// The watcher leans on refresh() for the index and adds what refresh()
// cannot know: which messages a caller has been told about. refresh() says
// Appended when the file only grew and Rewritten when anything else
// happened; after a rewrite the positions say nothing (a mail program that
// writes its own header into the first message moves every message behind
// it), so the messages are matched by identity (see messageidentity.h).
//
// Identities must come from the very file that was indexed. A look
// therefore takes the lock once, refreshes under it (refresh() shares a held
// lock) and reads the header blocks it needs before releasing it: read after
// the lock was released, an offset could already name another message's
// bytes, and a wrong identity now is a message announced twice at the next
// rewrite. The lock is taken only when the file looks changed (identity,
// size, times), so that a quiet mailbox costs one stat per look.
//
// refresh() also says Unchanged for a file that was replaced, or written in
// place, when the new index has every offset and size of the old one (one
// message removed and another of its size added). Such a look reads every
// header block again and compares; a mail program that rewrites its status
// headers in place pays one header read per message for it.
//
// A message is announced once its identity is known: a header read that
// fails is tried again at the next look, and until then the message is
// neither announced nor forgotten.
//
// ### lock() on a mailbox that may be written creates the file when it is
// missing; a removal in the moment between a look's stat() and its lock()
// leaves an empty file in its place. Read-only mailboxes are safe.

namespace Morvane {

namespace {

// A burst of writes (one delivery) gives a burst of reports; one look
// shortly after the first sees the delivery whole more often.
constexpr int settleMs = 50;

// How many looks try to read a header block before the message is known by
// its place.
constexpr int maxFailedReads = 3;

QByteArray placeIdentity(quint64 offset, quint64 size)
{
    return QCryptographicHash::hash("unreadable " + QByteArray::number(offset) + ' ' +
                                        QByteArray::number(size),
                                    QCryptographicHash::Sha256)
        .left(16);
}

// What a look needs to tell whether the file changed since the last one,
// as refresh() tells it: no write goes without moving the change time.
struct FileStamp
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified = {};
    timespec changed = {};

    bool operator==(const FileStamp &other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// False with errno set when the path cannot be examined.
bool stampOf(const QString &fileName, FileStamp *stamp)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(fileName).constData(), &st) != 0)
        return false;
    *stamp = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

} // namespace

class MBoxWatcherPrivate
{
public:
    // What the watcher has done about one message of the index.
    enum class Disposition {
        // Announced, or there before start(): never announced (again).
        Known,
        // New: announced as soon as its identity is known.
        Announce,
        // Came in the place of messages that were there before (a rewrite):
        // announced unless its identity is among theirs.
        Decide,
    };

    struct Tracked
    {
        quint64 offset = 0;
        quint64 separatorSize = 0;
        quint64 messageSize = 0;
        // Empty while the header block has not been read.
        QByteArray identity;
        Disposition disposition = Disposition::Known;
        // Looks that could not read the header block.
        int failedReads = 0;

        bool isAt(const MBoxEntry &entry) const
        {
            return offset == entry.messageOffset() && separatorSize == entry.separatorSize() &&
                   messageSize == entry.messageSize();
        }
    };

    MBoxWatcherPrivate(MBoxWatcher *owner, MBox *watched) : q(owner), mbox(watched) {}

    void watchPaths();
    qsizetype fileEntryCount(const QList<MBoxEntry> &entries, bool trackedIsCurrent) const;
    bool isTracked(const QList<MBoxEntry> &entries, qsizetype count) const;
    void trackAll(const QList<MBoxEntry> &entries, qsizetype count);
    void takeRefresh(const QList<MBoxEntry> &entries, qsizetype count, qsizetype first,
                     MBox::RefreshResult result);
    bool hasUnread() const;
    QByteArray readIdentity(const MBoxEntry &entry, Tracked &t);
    void readIdentities(const QList<MBoxEntry> &entries);
    void verifyUnmoved(const QList<MBoxEntry> &entries);
    bool lockForLook(bool *held);
    void begin();
    void look();
    [[nodiscard]] bool lookAndReport();
    // Each returns false when a slot destroyed the watcher.
    [[nodiscard]] bool reportRemoved();
    [[nodiscard]] bool reportFailure();
    [[nodiscard]] bool announce();

    MBoxWatcher *const q;
    MBox *const mbox;
    QString fileName;
    QFileSystemWatcher fsWatcher;
    QTimer poll;
    QTimer settle;
    int pollInterval = MBoxWatcher::defaultPollInterval;

    // One per message of the file's part of the index, in its order.
    QList<Tracked> tracked;
    // The identities of the messages a rewrite replaced, by how many times
    // each occurs, while Decide entries wait for them.
    QHash<QByteArray, int> replaced;
    FileStamp seen;
    bool seenValid = false;
    bool active = false;
    bool looking = false;
    bool removedReported = false;
    bool failureReported = false;
    bool rewrittenPending = false;
};

void MBoxWatcherPrivate::watchPaths()
{
    const QFileInfo info(fileName);
    // The directory shows the file replaced, removed and back again; the
    // file's own watch ends when it is replaced.
    if (!fsWatcher.directories().contains(info.absolutePath()))
        fsWatcher.addPath(info.absolutePath());
    if (!fsWatcher.files().contains(info.absoluteFilePath()) && info.exists())
        fsWatcher.addPath(info.absoluteFilePath());
}

qsizetype MBoxWatcherPrivate::fileEntryCount(const QList<MBoxEntry> &entries,
                                             bool trackedIsCurrent) const
{
    // Appended messages not yet saved come last in entries(), and only the
    // file's messages are watched.
    if (!mbox->hasPendingMessages())
        return entries.size();
    if (trackedIsCurrent && entries.size() >= tracked.size() && isTracked(entries, tracked.size()))
        return tracked.size();
    // ### The caller changed the index and holds unsaved messages as well:
    // the pending ones lie at or behind the file's end as it was indexed,
    // which the file's size now stands in for.
    const quint64 size = quint64(QFileInfo(fileName).size());
    qsizetype count = 0;
    while (count < entries.size() && entries.at(count).messageOffset() < size)
        ++count;
    return count;
}

bool MBoxWatcherPrivate::isTracked(const QList<MBoxEntry> &entries, qsizetype count) const
{
    if (count != tracked.size())
        return false;
    for (qsizetype i = 0; i < count; ++i) {
        if (!tracked.at(i).isAt(entries.at(i)))
            return false;
    }
    return true;
}

void MBoxWatcherPrivate::trackAll(const QList<MBoxEntry> &entries, qsizetype count)
{
    tracked.clear();
    tracked.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const MBoxEntry &entry = entries.at(i);
        tracked.append({entry.messageOffset(),
                        entry.separatorSize(),
                        entry.messageSize(),
                        {},
                        Disposition::Known});
    }
    replaced.clear();
}

void MBoxWatcherPrivate::takeRefresh(const QList<MBoxEntry> &entries, qsizetype count,
                                     qsizetype first, MBox::RefreshResult result)
{
    if (result == MBox::RefreshResult::Rewritten) {
        first = 0;
        rewrittenPending = true;
    }
    first = qBound(qsizetype(0), first, count);
    // What refresh() indexed anew stands in the place of what the watcher
    // knew from `first` on: usually nothing (a delivery), everything after
    // a rewrite, and our own saved messages when they landed behind another
    // program's delivery.
    for (qsizetype i = first; i < tracked.size(); ++i) {
        const Tracked &old = tracked.at(i);
        if (old.disposition == Disposition::Known && !old.identity.isEmpty())
            ++replaced[old.identity];
    }
    QList<Tracked> next;
    next.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const MBoxEntry &entry = entries.at(i);
        Tracked t{entry.messageOffset(),
                  entry.separatorSize(),
                  entry.messageSize(),
                  {},
                  Disposition::Decide};
        if (i < first && i < tracked.size()) {
            // The same message, grown perhaps (caught while it was being
            // written): read again when it did.
            const Tracked &old = tracked.at(i);
            t.disposition = old.disposition;
            if (old.isAt(entry))
                t.identity = old.identity;
        }
        next.append(t);
    }
    tracked = std::move(next);
}

bool MBoxWatcherPrivate::hasUnread() const
{
    for (const Tracked &t : tracked) {
        if (t.identity.isEmpty())
            return true;
    }
    return false;
}

QByteArray MBoxWatcherPrivate::readIdentity(const MBoxEntry &entry, Tracked &t)
{
    const QByteArray headers = mbox->readMessageHeaders(entry);
    // A header block that does not begin with the entry's separator line
    // was read from bytes that moved: no identity, tried again later.
    const qsizetype separator = qsizetype(t.separatorSize);
    if (separator > 0 && (headers.size() < separator || !headers.startsWith("From ") ||
                          headers.indexOf('\n') != separator - 1)) {
        // A block that stays unreadable must not keep a message from being
        // announced, nor the lock being taken at every look: it is known by
        // its place instead, and may be announced again after a rewrite.
        if (++t.failedReads < maxFailedReads)
            return {};
        qCDebug(mailboxLog) << "Cannot read the header block at offset" << t.offset
                            << "of watched mbox file" << fileName;
        return placeIdentity(t.offset, t.messageSize);
    }
    t.failedReads = 0;
    return messageIdentity(QByteArrayView(headers).sliced(separator), t.messageSize);
}

void MBoxWatcherPrivate::readIdentities(const QList<MBoxEntry> &entries)
{
    // The caller holds the lock, so that the file is the one indexed.
    for (qsizetype i = 0; i < tracked.size() && i < entries.size(); ++i) {
        Tracked &t = tracked[i];
        if (t.identity.isEmpty())
            t.identity = readIdentity(entries.at(i), t);
    }
}

void MBoxWatcherPrivate::verifyUnmoved(const QList<MBoxEntry> &entries)
{
    // The index is as it was, but the file is another one, or was written
    // without changing its size: every message may stand where another
    // stood, with the same sizes (one removed, one of its size added). Only
    // the header blocks tell.
    QList<QByteArray> fresh(tracked.size());
    bool differs = false;
    for (qsizetype i = 0; i < tracked.size() && i < entries.size(); ++i) {
        fresh[i] = readIdentity(entries.at(i), tracked[i]);
        const QByteArray &known = tracked.at(i).identity;
        differs = differs || (!known.isEmpty() && !fresh.at(i).isEmpty() && known != fresh.at(i));
    }
    if (!differs) {
        for (qsizetype i = 0; i < tracked.size(); ++i) {
            if (tracked.at(i).identity.isEmpty())
                tracked[i].identity = fresh.at(i);
        }
        return;
    }
    // A rewrite that left every entry in place.
    for (const Tracked &old : std::as_const(tracked)) {
        if (old.disposition == Disposition::Known && !old.identity.isEmpty())
            ++replaced[old.identity];
    }
    for (qsizetype i = 0; i < tracked.size(); ++i) {
        tracked[i].identity = fresh.at(i);
        tracked[i].disposition = Disposition::Decide;
    }
    rewrittenPending = true;
}

bool MBoxWatcherPrivate::lockForLook(bool *held)
{
    *held = mbox->locked();
    return *held || mbox->lock();
}

void MBoxWatcherPrivate::look()
{
    if (!active || looking)
        return;
    looking = true;
    // The signals are emitted last, so that the state is whole when a slot
    // runs; a slot may destroy the watcher, and this with it.
    if (lookAndReport())
        looking = false;
}

bool MBoxWatcherPrivate::lookAndReport()
{
    watchPaths();
    FileStamp now;
    if (!stampOf(fileName, &now)) {
        if (errno == ENOENT || errno == ENOTDIR)
            return reportRemoved();
        // refresh() examines the path again and says what is wrong with it.
        (void)mbox->refresh();
        seenValid = false;
        return reportFailure();
    }
    const QList<MBoxEntry> before = mbox->entries();
    const qsizetype fileCount = fileEntryCount(before, true);
    const bool callerChanged = !isTracked(before, fileCount);
    if (!callerChanged && seenValid && now == seen && !hasUnread())
        return announce();

    bool held = false;
    if (!lockForLook(&held)) {
        seenValid = false;
        return reportFailure();
    }
    // Taken before the refresh: a write between the two gives one look
    // more, never one less.
    const bool replacedOrWrittenInPlace =
        seenValid && (now.device != seen.device || now.inode != seen.inode ||
                      (now.size == seen.size && !(now == seen)));
    seen = now;
    seenValid = true;
    if (callerChanged) {
        // load(), purge(), save() or refresh() by the caller: that index is
        // what the caller knows, and a rewrite from here on is compared
        // with it.
        trackAll(before, fileCount);
        readIdentities(before);
    }
    qsizetype first = 0;
    const MBox::RefreshResult result = mbox->refresh(&first);
    if (result == MBox::RefreshResult::Failed) {
        if (!held)
            (void)mbox->unlock();
        seenValid = false;
        return QFileInfo::exists(fileName) ? reportFailure() : reportRemoved();
    }
    const QList<MBoxEntry> after = mbox->entries();
    const qsizetype count = after.size() - (before.size() - fileCount);
    takeRefresh(after, count, first, result);
    if (result == MBox::RefreshResult::Unchanged && replacedOrWrittenInPlace && !callerChanged)
        verifyUnmoved(after);
    readIdentities(after);
    const bool released = held || mbox->unlock();
    removedReported = false;
    failureReported = false;
    if (!released && !reportFailure())
        return false;
    return announce();
}

bool MBoxWatcherPrivate::reportRemoved()
{
    seenValid = false;
    if (removedReported)
        return true;
    removedReported = true;
    qCDebug(mailboxLog) << "Watched mbox file" << fileName << "was removed";
    const QPointer<MBoxWatcher> alive(q);
    Q_EMIT q->removed();
    return !alive.isNull();
}

bool MBoxWatcherPrivate::reportFailure()
{
    if (failureReported)
        return true;
    failureReported = true;
    qCDebug(mailboxLog) << "Cannot look at watched mbox file" << fileName << ":"
                        << mbox->errorString();
    const QPointer<MBoxWatcher> alive(q);
    Q_EMIT q->errorOccurred(mbox->error(), mbox->errorString());
    return !alive.isNull();
}

bool MBoxWatcherPrivate::announce()
{
    // Decided before anything is emitted: a slot may start a look of its
    // own (through the event loop) or destroy the watcher.
    QList<std::pair<qsizetype, qsizetype>> runs;
    bool undecided = false;
    for (qsizetype i = 0; i < tracked.size(); ++i) {
        Tracked &t = tracked[i];
        if (t.disposition == Disposition::Known)
            continue;
        if (t.identity.isEmpty()) {
            undecided = undecided || t.disposition == Disposition::Decide;
            continue;
        }
        if (t.disposition == Disposition::Decide) {
            const auto it = replaced.find(t.identity);
            if (it != replaced.end() && *it > 0) {
                --*it;
                t.disposition = Disposition::Known;
                continue;
            }
        }
        t.disposition = Disposition::Known;
        if (!runs.isEmpty() && runs.last().first + runs.last().second == i)
            ++runs.last().second;
        else
            runs.append({i, 1});
    }
    if (!undecided)
        replaced.clear();

    const QPointer<MBoxWatcher> alive(q);
    if (rewrittenPending) {
        rewrittenPending = false;
        Q_EMIT q->rewritten();
    }
    for (const auto &[first, count] : std::as_const(runs)) {
        if (!alive)
            return false;
        Q_EMIT q->messagesAdded(first, count);
    }
    return !alive.isNull();
}

MBoxWatcher::MBoxWatcher(MBox *mbox, QObject *parent)
    : QObject(parent), m_d(std::make_unique<MBoxWatcherPrivate>(this, mbox))
{
    Q_ASSERT(mbox);
    Q_D(MBoxWatcher);
    d->settle.setSingleShot(true);
    d->settle.setInterval(settleMs);
    connect(&d->settle, &QTimer::timeout, this, &MBoxWatcher::check);
    connect(&d->poll, &QTimer::timeout, this, &MBoxWatcher::check);
    const auto soon = [d] {
        if (d->active && !d->settle.isActive())
            d->settle.start();
    };
    connect(&d->fsWatcher, &QFileSystemWatcher::fileChanged, this, soon);
    connect(&d->fsWatcher, &QFileSystemWatcher::directoryChanged, this, soon);
}

MBoxWatcher::~MBoxWatcher() = default;

MBox *MBoxWatcher::mailbox() const
{
    Q_D(const MBoxWatcher);
    return d->mbox;
}

void MBoxWatcher::setPollInterval(int milliseconds)
{
    Q_D(MBoxWatcher);
    d->pollInterval = milliseconds;
    if (!d->active)
        return;
    if (milliseconds > 0)
        d->poll.start(milliseconds);
    else
        d->poll.stop();
}

int MBoxWatcher::pollInterval() const
{
    Q_D(const MBoxWatcher);
    return d->pollInterval;
}

void MBoxWatcherPrivate::begin()
{
    active = true;
    removedReported = false;
    failureReported = false;
    watchPaths();
    if (pollInterval > 0)
        poll.start(pollInterval);
    // The announcements, and the report of a look that failed, come from
    // the event loop, once the caller has returned from start().
    QTimer::singleShot(0, q, &MBoxWatcher::check);
}

bool MBoxWatcher::start()
{
    Q_D(MBoxWatcher);
    if (d->active)
        return true;
    d->fileName = d->mbox->fileName();
    if (d->fileName.isEmpty()) {
        qCDebug(mailboxLog) << "Cannot watch: no mbox file was loaded";
        return false;
    }
    d->rewrittenPending = false;
    d->seenValid = false;

    const QList<MBoxEntry> before = d->mbox->entries();
    d->trackAll(before, d->fileEntryCount(before, false));
    // What came since load() is new; the rest is what the caller has. Read
    // under one lock with the refresh, as every look is.
    FileStamp now;
    bool held = false;
    if (stampOf(d->fileName, &now) && d->lockForLook(&held)) {
        d->seen = now;
        d->seenValid = true;
        qsizetype first = 0;
        const MBox::RefreshResult result = d->mbox->refresh(&first);
        if (result != MBox::RefreshResult::Failed) {
            const QList<MBoxEntry> after = d->mbox->entries();
            const qsizetype count = after.size() - (before.size() - d->tracked.size());
            d->takeRefresh(after, count, first, result);
            // Replaced before anything was known of them, as the contract
            // says: nothing can be told new.
            if (result == MBox::RefreshResult::Rewritten) {
                for (MBoxWatcherPrivate::Tracked &t : d->tracked)
                    t.disposition = MBoxWatcherPrivate::Disposition::Known;
                d->replaced.clear();
            }
        } else {
            d->seenValid = false;
        }
        d->readIdentities(d->mbox->entries());
        if (!held)
            (void)d->mbox->unlock();
    }
    d->begin();
    return true;
}

bool MBoxWatcher::start(const QString &fileName, MBox::LoadOptions options)
{
    Q_D(MBoxWatcher);
    if (d->active) {
        qCDebug(mailboxLog) << "Cannot watch mbox file" << fileName << ": already watching"
                            << d->fileName;
        return false;
    }
    // Taken before the load: a write in between gives one look more.
    FileStamp now;
    const bool stamped = stampOf(fileName, &now);
    // The identities come from the very file that was indexed, under the
    // load's own lock.
    if (!d->mbox->load(fileName, options | MBox::KeepLock))
        return false;
    d->fileName = d->mbox->fileName();
    d->rewrittenPending = false;
    d->seen = now;
    d->seenValid = stamped;
    const QList<MBoxEntry> entries = d->mbox->entries();
    d->trackAll(entries, entries.size());
    d->readIdentities(entries);
    if (!options.testFlag(MBox::KeepLock))
        (void)d->mbox->unlock();
    d->begin();
    return true;
}

void MBoxWatcher::stop()
{
    Q_D(MBoxWatcher);
    d->active = false;
    d->poll.stop();
    d->settle.stop();
    if (!d->fsWatcher.files().isEmpty())
        d->fsWatcher.removePaths(d->fsWatcher.files());
    if (!d->fsWatcher.directories().isEmpty())
        d->fsWatcher.removePaths(d->fsWatcher.directories());
}

bool MBoxWatcher::isActive() const
{
    Q_D(const MBoxWatcher);
    return d->active;
}

void MBoxWatcher::check()
{
    Q_D(MBoxWatcher);
    d->look();
}

} // namespace Morvane
