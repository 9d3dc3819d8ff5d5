// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "output.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringEncoder>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace MboxTool {

namespace {

QFile &standardOutput()
{
    static QFile file;
    if (!file.isOpen())
        (void)file.open(stdout, QIODevice::WriteOnly);
    return file;
}

void writeErr(const QString &text)
{
    QFile file;
    if (file.open(stderr, QIODevice::WriteOnly))
        file.write(text.toUtf8());
}

// A header value may hold tabs (kept from folding) or stray line breaks;
// either would split a field or a line of the tab-separated listing.
QString oneField(const QString &value)
{
    if (value.isEmpty())
        return QStringLiteral("-");
    if (std::none_of(value.cbegin(), value.cend(),
                     [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }))
        return value;
    QString field = value;
    for (QChar &c : field) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return field;
}

QJsonValue stringOrNull(const QString &value)
{
    return value.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(value);
}

// Appends to a QByteArray in place. The listing of a mailbox of small
// messages makes hundreds of thousands of lines; QByteArray's operators
// and toUtf8() cost more per line than the fields' formatting.
class Appender
{
public:
    explicit Appender(QByteArray &out) : m_out(out) {}

    void bytes(const char *data, qsizetype size)
    {
        const qsizetype at = m_out.size();
        m_out.resize(at + size);
        memcpy(m_out.data() + at, data, size_t(size));
    }
    template<qsizetype N> void literal(const char (&text)[N]) { bytes(text, N - 1); }
    void byte(char c) { m_out.append(c); }
    template<typename T> void number(T value)
    {
        char digits[24];
        const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
        bytes(digits, result.ptr - digits);
    }

    // `value` as QString::toUtf8() gives it.
    void utf8(QStringView value)
    {
        if (std::any_of(value.cbegin(), value.cend(), [](QChar c) { return c.isSurrogate(); }) &&
            !value.isValidUtf16()) {
            m_out += value.toUtf8(); // a half surrogate pair, as toUtf8() replaces it
            return;
        }
        thread_local QStringEncoder encoder(QStringEncoder::Utf8,
                                            QStringConverter::Flag::Stateless);
        const qsizetype at = m_out.size();
        m_out.resize(at + encoder.requiredSpace(value.size()));
        char *const end = encoder.appendToBuffer(m_out.data() + at, value);
        m_out.truncate(end - m_out.constData());
    }

    // `value` as QJsonDocument writes a string. Qt's writer copies a string
    // as UTF-8 between quotes unless it holds a control, a quote, a
    // backslash or half a surrogate pair; such a string goes through the
    // writer itself.
    void jsonString(const QString &value)
    {
        const bool escaped = std::any_of(value.cbegin(), value.cend(), [](QChar c) {
            return c.unicode() < 0x20 || c == u'"' || c == u'\\';
        });
        const bool halfPair =
            std::any_of(value.cbegin(), value.cend(), [](QChar c) { return c.isSurrogate(); }) &&
            !QStringView(value).isValidUtf16();
        if (!escaped && !halfPair) {
            byte('"');
            utf8(value);
            byte('"');
            return;
        }
        // "[...]" around the one string.
        const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        bytes(array.constData() + 1, array.size() - 2);
    }

private:
    QByteArray &m_out;
};

} // namespace

bool writeOut(const QByteArray &data)
{
    QFile &out = standardOutput();
    return out.isOpen() && out.write(data) == data.size();
}

bool flushOut()
{
    QFile &out = standardOutput();
    return !out.isOpen() || (out.flush() && out.error() == QFileDevice::NoError);
}

int fail(const QString &sentence)
{
    writeErr(QStringLiteral("mboxtool: %1\n").arg(sentence));
    return Failure;
}

int fail(const QString &fileName, const QString &sentence)
{
    return fail(QStringLiteral("%1: %2").arg(fileName, sentence));
}

int failWith(int exitCode, const QString &sentence)
{
    (void)fail(sentence);
    return exitCode;
}

int failWith(int exitCode, const QString &fileName, const QString &sentence)
{
    (void)fail(fileName, sentence);
    return exitCode;
}

void warn(const QString &fileName, const QString &sentence)
{
    writeErr(QStringLiteral("mboxtool: %1: %2\n").arg(fileName, sentence));
}

int usageError(const QString &sentence)
{
    writeErr(QStringLiteral("mboxtool: %1\nTry 'mboxtool --help' for more information.\n")
                 .arg(sentence));
    return UsageError;
}

QByteArray summaryLine(const MessageSummary &summary)
{
    QByteArray line;
    appendSummaryLine(line, summary);
    return line;
}

void appendSummaryLine(QByteArray &out, const MessageSummary &summary)
{
    Appender line(out);
    line.number(summary.number);
    line.byte('\t');
    line.number(summary.offset);
    line.byte('\t');
    line.number(summary.separatorSize);
    line.byte('\t');
    line.number(summary.size);
    line.byte('\t');
    line.utf8(oneField(summary.date));
    line.byte('\t');
    line.utf8(oneField(summary.from));
    line.byte('\t');
    line.utf8(oneField(summary.subject));
    line.byte('\n');
}

QByteArray summaryJson(const MessageSummary &summary)
{
    QByteArray line;
    appendSummaryJson(line, summary);
    return line;
}

void appendSummaryJson(QByteArray &out, const MessageSummary &summary)
{
    // The object summaryObject() makes, written as jsonLine() writes it:
    // QJsonDocument costs more per message than everything else the
    // listing does. The keys stand in the order QJsonObject sorts them
    // into; every string that needs an escape is escaped by Qt's writer.
    Appender line(out);
    const auto text = [&line](const QString &value) {
        if (value.isEmpty())
            line.literal("null");
        else
            line.jsonString(value);
    };
    const auto list = [&line](const QStringList &values) {
        line.byte('[');
        for (qsizetype i = 0; i < values.size(); ++i) {
            if (i > 0)
                line.byte(',');
            line.jsonString(values.at(i));
        }
        line.byte(']');
    };
    line.literal("{\"address\":");
    text(summary.address);
    line.literal(",\"date\":");
    text(summary.date);
    line.literal(",\"flags\":");
    list(summary.flags);
    line.literal(",\"from\":");
    text(summary.from);
    line.literal(",\"keywords\":");
    list(summary.keywords);
    line.literal(",\"labels\":");
    list(summary.labels);
    line.literal(",\"number\":");
    line.number(qint64(summary.number));
    line.literal(",\"offset\":");
    line.number(qint64(summary.offset));
    line.literal(",\"separatorSize\":");
    line.number(qint64(summary.separatorSize));
    line.literal(",\"size\":");
    line.number(qint64(summary.size));
    line.literal(",\"subject\":");
    text(summary.subject);
    line.literal("}\n");
}

QByteArray jsonLine(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject summaryObject(const MessageSummary &summary)
{
    return QJsonObject{
        {QStringLiteral("number"), qint64(summary.number)},
        {QStringLiteral("offset"), qint64(summary.offset)},
        {QStringLiteral("separatorSize"), qint64(summary.separatorSize)},
        {QStringLiteral("size"), qint64(summary.size)},
        {QStringLiteral("date"), stringOrNull(summary.date)},
        {QStringLiteral("from"), stringOrNull(summary.from)},
        {QStringLiteral("address"), stringOrNull(summary.address)},
        {QStringLiteral("subject"), stringOrNull(summary.subject)},
        {QStringLiteral("flags"), QJsonArray::fromStringList(summary.flags)},
        {QStringLiteral("keywords"), QJsonArray::fromStringList(summary.keywords)},
        {QStringLiteral("labels"), QJsonArray::fromStringList(summary.labels)},
    };
}

} // namespace MboxTool
