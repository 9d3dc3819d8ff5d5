// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <parvex/flags.h>

#include <QByteArray>
#include <QSharedData>
#include <QStringList>

namespace Parvex {

class FlagsPrivate : public QSharedData
{
public:
    // The private part of `flags`, detached for writing.
    static FlagsPrivate *data(Flags &flags);

    Flags::SystemFlags flags;
    QStringList keywords;
    QStringList labels;
};

// The raw values (unfolded) of the first field of each kind Flags reads;
// null where the header is absent.
struct FlagFields
{
    QByteArray status;
    QByteArray xStatus;
    QByteArray mozillaStatus;
    QByteArray mozillaStatus2;
    QByteArray mozillaKeys;
    QByteArray keywords;
    QByteArray gmailLabels;

    // The slot for the field called `name`, or null for a field Flags
    // does not read.
    QByteArray *slot(QByteArrayView name);
};

Flags flagsFromFields(const FlagFields &fields);

} // namespace Parvex
