// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QSharedData>

namespace Morvane {

// The record behind an MBoxEntry; shared between copies, copied on write.
class MBoxEntryData : public QSharedData
{
public:
    quint64 offset = 0;
    quint64 messageSize = 0;
    quint64 separatorSize = 0;
};

} // namespace Morvane
