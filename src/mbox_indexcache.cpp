// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "indexcache.h"
#include "mbox_p.h"
#include "mboxlog.h"

#include <QFileInfo>

#include <time.h>

// How load() and refresh() use the index cache (see indexcache.h).
//
// A cache that passes its own checks is checked against the file: a
// sample of the entries, the first and the last among them, must still
// find their separator lines at their offsets, and the bytes in front of
// the indexed end must be those cached. The cached index then stands in for
// one load() built at the time, and refresh()'s rules take it from there:
// an unchanged file is done, one grown behind its end is indexed from its
// last entry on, anything else is indexed from the start.
//
// The times in the cache are only as fine as the file system's clock: a
// change right behind the one the times show, in the same tick, would not
// change them. Under the lock no mail program writes, but one that does
// not lock could; so an index is cached only when the file had not been
// changed for a while before it was looked at, and did not change while
// it was indexed.

namespace Morvane {

namespace {

// Enough entries that a file rewritten under a cache is caught without a
// scan, few enough to be a handful of reads on a cold disk.
constexpr qsizetype sampleCount = 32;
constexpr qsizetype deliveryRoom = 1024;

qint64 wallClock()
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

quint32 MBoxPrivate::indexCacheSettings() const
{
    return IndexCache::settings(int(quoting), honorContentLength, looseSeparators);
}

FileIdentity MBoxPrivate::identifyForCache()
{
    FileIdentity seen;
    const qint64 now = wallClock();
    if (!mboxFile.identify(&seen))
        return FileIdentity();
    // Changed too recently: a change in the same tick would not show.
    if (now - qMax(seen.modified, seen.changed) < indexCacheQuietTime)
        seen.inode = 0;
    return seen;
}

MBoxPrivate::CacheUse MBoxPrivate::indexFromCache()
{
    const QString name = mboxFile.fileName();
    const QString canonical = QFileInfo(name).canonicalFilePath();
    if (canonical.isEmpty())
        return CacheUse::NotUsed;
    IndexCache cache(io);
    CachedIndex cached;
    QString why;
    if (!cache.read(canonical, indexCacheSettings(), &cached, &why)) {
        qCDebug(mailboxLog).noquote()
            << QStringLiteral("No index cache used for mbox file %1: %2").arg(name, why);
        return CacheUse::NotUsed;
    }
    FileIdentity now;
    if (!mboxFile.identify(&now) || !now.isSameFile(cached.file) || now.size < cached.file.size) {
        qCDebug(mailboxLog).noquote()
            << QStringLiteral("The index cache of mbox file %1 is not used: the file was "
                              "replaced or cut since")
                   .arg(name);
        return CacheUse::NotUsed;
    }

    const quint64 sizeBefore = initialFileSize;
    // The sampled lines and the tail are asked for at once: from a cold
    // disk they then cost one wait, not one each.
    const qsizetype count = cached.count();
    const qsizetype samples = qMin(count, sampleCount);
    const auto sampled = [&](qsizetype k) {
        return samples == 1 ? 0 : qsizetype(qint64(k) * (count - 1) / (samples - 1));
    };
    for (qsizetype k = 0; k < samples; ++k) {
        const CachedEntry entry = cached.at(sampled(k));
        const quint64 back = qMin<quint64>(entry.offset, 3);
        io->willNeed(mboxFile.handle(), entry.offset - back, back + entry.separatorSize);
    }
    io->willNeed(mboxFile.handle(), cached.file.size - quint64(cached.tail.size()),
                 quint64(cached.tail.size()));

    entryList.clear();
    // Room for what was delivered since: growing a list of half a million
    // entries would cost more than indexing the new mail.
    entryList.reserve(count + deliveryRoom);
    for (qsizetype i = 0; i < count; ++i) {
        const CachedEntry entry = cached.at(i);
        entryList.append(makeEntry(entry.offset, entry.messageSize, entry.separatorSize));
    }
    indexedFile = cached.file;
    indexedTail = cached.tail;
    initialFileSize = cached.file.size;
    const auto forget = [&](const char *what) {
        qCDebug(mailboxLog).noquote()
            << QStringLiteral("The index cache of mbox file %1 is not used: %2")
                   .arg(name, QLatin1String(what));
        entryList.clear();
        indexedFile = FileIdentity();
        indexedTail.clear();
        initialFileSize = sizeBefore;
        return CacheUse::NotUsed;
    };

    for (qsizetype k = 0; k < samples; ++k) {
        if (!separatorStillAt(entryList.at(sampled(k))))
            return forget("a separator line is no longer at its offset");
    }
    if (!indexedTailMatches())
        return forget("the bytes in front of its end changed");

    // What refresh() finds may be kept only when the file held still.
    const FileIdentity before = identifyForCache();
    const ErrorState kept = error;
    const MBox::RefreshResult result = refreshIndex(nullptr);
    if (result == MBox::RefreshResult::Failed) {
        error.code = kept.code;
        error.text = kept.text;
        return forget("the file could not be indexed from it");
    }
    if (result == MBox::RefreshResult::Unchanged && indexedFile.isUnchangedSince(cached.file))
        return CacheUse::Unchanged;
    storeIndexCache(before);
    return CacheUse::Updated;
}

void MBoxPrivate::storeIndexCache(const FileIdentity &before)
{
    const QString name = mboxFile.fileName();
    const auto skip = [&](const QString &why) {
        qCDebug(mailboxLog).noquote()
            << QStringLiteral("The index of mbox file %1 is not cached: %2").arg(name, why);
    };
    if (before.inode == 0) {
        skip(QStringLiteral("it changed too recently"));
        return;
    }
    // What was indexed is what `before` saw, and nothing came since.
    if (!before.isUnchangedSince(indexedFile) || before.size != initialFileSize) {
        skip(QStringLiteral("it changed while it was indexed"));
        return;
    }
    const quint64 size = initialFileSize;
    if (quint64(indexedTail.size()) != qMin<quint64>(4096, size)) {
        skip(QStringLiteral("its last bytes could not be read"));
        return;
    }
    const QString canonical = QFileInfo(name).canonicalFilePath();
    if (canonical.isEmpty()) {
        skip(QStringLiteral("its path cannot be resolved"));
        return;
    }
    CachedIndex index;
    index.path = canonical;
    index.settings = indexCacheSettings();
    index.file = indexedFile;
    index.tail = indexedTail;
    const qsizetype count = fileEntryCount();
    index.entries.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const MBoxEntry &entry = entryList.at(i);
        index.entries.append({entry.messageOffset(), entry.messageSize(), entry.separatorSize()});
    }
    QString why;
    IndexCache cache(io);
    if (!cache.write(index, &why))
        skip(why);
}

} // namespace Morvane
