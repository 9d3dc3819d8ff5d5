// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QByteArrayView>

namespace Parvex::HeaderParsing {

// Finds the first empty line of `content` (an LF or a CR LF alone, at the
// start or right behind an LF): the header block is content.left(*headEnd),
// the body content.mid(*bodyStart). Without an empty line, all of it is
// header and *bodyStart is its size.
void findBodyStart(QByteArrayView content, qsizetype *headEnd, qsizetype *bodyStart);

} // namespace Parvex::HeaderParsing
