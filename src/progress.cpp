// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "progress.h"

namespace Morvane {

namespace {

// Often enough for a smooth bar, rarely enough to cost nothing.
constexpr qint64 reportIntervalMs = 100;

} // namespace

ProgressMeter::ProgressMeter(const MBox::ProgressHandler &handler, quint64 total)
    : m_handler(handler), m_total(total)
{
    // A report as the work starts gives the handler the total at once,
    // also when the work ends before the first interval.
    if (m_handler) {
        m_timer.start();
        report(0);
    }
}

void ProgressMeter::report(quint64 done)
{
    // Never backwards and never beyond the total, whatever the caller counts.
    done = qBound(m_lastDone, done, m_total);
    m_lastDone = done;
    m_nextReport = m_timer.elapsed() + reportIntervalMs;
    m_handler(done, m_total);
}

void ProgressMeter::finish()
{
    if (m_handler)
        report(m_total);
}

} // namespace Morvane
