// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "output.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <charconv>
#include <cstdio>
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
    // Put together in one buffer: the listing of a mailbox of small messages
    // makes hundreds of thousands of these lines.
    QByteArray line;
    line.reserve(160);
    const auto number = [&line](auto value) {
        char digits[24];
        const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
        line.append(digits, result.ptr - digits);
        line += '\t';
    };
    number(summary.number);
    number(summary.offset);
    number(summary.separatorSize);
    number(summary.size);
    line += oneField(summary.date).toUtf8();
    line += '\t';
    line += oneField(summary.from).toUtf8();
    line += '\t';
    line += oneField(summary.subject).toUtf8();
    line += '\n';
    return line;
}

QByteArray summaryJson(const MessageSummary &summary)
{
    // The object summaryObject() makes, written as jsonLine() writes it, in
    // one buffer: QJsonDocument costs more per message than everything else
    // the listing does. The keys stand in the order QJsonObject sorts them
    // into; every string that needs an escape is escaped by Qt's writer.
    QByteArray line;
    line.reserve(256);
    const auto text = [&line](const QString &value) {
        if (value.isEmpty())
            line += "null";
        else
            appendJsonString(line, value);
    };
    const auto list = [&line](const QStringList &values) {
        line += '[';
        for (qsizetype i = 0; i < values.size(); ++i) {
            if (i > 0)
                line += ',';
            appendJsonString(line, values.at(i));
        }
        line += ']';
    };
    const auto number = [&line](qint64 value) {
        char digits[24];
        const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
        line.append(digits, result.ptr - digits);
    };
    line += "{\"address\":";
    text(summary.address);
    line += ",\"date\":";
    text(summary.date);
    line += ",\"flags\":";
    list(summary.flags);
    line += ",\"from\":";
    text(summary.from);
    line += ",\"keywords\":";
    list(summary.keywords);
    line += ",\"labels\":";
    list(summary.labels);
    line += ",\"number\":";
    number(qint64(summary.number));
    line += ",\"offset\":";
    number(qint64(summary.offset));
    line += ",\"separatorSize\":";
    number(qint64(summary.separatorSize));
    line += ",\"size\":";
    number(qint64(summary.size));
    line += ",\"subject\":";
    text(summary.subject);
    line += "}\n";
    return line;
}

void appendJsonString(QByteArray &out, const QString &value)
{
    // Qt's writer copies a string as UTF-8 between quotes unless it holds a
    // control, a quote, a backslash or half a surrogate pair; such a string
    // goes through the writer itself.
    const bool asIs =
        std::none_of(value.cbegin(), value.cend(),
                     [](QChar c) { return c.unicode() < 0x20 || c == u'"' || c == u'\\'; }) &&
        (std::none_of(value.cbegin(), value.cend(), [](QChar c) { return c.isSurrogate(); }) ||
         QStringView(value).isValidUtf16());
    if (asIs) {
        out += '"';
        out += value.toUtf8();
        out += '"';
        return;
    }
    // "[...]" around the one string.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    out += QByteArrayView(array).sliced(1, array.size() - 2);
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
