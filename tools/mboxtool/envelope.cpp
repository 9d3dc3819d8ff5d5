#include "envelope.h"

#include <QList>
#include <QTimeZone>

#include <algorithm>
#include <cstring>

namespace MboxTool {

namespace {

constexpr char envelopePrefix[] = "From ";
constexpr qsizetype envelopePrefixSize = sizeof(envelopePrefix) - 1;

constexpr const char *weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

QList<QByteArrayView> fields(QByteArrayView text)
{
    QList<QByteArrayView> result;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i]))
            ++i;
        const qsizetype start = i;
        while (i < text.size() && !isBlank(text[i]))
            ++i;
        if (i > start)
            result.append(text.sliced(start, i - start));
    }
    return result;
}

bool allDigits(QByteArrayView field)
{
    return !field.isEmpty() &&
           std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int nameIndex(QByteArrayView field, const char *const *names, int count)
{
    for (int i = 0; i < count; ++i) {
        if (field.compare(names[i], Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// "h:mm", "hh:mm", "h:mm:ss" or "hh:mm:ss".
QTime parseTime(QByteArrayView field)
{
    const QList<QByteArray> parts = field.toByteArray().split(':');
    if (parts.size() < 2 || parts.size() > 3 || parts.at(0).size() > 2 || !allDigits(parts.at(0)))
        return QTime();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        if (parts.at(i).size() != 2 || !allDigits(parts.at(i)))
            return QTime();
    }
    return QTime(parts.at(0).toInt(), parts.at(1).toInt(),
                 parts.size() == 3 ? parts.at(2).toInt() : 0);
}

// "+hhmm" or "-hhmm" in seconds east of UTC, or false.
bool parseOffset(QByteArrayView field, int *seconds)
{
    if (field.size() != 5 || (field[0] != '+' && field[0] != '-') || !allDigits(field.sliced(1)))
        return false;
    const int hours = (field[1] - '0') * 10 + (field[2] - '0');
    const int minutes = (field[3] - '0') * 10 + (field[4] - '0');
    if (hours > 23 || minutes > 59)
        return false;
    *seconds = (field[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

bool isZoneName(QByteArrayView field)
{
    return field.size() >= 1 && field.size() <= 5 &&
           std::all_of(field.begin(), field.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// The date of an envelope line from its fields behind the sender.
QDateTime parseDate(const QList<QByteArrayView> &date)
{
    qsizetype i = 0;
    if (i < date.size() && nameIndex(date.at(i), weekdays, 7) >= 0)
        ++i;
    if (date.size() - i < 4)
        return QDateTime();
    const int month = nameIndex(date.at(i), months, 12) + 1;
    const QByteArrayView day = date.at(i + 1);
    const QTime time = parseTime(date.at(i + 2));
    if (month == 0 || day.size() > 2 || !allDigits(day) || !time.isValid())
        return QDateTime();
    i += 3;

    // Zones stand in front of the year or behind it ("MET DST", "+0100").
    int offset = 0;
    const auto skipZones = [&] {
        while (i < date.size()) {
            int seconds = 0;
            if (parseOffset(date.at(i), &seconds))
                offset = seconds;
            else if (!isZoneName(date.at(i)))
                break;
            ++i;
        }
    };
    skipZones();
    if (i == date.size() || date.at(i).size() != 4 || !allDigits(date.at(i)))
        return QDateTime();
    const int year = date.at(i).toByteArray().toInt();
    ++i;
    skipZones();
    // Old UUCP lines end in "remote from HOST".
    if (i < date.size() && date.at(i) != "remote")
        return QDateTime();

    const QDate calendar(year, month, day.toByteArray().toInt());
    if (!calendar.isValid())
        return QDateTime();
    // Local time minus its offset east of UTC is UTC.
    return QDateTime(calendar, time, QTimeZone::utc()).addSecs(-offset);
}

} // namespace

bool parseEnvelopeLine(QByteArrayView line, Envelope *envelope)
{
    if (line.size() < envelopePrefixSize ||
        std::memcmp(line.data(), envelopePrefix, envelopePrefixSize) != 0)
        return false;
    const QList<QByteArrayView> all = fields(line.sliced(envelopePrefixSize));
    *envelope = Envelope();
    if (all.isEmpty())
        return true;
    // The sender may be missing: then the date begins at once.
    const QByteArrayView first = all.first();
    if (nameIndex(first, weekdays, 7) >= 0 || nameIndex(first, months, 12) >= 0) {
        if (const QDateTime bare = parseDate(all); bare.isValid()) {
            envelope->date = bare;
            return true;
        }
    }
    envelope->sender = first.toByteArray();
    envelope->date = parseDate(all.mid(1));
    return true;
}

bool isStrictSeparatorLine(QByteArrayView line)
{
    Envelope envelope;
    return parseEnvelopeLine(line, &envelope) && envelope.date.isValid();
}

bool takeEnvelope(QByteArray &content, Envelope *envelope)
{
    const qsizetype lf = content.indexOf('\n');
    const qsizetype end = lf < 0 ? content.size() : lf + 1;
    if (!parseEnvelopeLine(QByteArrayView(content).first(end), envelope))
        return false;
    content.remove(0, end);
    return true;
}

} // namespace MboxTool
