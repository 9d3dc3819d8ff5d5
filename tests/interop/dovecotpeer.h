// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// A private Dovecot for the tests: its own master process with a
// configuration, sockets and state in a temporary directory of its own, one
// user with an mbox INBOX there, delivery through dovecot-lda and reads
// through doveadm.
//
// dovecot-lda run by root needs a user (-d) and therefore a running auth
// service, hence the master. Mail is accessed as uid and gid 65534, so the
// directories it works in are made theirs or writable by all.
//
// A master takes about 2 s to shut down, so stopping is split: beginStop()
// signals it and returns, the destructor waits for it to end and only then
// removes the directory. A test keeps its peers until the end of the run
// and calls beginStop() when it is done with one (PeerStopper does that on
// every way out), so that the masters shut down side by side.

#include "toolrun.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace Interop {

class DovecotPeer
{
public:
    // Why no private Dovecot can run here (not root, programs missing);
    // empty when it can.
    static QString unavailable();

    // Lays out a temporary directory and starts the master there; error()
    // says why when that failed. `settings` are configuration lines added
    // to the file.
    explicit DovecotPeer(const QByteArray &settings = {});
    // Waits for the master to end (killing it after 10 s), then removes the
    // directory.
    ~DovecotPeer();
    Q_DISABLE_COPY_MOVE(DovecotPeer)

    bool isRunning() const { return m_masterPid > 0 && !m_stopping; }
    const QString &error() const { return m_error; }
    // A file name in the peer's directory, for the test's own files.
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    // The user's INBOX, an mbox file (not created before the first
    // delivery).
    QString inbox() const;
    // Makes the INBOX an empty file that Dovecot's user may write, for
    // writers that may come first.
    bool createInbox() const;
    // Gives the INBOX to Dovecot's user, after our side created it.
    bool handOverInbox() const;

    // dovecot-lda delivering `messageFile` (a message without an envelope
    // line) to the INBOX.
    TestUtil::RunResult deliver(const QString &messageFile, int timeoutMs = 60000) const;
    // doveadm fetch of `fields` (e.g. "text", "uid body") of every message
    // of the INBOX, in JSON.
    TestUtil::RunResult fetch(const QString &fields, int timeoutMs = 60000) const;
    // The fetched messages: one list of field values per message, in the
    // order of `fields`; nullopt when the output is no such JSON.
    static std::optional<QList<QList<QByteArray>>> parseFetch(const QByteArray &json,
                                                              const QStringList &fields);

    // Tells the master to shut down, without waiting for it.
    void beginStop();

private:
    bool start(const QByteArray &settings);
    // Whether `m_masterPid` is still our master: a pid can pass to another
    // process once ours ended.
    bool isOurMaster() const;

    QTemporaryDir m_dir;
    QString m_config;
    QString m_error;
    qint64 m_masterPid = 0;
    bool m_stopping = false;
};

// Calls beginStop() on the peer when the scope ends, however it ends.
class PeerStopper
{
public:
    explicit PeerStopper(DovecotPeer &peer) : m_peer(peer) {}
    ~PeerStopper() { m_peer.beginStop(); }
    Q_DISABLE_COPY_MOVE(PeerStopper)

private:
    DovecotPeer &m_peer;
};

} // namespace Interop
