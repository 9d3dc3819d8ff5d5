// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// The mailbox watcher, Morvane::MBoxWatcher.

#include <morvane/mbox.h>
#include <morvane/mbox_export.h>

#include <QObject>
#include <QString>

#include <memory>

namespace Morvane {

class MBoxWatcherPrivate;

/// Follows one mailbox file and says what other programs did to it: which
/// messages arrived, when the file was rewritten, removed and back again.
///
/// The watcher works on an MBox that the caller owns, configures and loads
/// (through start(fileName), or load() and then start()): its lock type,
/// lock file, unlock timeout, read-only flag and Content-Length setting are
/// the ones every look uses, and the caller reads the messages the watcher
/// announces through that same MBox. The
/// MBox must outlive the watcher, belong to the same thread and stay bound
/// to the same file. A watcher that only reads should be given a read-only
/// MBox: a writable one with NoLock creates an empty file where a removed
/// mailbox was, should a look's read come in the moment after the removal.
///
/// It looks at the mailbox when the file system reports a change of the
/// file or of its directory (a burst of reports gives one look, shortly
/// after the first), and also every pollInterval() milliseconds, since
/// reports do not come on network file systems and a watch on a file ends
/// when the file is replaced by a rename. Each look is one MBox::refresh(),
/// which reads nothing and takes no lock while the file is as it was. Looks
/// happen in the owning thread's event loop only.
///
/// Every message is announced once, in file order, and no message twice.
/// After a rewrite (a purge by another program, a replacement by a rename,
/// a mail program writing its own headers into messages) the new index is
/// compared with the old one by message identity, and only the messages
/// that were not there before are announced. That includes a rewrite that
/// leaves every offset and size as it was (one message removed, one of the
/// same size added), which MBox::refresh() reports as Unchanged: when the
/// file was replaced, or written without changing its size, the watcher
/// reads the header blocks again to tell. A message's identity is its
/// Message-ID; without one, a digest of its header lines (leaving out the
/// headers mail programs add or change in messages they keep: Status,
/// X-Status, X-UID, X-IMAP, X-IMAPbase, X-Keywords, X-Mozilla-Status,
/// X-Mozilla-Status2, X-Mozilla-Keys, Content-Length and Lines) and of the
/// size of its body. Copies with the same identity count as many times as
/// they occur. To tell what a rewrite changed, the watcher reads the header
/// block of every message it knows (once, at start()) and of every message
/// that arrives or moves, through MBox::readMessageHeaders(), all of one
/// look under one lock; it keeps about 16 bytes per message. A header
/// block that cannot be read is tried again at the next looks; after three
/// the message is known by its place in the file instead, so that it is
/// announced, at the risk of being announced again after a rewrite.
///
/// Changes the caller makes through the MBox (load(), refresh(), purge(),
/// save() of appended messages) are not announced: the next look takes
/// that index as it finds it. Appended messages not yet saved are never
/// announced. The positions a signal gives are positions in
/// MBox::entries() as it is while the signal is emitted; a slot must not
/// change the index itself (purge(), load(), refresh()) while the watcher
/// is still announcing.
class MORVANE_MBOX_EXPORT MBoxWatcher : public QObject
{
    Q_OBJECT

public:
    /// The look interval a new watcher polls with, in milliseconds.
    static constexpr int defaultPollInterval = 2000;

    /// Creates a watcher for `mbox`, which must not be null and must outlive
    /// the watcher. Does nothing until start().
    explicit MBoxWatcher(MBox *mbox, QObject *parent = nullptr);
    /// Stops watching; the MBox stays as it is.
    ~MBoxWatcher() override;

    /// Returns the watched mailbox.
    MBox *mailbox() const;

    /// Sets how often, in milliseconds, the watcher looks besides the file
    /// system's reports; 0 or less turns the poll off (reports only).
    /// Takes effect at once on a running watcher.
    void setPollInterval(int milliseconds);
    /// Returns the poll interval; defaultPollInterval unless set.
    int pollInterval() const;

    /// Starts following the file the MBox was loaded from, taking its index
    /// as it is now as what is already there: call it right after load().
    /// Loads `fileName` into the MBox, as MBox::load() with `options` does,
    /// and starts following it: the messages the index holds are what is
    /// already there, and every message that comes later is announced. The
    /// header blocks are read under the lock the load took, so that they
    /// are those of the indexed file; the lock is then released, unless
    /// `options` holds MBox::KeepLock. Returns false when the load fails
    /// (MBox::error() says why) or the watcher was already started. The
    /// announcements and the report of a failed look come from the event
    /// loop. This is the way to start when nothing may be missed.
    bool start(const QString &fileName, MBox::LoadOptions options = {});
    /// Starts following the file the MBox was already loaded from, taking
    /// its index as what is there: takes the lock, refreshes the index
    /// (what came since load() is new), reads the header block of every
    /// indexed message for its identity and releases the lock. Another
    /// program may have rewritten the file between load() and start(): the
    /// messages known at load() can then no longer be told from those that
    /// came with the rewrite, and rewritten() is emitted with none of them
    /// announced; start(fileName) has no such gap. Returns false, doing
    /// nothing, when no file was loaded; true when it was already started.
    /// Header blocks that cannot be read now (the lock cannot be had) are
    /// read at a later look. A mailbox loaded with MBox::AppendOnly cannot
    /// be refreshed: every look fails.
    bool start();
    /// Stops looking. Whatever the watcher knows stays, and a later start()
    /// takes the index as it then is.
    void stop();
    /// Returns true between start() and stop().
    bool isActive() const;

public Q_SLOTS:
    /// Looks at the mailbox now, as a report of the file system does, and
    /// emits what it found before returning. Does nothing unless started.
    void check();

Q_SIGNALS:
    /// `count` messages arrived that were not there before, at positions
    /// `first` to `first + count - 1` of MBox::entries(). After a rewrite
    /// the new messages need not stand together: one signal is emitted for
    /// each run of them, in file order.
    void messagesAdded(qsizetype first, qsizetype count);
    /// The file was replaced, cut or rewritten and the index was built
    /// again from the start. Emitted before the messagesAdded() for the
    /// messages that came with the rewrite; the messages known before may
    /// now stand elsewhere, and some may be gone.
    void rewritten();
    /// The file was removed (or renamed away). Emitted once; the watcher
    /// keeps looking, and when a file is there again it emits rewritten()
    /// and announces the messages in it that it did not know.
    void removed();
    /// A look failed for another reason than the file being gone: the lock
    /// could not be had, the file could not be read, an interrupted purge
    /// waits (see MBox::purgeRecovery()). Carries MBox::error() and
    /// MBox::errorString() as they were then. Emitted once for a run of
    /// failed looks; the watcher keeps looking, and emits it again only
    /// after a look succeeded.
    void errorOccurred(Morvane::MBox::Error error, const QString &errorString);

private:
    // Not d_ptr: QObject has one of its own.
    Q_DECLARE_PRIVATE_D(m_d, MBoxWatcher)
    Q_DISABLE_COPY_MOVE(MBoxWatcher)
    std::unique_ptr<MBoxWatcherPrivate> m_d;
};

} // namespace Morvane
