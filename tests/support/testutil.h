// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// Fixtures the mailbox tests share: files in a temporary directory, parsed
// messages to append, the library's debug messages, and bytes made readable
// for failure messages. Each test file kept its own copy of these before;
// one copy keeps them from drifting apart.

#include <morvane/mbox.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace TestUtil {

// Separator lines of three senders and dates, to build mailbox files from.
inline const QByteArray separator1 = "From alice@example.org Thu Feb 01 10:20:30 2024\n";
inline const QByteArray separator2 = "From bob@example.net Fri Mar 08 07:05:09 2024\n";
inline const QByteArray separator3 = "From carol@example.com Sat Apr 13 23:59:59 2024\n";

// Whether `path` now holds exactly `data`, created or truncated.
bool writeFile(const QString &path, const QByteArray &data);

// The whole of `path`; `ifUnreadable` when it cannot be opened, so that a
// caller comparing files can tell a missing file from an empty one.
QByteArray readFile(const QString &path, const QByteArray &ifUnreadable = {});

// Whether this process has `path` open, read from the kernel's list of its
// descriptors (/proc/self/fd) rather than from the mailbox's own account.
bool isOpenInProcess(const QString &path);

// A message parsed from `content`, as appendMessage() takes it.
std::shared_ptr<Parvex::Message> makeMessage(const QByteArray &content);

// Turns on the library's debug category: the tests assert on what it
// says, and LogCapture only sees what is turned on.
void enableDebugLog();

// Collects the library's messages while it lives, so that a test can assert
// all of them, including that there are none. Messages of other categories
// go on to the handler that was in place before.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    Q_DISABLE_COPY_MOVE(LogCapture)

    // What was collected since the capture began or since the last take().
    const QStringList &lines() const { return m_lines; }
    // lines() joined into one text, for failure messages.
    QString joined() const;
    // lines(), which then start over empty.
    QStringList take();

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text);

    static inline LogCapture *s_current = nullptr;
    LogCapture *m_outer = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

// Bytes as text for a failure message: percent-encoded, except for the
// punctuation that mail headers are made of, so that a header reads as such.
QString show(const QByteArray &bytes);

// At most the first `shown` bytes, percent-encoded except for " :>,.@-",
// with the full size behind when they were cut: for contents too long to
// print whole.
QByteArray printable(const QByteArray &bytes, qsizetype shown);

// "offset separatorSize messageSize" per entry, one a line: the format of
// the golden .summary files, and a compact way to compare two indexes.
QByteArray summary(const QList<Morvane::MBoxEntry> &entries);

// Makes `path` the current directory for its lifetime.
class CurrentDir
{
public:
    explicit CurrentDir(const QString &path);
    ~CurrentDir();
    Q_DISABLE_COPY_MOVE(CurrentDir)
    // Whether the change of directory succeeded.
    bool isValid() const { return m_valid; }

private:
    QString m_previous;
    bool m_valid = false;
};

// A fresh temporary directory, removed with the object, for a test's
// mailbox file and whatever else the test puts beside it.
class MailboxDir
{
public:
    explicit MailboxDir(const QString &fileName = QStringLiteral("inbox"));
    Q_DISABLE_COPY_MOVE(MailboxDir)

    bool isValid() const { return m_dir.isValid(); }
    // The mailbox file; it exists only once write() made it.
    const QString &path() const { return m_path; }
    QString dirPath() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Whether the directory exists and the mailbox file now holds `content`.
    bool write(const QByteArray &content) const;

private:
    QTemporaryDir m_dir;
    QString m_path;
};

} // namespace TestUtil
