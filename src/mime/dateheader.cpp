// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "gmimeinit_p.h"
#include "gobjectptr_p.h"
#include "headers_p.h"

#include <QTimeZone>

namespace Parvex::Headers {

namespace {

QDateTime toQDateTime(GDateTime *dateTime)
{
    const qint64 secsSinceEpoch = g_date_time_to_unix(dateTime);
    // GLib gives the offset in microseconds; the header's zone is kept as a
    // fixed offset, as the message wrote it.
    const int offsetSecs = int(g_date_time_get_utc_offset(dateTime) / G_TIME_SPAN_SECOND);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    return QDateTime::fromSecsSinceEpoch(secsSinceEpoch,
                                         QTimeZone::fromSecondsAheadOfUtc(offsetSecs));
#else
    return QDateTime::fromSecsSinceEpoch(secsSinceEpoch, Qt::OffsetFromUTC, offsetSecs);
#endif
}

} // namespace

QDateTime parseDate(const QByteArray &rawValue)
{
    if (rawValue.trimmed().isEmpty())
        return {};
    Internal::parserOptions(); // initialises GMime
    // GMime reads RFC 5322 dates and the broken forms real mail carries
    // (named zones, comments, two-digit years, missing day names); it returns
    // null when it finds no date at all.
    const Internal::GObjectPtr<GDateTime> parsed(
        g_mime_utils_header_decode_date(rawValue.constData()));
    return parsed ? toQDateTime(parsed.get()) : QDateTime();
}

Date::Date(const QByteArray &name, const QByteArray &rawValue)
    : Base(*new DatePrivate(name, rawValue))
{
    Q_D(Date);
    d->dateTime = parseDate(rawValue);
}

Date::~Date() = default;

QDateTime Date::dateTime() const
{
    Q_D(const Date);
    return d->dateTime;
}

bool Date::isEmpty() const
{
    Q_D(const Date);
    return !d->dateTime.isValid();
}

} // namespace Parvex::Headers
