// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "journaltrust.h"

#include "fileio.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane {

namespace {

// Decides from a file's status whether a record about a mailbox may be believed, and locates and
// checks the folders such records are kept in. The caller describes the mailbox in a
// MailboxWriters; examine() judges the path's status, opens the file only if that passes, then
// judges the descriptor by the same rules, so the verdict is about the file really opened.
// Choosing a folder and checking it are separate steps: userDirectory() returns a path after
// looking at most at HOME, and checkDirectory() walks it from the root. The one state kept between
// calls is the set of reported keys, guarded by a mutex.
int retryOpen(const QByteArray &name, int flags)
{
    int fd;
    do {
        fd = ::open(name.constData(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// In the words the mailbox's own refusals use.
QString describeKind(mode_t mode)
{
    FileIdentity identity;
    identity.mode = quint32(mode);
    return identity.kindDescription();
}

// Drops the file type and keeps the permission, set-id and sticky bits, padded to four digits:
// mode 0100666 gives "0666".
QString octal(mode_t mode)
{
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QLatin1Char('0'));
}

// The verdict on what a status says, before anything is read.
JournalTrust::Result judge(const struct stat &st, const MailboxWriters &writers)
{
    JournalTrust::Result result;
    result.owner = st.st_uid;
    // Ownership is tested first, so a stranger's symbolic link or world-writable file is Foreign
    // and never Suspect, which callers may not ignore.
    if (!writers.couldWrite(st.st_uid)) {
        result.verdict = JournalTrust::Foreign;
        result.reason = QStringLiteral("owned by %1 (uid %2), who cannot write the mailbox")
                            .arg(JournalTrust::userName(st.st_uid))
                            .arg(st.st_uid);
        return result;
    }
    // Suspect holds unless all tests pass; a failing test only adds its reason. The type is tested
    // before the link count, which for a directory is normally above one.
    result.verdict = JournalTrust::Suspect;
    if (!S_ISREG(st.st_mode))
        result.reason = describeKind(st.st_mode);
    else if (st.st_nlink != 1)
        result.reason = QStringLiteral("a file with %1 links").arg(quint64(st.st_nlink));
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        result.reason = QStringLiteral("writable by others (mode %1)").arg(octal(st.st_mode));
    else
        result.verdict = JournalTrust::Trusted;
    return result;
}

// Answers from the user and group databases. An unknown user or a failed lookup counts as no
// member, so doubt never widens who may write.
bool isMember(uid_t uid, gid_t group)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd entry;
    struct passwd *found = nullptr;
    // ERANGE means the entry did not fit. From 16384 bytes the buffer doubles up to 1 MiB, is
    // tried once at that size, and then the user counts as not found.
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found)
        return false;
    if (found->pw_gid == group)
        return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // With too small an array getgrouplist() fails and leaves the number it needs in count: for a
    // user in 100 groups the first call fails, the array grows from 64 to 100 and the second call
    // fits.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    for (int i = 0; i < count; ++i) {
        if (groups[size_t(i)] == group)
            return true;
    }
    return false;
}

} // namespace

// Reads the status through the descriptor, so it describes the mailbox that is open even if its
// path now names another file. On failure `writers` is left as it was.
bool MailboxWriters::fromFile(int fd, MailboxWriters *writers)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    writers->owner = st.st_uid;
    writers->group = st.st_gid;
    writers->groupWritable = (st.st_mode & S_IWGRP) != 0;
    return true;
}

bool MailboxWriters::couldWrite(uid_t uid) const
{
    // The group is asked last because it needs database lookups. With owner 1000, group 8 and mode
    // 0660, another user passes only as a member of group 8; with mode 0640 that user fails
    // without a lookup.
    if (uid == 0 || uid == owner || uid == ::geteuid())
        return true;
    return groupWritable && isMember(uid, group);
}

int JournalTrust::openNoFollow(const QString &path, bool writable)
{
    // O_NOFOLLOW applies only to the last part of the path. O_NOCTTY keeps a terminal from
    // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
    // later.
    return retryOpen(QFile::encodeName(path), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW |
                                                  O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

JournalTrust::Result JournalTrust::examine(const QString &path, const MailboxWriters &writers,
                                           bool writable)
{
    Result result;
    struct stat st;
    // lstat() judges a symbolic link itself, not its target. ENOTDIR means a parent is no folder,
    // so nothing can be there and the default Absent is right; another error, such as EACCES, may
    // hide a record and becomes Unreadable.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return result;
        result.verdict = Unreadable;
        result.reason = QStringLiteral("cannot be examined (%1)")
                            .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return result;
    }
    // Nothing that fails on its status is opened: opening a device can
    // have effects of its own.
    result = judge(st, writers);
    if (result.verdict != Trusted)
        return result;
    const int fd = openNoFollow(path, writable);
    if (fd < 0) {
        // Saved at once, since the calls that build the message may change errno. ENOENT here
        // means the file went away after the lstat(), which is the same as Absent.
        const int error = errno;
        if (error == ENOENT)
            return Result();
        if (error == ELOOP) {
            // Replaced by a link between the look and the open.
            result.verdict = Suspect;
            result.reason = describeKind(S_IFLNK);
            return result;
        }
        result.verdict = Unreadable;
        result.reason =
            QStringLiteral("cannot be opened by %1 (%2)")
                .arg(userName(::geteuid()), QString::fromLocal8Bit(std::strerror(error)));
        return result;
    }
    // The path may have been given to another file since the lstat(), so the first verdict is
    // replaced by one on the descriptor. Only Trusted hands the descriptor on.
    result = examineOpened(fd, writers);
    if (result.verdict == Trusted)
        result.fd = fd;
    else
        ::close(fd);
    return result;
}

JournalTrust::Result JournalTrust::examineOpened(int fd, const MailboxWriters &writers)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        Result result;
        result.verdict = Unreadable;
        result.reason = QStringLiteral("cannot be examined (%1)")
                            .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return result;
    }
    return judge(st, writers);
}

QString JournalTrust::stateDirectory(QString *why)
{
    return userDirectory("XDG_STATE_HOME", QStringLiteral(".local/state"), why);
}

QString JournalTrust::userDirectory(const char *variable, const QString &inHome, QString *why)
{
    const QString named = QString::fromLocal8Bit(qgetenv(variable));
    // A relative value counts as unset and falls through to HOME. The owner of an absolute one is
    // not looked at here; that is left to checkDirectory().
    if (!named.isEmpty() && QDir::isAbsolutePath(named))
        return QDir::cleanPath(named);
    // No guess at another home: a HOME that is not ours (after su without
    // a login, in a service) would put our records where another user
    // controls them, or let that user feed us records of our own mail.
    const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    if (home.isEmpty() || !QDir::isAbsolutePath(home)) {
        *why = QStringLiteral("neither %1 nor HOME names an absolute directory")
                   .arg(QLatin1StringView(variable));
        return QString();
    }
    struct stat st;
    // stat() follows links, so HOME may be a link to a folder, and the owner compared below is
    // that of the target.
    if (::stat(QFile::encodeName(home).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("HOME (%1) is not a directory").arg(home);
        return QString();
    }
    if (st.st_uid != ::geteuid()) {
        *why = QStringLiteral("HOME (%1) is owned by %2, not by the running user %3")
                   .arg(home, userName(st.st_uid), userName(::geteuid()));
        return QString();
    }
    return QDir::cleanPath(home + u'/' + inHome);
}

bool JournalTrust::checkDirectory(const QString &directory, bool *exists, QString *why)
{
    QString path = QDir::cleanPath(QDir(directory).absolutePath());
    *exists = true;
    struct stat st;
    // The deepest folder that exists: the rest is made by the caller.
    while (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        // Only a missing folder moves the search up. With /home/a present and /home/a/x/y asked
        // for, it tries y, then x, and stops at /home/a with `exists` false.
        if (errno != ENOENT) {
            *why = QStringLiteral("%1 cannot be examined (%2)")
                       .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        *exists = false;
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        // A slash at position 0 would leave an empty path, so the root is named outright.
        path = slash <= 0 ? QStringLiteral("/") : path.left(slash);
    }
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), resolved)) {
        *why = QStringLiteral("%1 cannot be resolved (%2)")
                   .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const QString real = QFile::decodeName(resolved);
    const uid_t self = ::geteuid();
    // From the root down: a folder that someone else may change could
    // swap everything below it.
    const QStringList parts = real.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Starts at -1 so that the root is checked too: for /home/a the folders are "/", "/home" and
    // "/home/a".
    for (qsizetype i = -1; i < parts.size(); ++i) {
        const QString at = QLatin1Char('/') + parts.mid(0, i + 1).join(QLatin1Char('/'));
        if (::lstat(QFile::encodeName(at).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *why = QStringLiteral("%1 is not a directory").arg(at);
            return false;
        }
        if (st.st_uid != 0 && st.st_uid != self) {
            *why = QStringLiteral("%1 is owned by %2, not by root or the running user %3")
                       .arg(at, userName(st.st_uid), userName(self));
            return false;
        }
        // True only for the requested directory itself. If /tmp/x is missing, the walk ends at
        // /tmp, which is then merely on the way, and its mode 1777 passes.
        const bool last = *exists && i == parts.size() - 1;
        const bool othersWrite = st.st_mode & (S_IWGRP | S_IWOTH);
        // Sticky folders on the way are fine (nobody may rename or remove
        // what is not theirs there); the directory itself must be ours.
        if (othersWrite && (last || !(st.st_mode & S_ISVTX))) {
            *why =
                QStringLiteral("%1 may be written by others (mode %2)").arg(at, octal(st.st_mode));
            return false;
        }
        // Root may own the folders on the way but not the directory itself, unless root is the
        // running user.
        if (last && st.st_uid != self) {
            *why = QStringLiteral("%1 is owned by %2, not by the running user %3")
                       .arg(at, userName(st.st_uid), userName(self));
            return false;
        }
    }
    return true;
}

// Makes one attempt with no larger buffer; any failure gives the "uid 1234" form, so a message can
// be built for every uid.
QString JournalTrust::userName(uid_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd entry;
    struct passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QStringLiteral("uid %1").arg(uid);
}

bool JournalTrust::firstReport(const QString &key)
{
    static QMutex mutex;
    static QSet<QString> reported;
    // Held across both the test and the insert, so two threads asking about the same key cannot
    // both get true.
    const QMutexLocker locker(&mutex);
    if (reported.contains(key))
        return false;
    reported.insert(key);
    return true;
}

} // namespace Morvane
