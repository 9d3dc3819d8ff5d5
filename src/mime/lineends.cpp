// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include <parvex/lineends.h>

namespace Parvex {

QByteArray CRLFtoLF(const QByteArray &data)
{
    if (!data.contains('\r')) {
        return data; // shares the bytes, no copy
    }
    QByteArray result;
    result.reserve(data.size());
    const qsizetype size = data.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\r' && i + 1 < size && data[i + 1] == '\n') {
            continue; // the LF that follows is kept
        }
        result.append(c);
    }
    return result;
}

QByteArray LFtoCRLF(const QByteArray &data)
{
    if (!data.contains('\n'))
        return data;
    QByteArray result;
    result.reserve(data.size() + data.count('\n'));
    const qsizetype size = data.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n' && (i == 0 || data[i - 1] != '\r'))
            result.append('\r');
        result.append(c);
    }
    return result;
}

} // namespace Parvex
