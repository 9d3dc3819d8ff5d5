// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include "fileio.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtEndian>

// A mailbox's index kept between runs, so that a mail program that opens a
// large mailbox it has seen before does not read the whole file again.
//
// One cache file per mailbox in $XDG_CACHE_HOME/morvane-mbox/ (else
// ~/.cache/morvane-mbox/), named for the mailbox's canonical path. It holds
// what the index was built from (the path, device, inode, size,
// modification and status change times in nanoseconds, the settings that
// change how a file is cut into entries), the last bytes in front of the
// indexed end, and the entries, sealed by one CRC32C.
//
// A cache can only ever save work, never change a result: whatever fails a
// check is ignored and the file indexed as if there were no cache. Reading
// one here checks what can be checked without the mailbox: that it is
// ours (owned by the running user, a regular file with one link, readable
// and writable by its owner alone, reached without following a symbolic
// link, in folders that pass the state directory's checks), undamaged and
// for this path and these settings, and that its entries make sense. The
// mailbox is then asked (see MBoxPrivate::indexFromCache()): a sample of
// separator lines at their recorded offsets and the bytes in front of the
// end, and refresh()'s rules from there.
//
// Self-contained: what it knows of a mailbox is what it stores.

namespace Morvane {

struct CachedEntry
{
    quint64 offset = 0;
    quint64 messageSize = 0;
    quint64 separatorSize = 0;
};

struct CachedIndex
{
    // The mailbox's canonical path.
    QString path;
    // The settings the index was built with (see IndexCache::settings()).
    quint32 settings = 0;
    // The file as indexed; `size` is the indexed size.
    FileIdentity file;
    // The last bytes in front of the indexed end (up to 4 KiB, all of a
    // smaller file).
    QByteArray tail;
    // The entries to write. decode() leaves this empty and the entries
    // where they lie in the cache's bytes (count(), at()): a large mailbox
    // has half a million of them, and they are read once.
    QList<CachedEntry> entries;

    qsizetype count() const { return packed.isEmpty() ? entries.size() : packedCount; }
    CachedEntry at(qsizetype i) const
    {
        if (packed.isEmpty())
            return entries.at(i);
        const char *at = packed.constData() + packedAt + i * 24;
        return {qFromLittleEndian<quint64>(at), qFromLittleEndian<quint64>(at + 8),
                qFromLittleEndian<quint64>(at + 16)};
    }

    // Set by decode(): the cache's bytes, and where the entries begin.
    QByteArray packed;
    qsizetype packedAt = 0;
    qsizetype packedCount = 0;
};

class IndexCache
{
public:
    explicit IndexCache(FileIo *io) : m_io(io) {}

    // The settings that change the index, as one number.
    static quint32 settings(int quoting, bool honorContentLength, bool looseSeparators);

    // The folder the caches go in: $XDG_CACHE_HOME/morvane-mbox when
    // XDG_CACHE_HOME is an absolute path, else $HOME/.cache/morvane-mbox
    // when HOME is an absolute directory owned by the running user. Empty,
    // with `why`, when there is none; the folders are not checked here.
    static QString directory(QString *why);
    // The cache file of the mailbox at `canonicalPath` in `directory`.
    static QString cachePath(const QString &directory, const QString &canonicalPath);

    // Reads the cache of `canonicalPath` for `settings`. False, with `why`
    // for the debug log, when there is none that may be believed.
    [[nodiscard]] bool read(const QString &canonicalPath, quint32 settings, CachedIndex *index,
                            QString *why);
    // Writes `index` as the cache of its path: a new file beside it,
    // renamed over it. False, with `why`, when it could not be written
    // (nothing is left behind).
    [[nodiscard]] bool write(const CachedIndex &index, QString *why);

    // The bytes of a cache file, and back. decode() checks the seal, the
    // layout and that the entries follow each other inside the indexed
    // size; false with `why` for anything else.
    static QByteArray encode(const CachedIndex &index);
    [[nodiscard]] static bool decode(const QByteArray &data, CachedIndex *index, QString *why);

private:
    // The checked folder for caches, created when missing; empty with
    // `why` when none may be used.
    QString checkedDirectory(bool create, QString *why);

    FileIo *m_io;
};

} // namespace Morvane
