// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <utility>

using namespace Qt::StringLiterals;

namespace TestUtil {

namespace {

// The category the library logs under.
constexpr char libraryCategory[] = "org.morvane.mbox";

} // namespace

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // flush(): a write error of the buffered bytes shows here, not in the
    // destructor where nobody sees it.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(data) == data.size() && file.flush();
}

QByteArray readFile(const QString &path, const QByteArray &ifUnreadable)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : ifUnreadable;
}

std::shared_ptr<Parvex::Message> makeMessage(const QByteArray &content)
{
    auto message = std::make_shared<Parvex::Message>();
    message->setContent(content);
    message->parse();
    return message;
}

void enableDebugLog()
{
    // setFilterRules() replaces rules set by an earlier call instead of adding to them.
    QLoggingCategory::setFilterRules(QString::fromLatin1(libraryCategory) + u".debug=true"_s);
}

// m_outer takes the capture that was current, if there is one, before s_current is overwritten, so
// that the destructor can put it back.
LogCapture::LogCapture() : m_outer(s_current)
{
    // The pointer first: the handler may run as soon as it is installed.
    s_current = this;
    m_previous = qInstallMessageHandler(&LogCapture::handle);
}

LogCapture::~LogCapture()
{
    // The reverse of the constructor: handle() uses s_current, so it is uninstalled while that
    // pointer still names this object.
    qInstallMessageHandler(m_previous);
    s_current = m_outer;
}

QString LogCapture::joined() const
{
    return m_lines.join(u" | "_s);
}

QStringList LogCapture::take()
{
    return std::exchange(m_lines, {});
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // The category is compared as text, not by pointer. Library messages stop here and are not
    // printed; the rest are passed on.
    if (qstrcmp(context.category, libraryCategory) == 0)
        s_current->m_lines.append(text);
    else if (s_current->m_previous)
        s_current->m_previous(type, context, text);
}

bool isOpenInProcess(const QString &path)
{
    // The kernel's links hold resolved paths, so a path leading through a symbolic link has to be
    // resolved before comparing.
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd :
         fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target)
            return true;
    }
    return false;
}

QString show(const QByteArray &bytes)
{
    // Percent-encoding leaves plain ASCII, so Latin-1 loses nothing; an LF shows as %0A.
    return QString::fromLatin1(bytes.toPercentEncoding(" :<>@.,;'\"()=/+-_"));
}

QByteArray printable(const QByteArray &bytes, qsizetype shown)
{
    // Cut before encoding: `shown` counts raw bytes and no escape is split. With 300 bytes and
    // `shown` 200 the text ends in "... (300 bytes)".
    QByteArray text = bytes.left(shown).toPercentEncoding(" :>,.@-");
    return bytes.size() > shown ? text + "... (" + QByteArray::number(bytes.size()) + " bytes)"
                                : text;
}

QByteArray summary(const QList<Morvane::MBoxEntry> &entries)
{
    QByteArray text;
    for (const Morvane::MBoxEntry &entry : entries) {
        text += QByteArray::number(entry.messageOffset()) + ' ' +
                QByteArray::number(entry.separatorSize()) + ' ' +
                QByteArray::number(entry.messageSize()) + '\n';
    }
    return text;
}

// The old directory is noted in the initializer, before the change, and is restored even if the
// change failed.
CurrentDir::CurrentDir(const QString &path) : m_previous(QDir::currentPath())
{
    m_valid = QDir::setCurrent(path);
}

CurrentDir::~CurrentDir()
{
    QDir::setCurrent(m_previous);
}

// m_path is built from m_dir, which therefore has to stay declared before it.
MailboxDir::MailboxDir(const QString &fileName) : m_path(m_dir.filePath(fileName)) {}

bool MailboxDir::write(const QByteArray &content) const
{
    return isValid() && writeFile(m_path, content);
}

} // namespace TestUtil
