// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// Shared by the interoperability, concurrency and fault tests and their
// helper program: messages that carry their own proof of integrity (a unique
// Message-ID and a digest of their body), and the figures file the
// reliability report reads.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QString>

#include <utility>

namespace Interop {

inline QByteArray sha256(QByteArrayView data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

inline QByteArray messageId(int writer, int number)
{
    return "<w" + QByteArray::number(writer) + '.' + QByteArray::number(number) + "@interop.test>";
}

// A body of `size` bytes or a little more, in lines of printable text that
// differ between messages, ending with LF. No line begins with "From ", so
// every writer stores it unchanged.
inline QByteArray makeBody(int writer, int number, qsizetype size)
{
    QRandomGenerator random(quint32(writer) * 1000003u + quint32(number));
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 .,;-";
    QByteArray body;
    body.reserve(size + 80);
    while (body.size() < size) {
        const int length = 10 + int(random.bounded(60));
        for (int i = 0; i < length; ++i)
            body.append(alphabet[random.bounded(int(sizeof(alphabet) - 1))]);
        body.append('\n');
    }
    return body;
}

// A complete message whose headers name its body's digest.
inline QByteArray makeMessage(int writer, int number, const QByteArray &body)
{
    return "From: Writer " + QByteArray::number(writer) + " <w" + QByteArray::number(writer) +
           "@interop.test>\n"
           "To: box@interop.test\n"
           "Date: Thu, 01 Feb 2024 10:20:30 +0000\n"
           "Subject: message " +
           QByteArray::number(number) + " of writer " + QByteArray::number(writer) +
           "\n"
           "Message-ID: " +
           messageId(writer, number) +
           "\n"
           "X-Body-Digest: " +
           sha256(body) + "\n\n" + body;
}

inline QByteArray makeMessage(int writer, int number, qsizetype bodySize)
{
    return makeMessage(writer, number, makeBody(writer, number, bodySize));
}

// What one message read back says about itself.
struct Verdict
{
    QByteArray id; // empty when the message names none
    bool intact = false;
    // Intact but for one LF more at its end: by design a save writes one LF
    // in front of its first message whatever the file ends with, so the
    // message that was last in the file gains its empty line as a line of
    // its own. Counted apart from damage.
    bool grown = false;
};

inline QByteArray headerValue(QByteArrayView head, QByteArrayView name)
{
    for (QByteArrayView line : head.toByteArray().split('\n')) {
        if (line.size() > name.size() && line.startsWith(name) && line.at(name.size()) == ':')
            return line.sliced(name.size() + 1).trimmed().toByteArray();
    }
    return {};
}

inline Verdict verify(const QByteArray &raw)
{
    Verdict verdict;
    const qsizetype split = raw.indexOf("\n\n");
    if (split < 0)
        return verdict;
    const QByteArrayView head(raw.constData(), split + 1);
    verdict.id = headerValue(head, "Message-ID");
    const QByteArray digest = headerValue(head, "X-Body-Digest");
    const QByteArrayView body = QByteArrayView(raw).sliced(split + 2);
    verdict.intact = !digest.isEmpty() && sha256(body) == digest;
    if (!verdict.intact && !digest.isEmpty() && body.endsWith("\n\n"))
        verdict.intact = verdict.grown = sha256(body.chopped(1)) == digest;
    return verdict;
}

// Figures are "key value" lines; each test writes its own file, replacing
// the figures of its previous run.
class Figures
{
public:
    void add(const QByteArray &key, qint64 value)
    {
        for (auto &entry : m_values) {
            if (entry.first == key) {
                entry.second += value;
                return;
            }
        }
        m_values.append({key, value});
    }

    bool write(const QString &directory, const QString &name) const
    {
        if (!QDir().mkpath(directory))
            return false;
        QFile file(directory + QLatin1Char('/') + name + QStringLiteral(".txt"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        for (const auto &entry : m_values)
            file.write(entry.first + ' ' + QByteArray::number(entry.second) + '\n');
        return file.flush();
    }

private:
    QList<std::pair<QByteArray, qint64>> m_values;
};

inline bool soak()
{
    return qEnvironmentVariableIntValue("MORVANE_SOAK") > 0;
}

} // namespace Interop
