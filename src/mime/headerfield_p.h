// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <parvex/headerfield.h>

#include <QSharedData>

namespace Parvex {

class HeaderFieldPrivate : public QSharedData
{
public:
    static HeaderField make(const QByteArray &name, const QByteArray &rawValue,
                            const QString &value);

    QByteArray name;
    QByteArray rawValue;
    QString value;
};

// `raw` (as a header block holds it, folded, with its line ends) with the
// line breaks of folding removed and the white space at both ends trimmed.
// A lone CR is no line break and stays.
QByteArray unfold(QByteArrayView raw);

} // namespace Parvex
