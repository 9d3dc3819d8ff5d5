// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "envelope.h"

#include <QTimeZone>

#include <algorithm>
#include <array>
#include <cstring>

namespace MboxTool {

namespace {

// Turns a "From " line into a sender and a UTC date, and tells whether such a line carries a valid
// date. split() cuts the line into views of its fields, and parseDate() walks them left to right,
// answering anything out of place with an invalid QDateTime. parseEnvelopeLine() and
// isStrictSeparatorLine() both try the date at the first field as well as behind a sender;
// takeEnvelope() builds on the former.
constexpr char envelopePrefix[] = "From ";
constexpr qsizetype envelopePrefixSize = sizeof(envelopePrefix) - 1;

constexpr const char *weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The blank-separated fields of an envelope line, without allocating: check
// parses every separator line of a mailbox. A line of more fields than any
// envelope has is no envelope line.
struct Fields
{
    static constexpr int capacity = 16;
    std::array<QByteArrayView, capacity> items;
    int count = 0;
    bool overflow = false;

    // No range check: compare `i` with `count` before the call.
    QByteArrayView at(int i) const { return items[size_t(i)]; }
};

// CR and LF count as blanks, so a line ending adds no field. The views point into the memory of
// `text` and last only as long as it does.
Fields split(QByteArrayView text)
{
    Fields result;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i]))
            ++i;
        const qsizetype start = i;
        while (i < text.size() && !isBlank(text[i]))
            ++i;
        // Only trailing blanks were left; without this stop they would become an empty field.
        if (i == start)
            break;
        // Tested before storing: 16 fields fit, and a seventeenth sets `overflow` instead of
        // writing past the array.
        if (result.count == Fields::capacity) {
            result.overflow = true;
            break;
        }
        result.items[size_t(result.count++)] = text.sliced(start, i - start);
    }
    return result;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The empty test is needed because std::all_of() is true for an empty range.
bool allDigits(QByteArrayView field)
{
    return !field.isEmpty() && std::all_of(field.begin(), field.end(), isDigit);
}

// No overflow check: the callers pass at most four digits.
int number(QByteArrayView digits)
{
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// Compares without regard to case by setting bit 0x20, so "FEB" and "feb" both give 1. Full names
// such as "Thursday" fail the length test. The -1 for no match becomes month 0 in parseDate().
int nameIndex(QByteArrayView field, const char *const *names, int count)
{
    if (field.size() != 3)
        return -1;
    const auto lower = [](char c) { return char(c | 0x20); };
    for (int i = 0; i < count; ++i) {
        if (lower(field[0]) == lower(names[i][0]) && lower(field[1]) == lower(names[i][1]) &&
            lower(field[2]) == lower(names[i][2]))
            return i;
    }
    return -1;
}

// "h:mm", "hh:mm", "h:mm:ss" or "hh:mm:ss".
QTime parseTime(QByteArrayView field)
{
    const qsizetype colon = field.indexOf(':');
    if (colon < 1 || colon > 2 || !allDigits(field.first(colon)))
        return QTime();
    const QByteArrayView rest = field.sliced(colon + 1);
    const bool seconds = rest.size() == 5;
    if ((rest.size() != 2 && !seconds) || !allDigits(rest.first(2)) ||
        (seconds && (rest[2] != ':' || !allDigits(rest.sliced(3)))))
        return QTime();
    // QTime checks the ranges: "9:05:07" gives 09:05:07, while "24:00" gives an invalid time.
    return QTime(number(field.first(colon)), number(rest.first(2)),
                 seconds ? number(rest.sliced(3)) : 0);
}

// "+hhmm" or "-hhmm" in seconds east of UTC, or false.
bool parseOffset(QByteArrayView field, int *seconds)
{
    if (field.size() != 5 || (field[0] != '+' && field[0] != '-') || !allDigits(field.sliced(1)))
        return false;
    // "-0130" gives 1 and 30, so -5400 seconds.
    const int hours = number(field.sliced(1, 2));
    const int minutes = number(field.sliced(3, 2));
    if (hours > 23 || minutes > 59)
        return false;
    *seconds = (field[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

// The limit of five letters also keeps "remote" from being skipped as a zone, so that parseDate()
// still finds it behind the year.
bool isZoneName(QByteArrayView field)
{
    return field.size() >= 1 && field.size() <= 5 &&
           std::all_of(field.begin(), field.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// The date of an envelope line from its fields `first` on.
QDateTime parseDate(const Fields &date, int first)
{
    int i = first;
    if (i < date.count && nameIndex(date.at(i), weekdays, 7) >= 0)
        ++i;
    // Month, day, time and year are the least a date needs; this also covers the unchecked reads
    // below.
    if (date.count - i < 4)
        return QDateTime();
    const int month = nameIndex(date.at(i), months, 12) + 1;
    const QByteArrayView day = date.at(i + 1);
    const QTime time = parseTime(date.at(i + 2));
    if (month == 0 || day.size() > 2 || !allDigits(day) || !time.isValid())
        return QDateTime();
    i += 3;

    // Zones stand in front of the year or behind it ("MET DST", "+0100").
    int offset = 0;
    // Runs on both sides of the year. Names leave `offset` alone, and a later numeric offset
    // replaces an earlier one. With "+0100", 10:20:30 becomes 09:20:30 UTC.
    const auto skipZones = [&] {
        while (i < date.count) {
            int seconds = 0;
            if (parseOffset(date.at(i), &seconds))
                offset = seconds;
            else if (!isZoneName(date.at(i)))
                break;
            ++i;
        }
    };
    skipZones();
    if (i == date.count || date.at(i).size() != 4 || !allDigits(date.at(i)))
        return QDateTime();
    const int year = number(date.at(i));
    ++i;
    skipZones();
    // Old UUCP lines end in "remote from HOST".
    if (i < date.count && date.at(i) != "remote")
        return QDateTime();

    // The range of the day is checked here: "Feb 30" has passed the digit test but is no valid
    // QDate.
    const QDate calendar(year, month, number(day));
    if (!calendar.isValid())
        return QDateTime();
    // Local time minus its offset east of UTC is UTC.
    return QDateTime(calendar, time, QTimeZone::utc()).addSecs(-offset);
}

} // namespace

// True means only that the prefix was there; the date may still be invalid. On false `envelope` is
// left untouched.
bool parseEnvelopeLine(QByteArrayView line, Envelope *envelope)
{
    if (line.size() < envelopePrefixSize ||
        std::memcmp(line.data(), envelopePrefix, envelopePrefixSize) != 0)
        return false;
    const Fields all = split(line.sliced(envelopePrefixSize));
    *envelope = Envelope();
    if (all.count == 0 || all.overflow)
        return true;
    // The sender may be missing: then the date begins at once.
    const QByteArrayView first = all.at(0);
    // The bare reading must come first: "From Thu Feb 1 10:20:30 2024" would otherwise parse with
    // "Thu" as the sender, since the weekday is optional. A sender called "may" in front of a full
    // date fails the bare reading and falls through.
    if (nameIndex(first, weekdays, 7) >= 0 || nameIndex(first, months, 12) >= 0) {
        if (const QDateTime bare = parseDate(all, 0); bare.isValid()) {
            envelope->date = bare;
            return true;
        }
    }
    envelope->sender = first.toByteArray();
    envelope->date = parseDate(all, 1);
    return true;
}

bool isStrictSeparatorLine(QByteArrayView line)
{
    if (!line.startsWith(envelopePrefix))
        return false;
    const Fields all = split(line.sliced(envelopePrefixSize));
    if (all.count == 0 || all.overflow)
        return false;
    // "From Feb 1 10:20:30 2024" needs this reading: from the second field on, its date would
    // begin with "1", which is no month.
    const bool bare =
        nameIndex(all.at(0), weekdays, 7) >= 0 || nameIndex(all.at(0), months, 12) >= 0;
    return (bare && parseDate(all, 0).isValid()) || parseDate(all, 1).isValid();
}

bool takeEnvelope(QByteArray *content, Envelope *envelope)
{
    const qsizetype lf = content->indexOf('\n');
    const qsizetype end = lf < 0 ? content->size() : lf + 1;
    // The sender is copied out of the line during parsing, so removing the line below does not
    // disturb it. Without an LF the whole content is the line, and `content` ends up empty.
    if (!parseEnvelopeLine(QByteArrayView(*content).first(end), envelope))
        return false;
    content->remove(0, end);
    return true;
}

} // namespace MboxTool
