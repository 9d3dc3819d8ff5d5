// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "gmimeinit_p.h"
#include "gobjectptr_p.h"
#include "headers_p.h"

#include <QTimeZone>

#include <algorithm>
#include <array>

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

// GLib keeps the zones it made in one table under one lock, and drops a
// zone from it when its last date goes: every date parsed made its zone
// anew ("+0100" parsed, added, removed, freed), and on several threads the
// lock was taken twice per date, each time for that work. A few zones are
// kept alive per thread, so that GLib finds them in its table and lets the
// last reference of a date go without the lock. Bounded, since a mailbox
// may hold dates in any of several hundred zones.
class KeptZones
{
public:
    KeptZones() = default;
    KeptZones(const KeptZones &) = delete;
    KeptZones &operator=(const KeptZones &) = delete;
    ~KeptZones() { std::for_each(m_zones.begin(), m_zones.begin() + m_count, g_time_zone_unref); }

    void keep(GTimeZone *zone)
    {
        if (!zone || m_count == m_zones.size() ||
            std::find(m_zones.begin(), m_zones.begin() + m_count, zone) !=
                m_zones.begin() + m_count)
            return;
        m_zones[m_count++] = g_time_zone_ref(zone);
    }

private:
    // Zones in use today number a few dozen.
    std::array<GTimeZone *, 64> m_zones{};
    std::size_t m_count = 0;
};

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
    if (!parsed)
        return {};
    thread_local KeptZones keptZones;
    keptZones.keep(g_date_time_get_timezone(parsed.get()));
    return toQDateTime(parsed.get());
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
