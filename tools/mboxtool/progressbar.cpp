// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "progressbar.h"

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace MboxTool {

namespace {

// Work that ends sooner needs no bar.
constexpr qint64 showAfterMs = 500;
constexpr int barWidth = 24;

QString formatDuration(qint64 seconds)
{
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

ProgressBar::Mode progressMode(bool forced, bool off)
{
    if (off)
        return ProgressBar::Mode::Never;
    if (forced)
        return ProgressBar::Mode::Always;
    return isatty(STDERR_FILENO) ? ProgressBar::Mode::Auto : ProgressBar::Mode::Never;
}

ProgressBar::ProgressBar(Mode mode, const QString &label) : m_mode(mode), m_label(label)
{
    m_timer.start();
}

ProgressBar::~ProgressBar()
{
    clear();
}

void ProgressBar::update(quint64 done, quint64 total)
{
    const qint64 elapsedUs = m_timer.nsecsElapsed() / 1000;
    if (m_firstUs < 0 || total != m_total || done < m_lastDone) {
        m_total = total;
        m_firstDone = done;
        m_firstUs = elapsedUs;
    }
    m_lastDone = done;
    if (m_mode == Mode::Auto && elapsedUs < showAfterMs * 1000)
        return;
    // Forced, the bar ends on its last state, so that even short work
    // shows one; otherwise it goes away.
    if (done >= total && m_mode == Mode::Auto) {
        clear();
        return;
    }
    const double fraction = total > 0 ? double(done) / double(total) : 1.0;
    const int filled = int(fraction * barWidth);
    // The library reports each piece as it starts, so this is its rate.
    const qint64 spanUs = elapsedUs - m_firstUs;
    const double rate = spanUs > 0 ? double(done - m_firstDone) / (double(spanUs) / 1e6) : 0.0;
    const QString speed =
        rate > 0 ? QString::number(rate / (1024.0 * 1024.0), 'f', 1) : QStringLiteral("-");
    const QString left = done >= total ? formatDuration(0)
                         : rate > 0    ? formatDuration(qint64(double(total - done) / rate))
                                       : QStringLiteral("-:--");
    const QString line = QStringLiteral("\r%1 [%2%3] %4% %5 MiB/s %6 left\033[K")
                             .arg(m_label)
                             .arg(QString(filled, QLatin1Char('#')))
                             .arg(QString(barWidth - filled, QLatin1Char(' ')))
                             .arg(int(fraction * 100), 3)
                             .arg(speed)
                             .arg(left);
    std::fputs(line.toLocal8Bit().constData(), stderr);
    m_shown = done < total;
    if (!m_shown)
        std::fputc('\n', stderr);
    std::fflush(stderr);
}

void ProgressBar::clear()
{
    if (!m_shown)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    m_shown = false;
}

Morvane::MBox::ProgressHandler progressHandler(ProgressBar::Mode mode, const QString &label)
{
    if (mode == ProgressBar::Mode::Never)
        return {};
    // The handler owns the bar: it goes, and clears its line, with the
    // mailbox that holds the handler.
    auto bar = std::make_shared<ProgressBar>(mode, label);
    return [bar](quint64 done, quint64 total) { bar->update(done, total); };
}

} // namespace MboxTool
