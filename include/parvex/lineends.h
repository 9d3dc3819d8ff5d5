// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// Line-end conversion of raw message bytes.

#include <parvex/parvex_export.h>

#include <QByteArray>

namespace Parvex {

/// Line ends of the bytes that Content::encodedContent() returns.
enum NewlineType {
    LF,  ///< Every line ends in a line feed.
    CRLF ///< Every line ends in a carriage return and a line feed.
};

/// Returns `data` with every CR LF pair turned into LF; a lone CR stays.
/// Shares the bytes of `data`, without copying, when it holds no CR.
PARVEX_EXPORT QByteArray CRLFtoLF(const QByteArray &data);

/// Returns `data` with every LF that has no CR in front turned into CR LF.
PARVEX_EXPORT QByteArray LFtoCRLF(const QByteArray &data);

} // namespace Parvex
