// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "dovecotpeer.h"

#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace Interop {

namespace {

// Starts a Dovecot master on a generated configuration and runs the delivery and fetch programs
// against that same file. Construction goes through start(), which lays out the directories,
// launches the master and polls until its pid file and auth socket are there. The pid is kept only
// once isOurMaster() confirms it, and it is checked again before each signal. A failed start and
// the destructor both go through beginStop(), which acts once.
const QString master = u"/usr/sbin/dovecot"_s;
const QString lda = u"/usr/lib/dovecot/dovecot-lda"_s;
const QString doveadm = u"/usr/bin/doveadm"_s;

// Dovecot refuses to give mail to uid 0; 65534 is nobody on Debian.
constexpr int mailUid = 65534;
constexpr int mailGid = 65534;
const QString user = u"tester"_s;

// The master forks its services and is ready once the auth service listens;
// this bounds the wait for a master that does not come up.
constexpr int startTries = 200;
// 200 tries of 50 ms bound the wait at about 10 s; the destructor's loop uses the same pause.
constexpr int startPauseMs = 50;
// And for one that does not stop.
constexpr int stopTries = 200;

} // namespace

QString DovecotPeer::unavailable()
{
    if (::geteuid() != 0)
        return u"a private Dovecot runs as root only (its dovecot-lda needs a user and the "
               u"auth service)"_s;
    for (const QString &program : {master, lda, doveadm}) {
        if (!QFileInfo(program).isExecutable())
            return program + u" is not installed (package dovecot-core)"_s;
    }
    return {};
}

DovecotPeer::DovecotPeer(const QByteArray &settings)
{
    m_config = m_dir.filePath(u"dovecot.conf"_s);
    // A start that timed out may leave a master behind, even one whose pid is known but whose auth
    // socket never appeared. beginStop() signals it and keeps isRunning() false.
    if (!start(settings))
        beginStop();
}

DovecotPeer::~DovecotPeer()
{
    beginStop();
    // Without a confirmed pid the condition is false at once, so a peer that never started costs
    // no wait here.
    for (int i = 0; i < stopTries && isOurMaster(); ++i)
        QThread::msleep(startPauseMs);
    if (isOurMaster()) {
        qWarning("the Dovecot master %lld did not stop; killing it", m_masterPid);
        ::kill(pid_t(m_masterPid), SIGKILL);
    }
}

QString DovecotPeer::inbox() const
{
    return m_dir.filePath(u"inbox/INBOX"_s);
}

bool DovecotPeer::createInbox() const
{
    // The file is created by root, so the change of owner has to follow.
    return TestUtil::writeFile(inbox(), {}) && handOverInbox();
}

bool DovecotPeer::handOverInbox() const
{
    return ::chown(QFile::encodeName(inbox()).constData(), mailUid, mailGid) == 0;
}

bool DovecotPeer::start(const QByteArray &settings)
{
    m_error = unavailable();
    if (!m_error.isEmpty())
        return false;
    if (!m_dir.isValid()) {
        m_error = u"cannot create a temporary directory"_s;
        return false;
    }
    const QString root = m_dir.path();
    const QString home = root + u"/home"_s;
    const QString log = root + u"/dovecot.log"_s;
    QDir dir(root);
    // mkpath() makes missing parents too, so "home/mail" also creates home. The log is created now
    // so that its mode can be set below.
    if (!dir.mkpath(u"home/mail"_s) || !dir.mkpath(u"inbox"_s) || !TestUtil::writeFile(log, {})) {
        m_error = u"cannot lay out "_s + root;
        return false;
    }
    // The mail user walks into the directory, keeps its index under home and
    // makes its dot-lock files beside the INBOX.
    const auto chownTo = [](const QString &path) {
        return ::chown(QFile::encodeName(path).constData(), mailUid, mailGid) == 0;
    };
    // QTemporaryDir makes its directory accessible to the owner only; the mail user needs at least
    // search permission on it to reach home and inbox. The modes are set explicitly because the
    // umask may cut those given at creation.
    if (!QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                         QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                         QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                         QFileDevice::ExeGroup) ||
        !chownTo(home) || !chownTo(home + u"/mail"_s) ||
        ::chmod(QFile::encodeName(root + u"/inbox"_s).constData(), 0777) != 0 ||
        ::chmod(QFile::encodeName(log).constData(), 0666) != 0) {
        m_error = u"cannot hand the mail directories to uid 65534"_s;
        return false;
    }
    // base_dir decides where the pid file and the auth socket polled for below appear. The empty
    // protocols line keeps the master from opening IMAP or POP3 listeners. The caller's settings
    // come last, so a key repeated there overrides the one above.
    const QByteArray config = "base_dir = " + QFile::encodeName(root) +
                              "/run\n"
                              "state_dir = " +
                              QFile::encodeName(root) +
                              "/state\n"
                              "protocols =\n"
                              "ssl = no\n"
                              "log_path = " +
                              QFile::encodeName(log) +
                              "\n"
                              "passdb {\n  driver = static\n  args = nopassword=y\n}\n"
                              "userdb {\n  driver = static\n  args = uid=" +
                              QByteArray::number(mailUid) + " gid=" + QByteArray::number(mailGid) +
                              " home=" + QFile::encodeName(home) +
                              "\n}\n"
                              "mail_uid = " +
                              QByteArray::number(mailUid) +
                              "\nmail_gid = " + QByteArray::number(mailGid) +
                              "\nfirst_valid_uid = 1\n"
                              "mail_location = mbox:" +
                              QFile::encodeName(home) +
                              "/mail:INBOX=" + QFile::encodeName(inbox()) + '\n' + settings + '\n';
    if (!TestUtil::writeFile(m_config, config)) {
        m_error = u"cannot write "_s + m_config;
        return false;
    }

    TestUtil::RunOptions options;
    options.timeoutMs = 30000;
    // The master puts itself in the background, so exit code 0 only says that it was launched. Its
    // pid has to come from the pid file.
    const TestUtil::RunResult started = TestUtil::runProgram(master, {u"-c"_s, m_config}, options);
    if (!started.finished || started.exitCode != 0) {
        m_error = u"the Dovecot master did not start: "_s + TestUtil::describe(started);
        return false;
    }
    const QString pidFile = root + u"/run/master.pid"_s;
    const QString authSocket = root + u"/run/auth-userdb"_s;
    for (int i = 0; i < startTries; ++i) {
        // Only a whole line: the file may be half written.
        const QByteArray pid = TestUtil::readFile(pidFile);
        if (m_masterPid == 0 && pid.endsWith('\n')) {
            m_masterPid = pid.trimmed().toLongLong();
            // A pid that /proc does not confirm is dropped, and the next round reads the file
            // again. A confirmed one stays while the loop waits for the socket.
            if (!isOurMaster())
                m_masterPid = 0;
        }
        if (m_masterPid > 0 && QFileInfo::exists(authSocket))
            return true;
        QThread::msleep(startPauseMs);
    }
    m_error = u"the Dovecot master did not come up; its log: "_s +
              QString::fromUtf8(TestUtil::readFile(log).right(2000));
    return false;
}

bool DovecotPeer::isOurMaster() const
{
    // kill() takes 0 and negative numbers as process groups, so such a pid must never count as
    // ours.
    if (m_masterPid <= 0)
        return false;
    // Empty for a process that ended (also one not yet reaped).
    const QByteArray commandLine =
        TestUtil::readFile(u"/proc/%1/cmdline"_s.arg(m_masterPid)).replace('\0', ' ');
    // The arguments in cmdline end in NUL bytes, turned into spaces above, which gives
    // "/usr/sbin/dovecot -c <config> ". The configuration path lies in this peer's own directory
    // and so tells its master from any other Dovecot on the machine.
    return commandLine.startsWith(QFile::encodeName(master) + ' ') &&
           commandLine.contains(' ' + QFile::encodeName(m_config));
}

void DovecotPeer::beginStop()
{
    if (m_stopping)
        return;
    // Set before any signal, so isRunning() is false from here on although the master may still be
    // shutting down.
    m_stopping = true;
    if (isOurMaster()) {
        ::kill(pid_t(m_masterPid), SIGTERM);
    } else if (QFileInfo::exists(m_config)) {
        // A master that wrote no pid file yet may still be coming up.
        TestUtil::RunOptions options;
        options.timeoutMs = 30000;
        // This call blocks until doveadm returns, for up to 30 s. It is skipped if start() failed
        // before writing the configuration, since no master was launched then.
        TestUtil::runProgram(doveadm, {u"-c"_s, m_config, u"stop"_s}, options);
    }
}

TestUtil::RunResult DovecotPeer::deliver(const QString &messageFile, int timeoutMs) const
{
    TestUtil::RunOptions options;
    options.inputFile = messageFile;
    options.timeoutMs = timeoutMs;
    // The message goes in on standard input. The caller has to look at the result, as a failed
    // delivery is not reported in error().
    return TestUtil::runProgram(
        lda, {u"-c"_s, m_config, u"-d"_s, user, u"-f"_s, u"sender@example.org"_s}, options);
}

TestUtil::RunResult DovecotPeer::fetch(const QString &fields, int timeoutMs) const
{
    TestUtil::RunOptions options;
    options.timeoutMs = timeoutMs;
    // The field list stays one argument: "uid body" must reach doveadm as a single word, or "body"
    // would be taken as part of the search query.
    return TestUtil::runProgram(
        doveadm,
        {u"-c"_s, m_config, u"-f"_s, u"json"_s, u"fetch"_s, u"-u"_s, user, fields, u"all"_s},
        options);
}

std::optional<QList<QList<QByteArray>>> DovecotPeer::parseFetch(const QByteArray &json,
                                                                const QStringList &fields)
{
    QList<QList<QByteArray>> messages;
    // doveadm prints nothing at all for an empty mailbox.
    if (json.trimmed().isEmpty())
        return messages;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    for (const QJsonValue &value : document.array()) {
        // An array element that is no object becomes an empty one here, so its first requested
        // field is missing and the whole result is nullopt.
        const QJsonObject object = value.toObject();
        QList<QByteArray> values;
        for (const QString &field : fields) {
            const QJsonValue fieldValue = object.value(field);
            // Numbers are refused as well as missing fields. With fields uid and body,
            // [{"uid":"1","body":"x"}] gives one message {"1", "x"}, while "uid":1 gives nullopt.
            if (!fieldValue.isString())
                return std::nullopt;
            values.append(fieldValue.toString().toUtf8());
        }
        messages.append(values);
    }
    return messages;
}

} // namespace Interop
