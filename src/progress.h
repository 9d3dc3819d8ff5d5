// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <morvane/mbox.h>

#include <QElapsedTimer>

namespace Morvane {

// Reports the progress of one long operation to the caller's handler, at
// most once per interval and once more at the end; costs a test of an empty
// handler when none is set.
class ProgressMeter
{
public:
    ProgressMeter(const MBox::ProgressHandler &handler, quint64 total);
    Q_DISABLE_COPY_MOVE(ProgressMeter)

    void advance(quint64 done)
    {
        if (m_handler && m_timer.elapsed() >= m_nextReport)
            report(done);
    }
    // The final report: done equals total.
    void finish();

private:
    void report(quint64 done);

    const MBox::ProgressHandler &m_handler;
    QElapsedTimer m_timer;
    quint64 m_total;
    quint64 m_lastDone = 0;
    qint64 m_nextReport = 0;
};

} // namespace Morvane
