// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QtGlobal>

namespace Morvane {

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), as iSCSI and ext4
// use it. Chain calls by passing the previous result as `crc`.
quint32 crc32c(const char *data, qsizetype size, quint32 crc = 0);

} // namespace Morvane
