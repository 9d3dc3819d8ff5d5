// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "headerparsing_p.h"

#include <parvex/content.h>

namespace Parvex::HeaderParsing {

void findBodyStart(QByteArrayView content, qsizetype *headEnd, qsizetype *bodyStart)
{
    qsizetype lineStart = 0;
    const qsizetype size = content.size();
    while (lineStart < size) {
        qsizetype breakLength = 0;
        if (content[lineStart] == '\n') {
            breakLength = 1;
        } else if (content[lineStart] == '\r' && lineStart + 1 < size &&
                   content[lineStart + 1] == '\n') {
            breakLength = 2;
        }
        if (breakLength > 0) {
            *headEnd = lineStart;
            *bodyStart = lineStart + breakLength;
            return;
        }
        const qsizetype lf = content.indexOf('\n', lineStart);
        if (lf < 0)
            break;
        lineStart = lf + 1;
    }
    *headEnd = size;
    *bodyStart = size;
}

void extractHeaderAndBody(const QByteArray &content, QByteArray &header, QByteArray &body)
{
    qsizetype headEnd = 0;
    qsizetype bodyStart = 0;
    findBodyStart(content, &headEnd, &bodyStart);
    header = content.left(headEnd);
    body = content.mid(bodyStart);
}

} // namespace Parvex::HeaderParsing
