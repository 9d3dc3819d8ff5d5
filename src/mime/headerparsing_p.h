// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <QByteArray>
#include <QList>

namespace Parvex::HeaderParsing {

// One header field as it stands in the header block: the name before the
// colon, and the value unfolded and trimmed of white space at both ends.
struct Field
{
    QByteArray name;
    QByteArray value;
};

// Cuts a header block (LF or CR LF line ends) into its fields, in order.
// Continuation lines (starting with space or tab) are joined to the field
// before them with their white space kept and the line break removed. Lines
// that are neither a field nor a continuation are skipped.
QList<Field> parseFields(const QByteArray &head);

} // namespace Parvex::HeaderParsing
