// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <morvane/mbox.h>

#include <QElapsedTimer>
#include <QString>

namespace MboxTool {

// A one-line progress bar on standard error for the library's long work:
// percentage, rate and time left. Shown when standard error is a terminal
// and the work has run for half a second, or always when forced; never on
// a pipe or in a file unless forced. The line is cleared once the work is
// done, so that only results remain. One command may run several pieces of
// work (a load, then a copy) and wait for a lock before them; the rate is
// taken between the reports of one piece only, so that neither the wait nor
// an earlier piece makes it wrong.
class ProgressBar
{
public:
    enum class Mode { Auto, Always, Never };

    ProgressBar(Mode mode, const QString &label);
    ~ProgressBar();
    Q_DISABLE_COPY_MOVE(ProgressBar)

    void update(quint64 done, quint64 total);

private:
    void clear();

    Mode m_mode;
    QString m_label;
    QElapsedTimer m_timer;
    bool m_shown = false;
    // The piece of work under way: its total, its first report and the last.
    quint64 m_total = 0;
    quint64 m_firstDone = 0;
    quint64 m_lastDone = 0;
    qint64 m_firstUs = -1;
};

// The bar's mode from --progress and --no-progress.
ProgressBar::Mode progressMode(bool forced, bool off);

// A handler for MBox::setProgressHandler() that drives a bar labelled
// `label`; empty when the bar is never shown, so that the library spends
// nothing on it.
Morvane::MBox::ProgressHandler progressHandler(ProgressBar::Mode mode, const QString &label);

} // namespace MboxTool
