// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "headerfield_p.h"

namespace Parvex {

// Carries one header field as a name, a raw value and a decoded value, held together behind d.
// ParsedMessage builds its fields through make(), passing a raw value already put through
// unfold(), and the accessors hand the three back unchanged. An empty name marks a null field,
// which is what default construction gives.
HeaderField HeaderFieldPrivate::make(const QByteArray &name, const QByteArray &rawValue,
                                     const QString &value)
{
    HeaderField field;
    field.d->name = name;
    field.d->rawValue = rawValue;
    field.d->value = value;
    return field;
}

QByteArray unfold(QByteArrayView raw)
{
    QByteArray result;
    result.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\n')
            continue;
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
            continue;
        // The blank that opens a folded line is kept: "a\r\n b" becomes "a b".
        result += c;
    }
    return result.trimmed();
}

HeaderField::HeaderField() : d(new HeaderFieldPrivate) {}

HeaderField::HeaderField(const HeaderField &other) = default;

HeaderField::HeaderField(HeaderField &&other) noexcept = default;

HeaderField &HeaderField::operator=(const HeaderField &other) = default;

HeaderField &HeaderField::operator=(HeaderField &&other) noexcept = default;

HeaderField::~HeaderField() = default;

bool HeaderField::isNull() const
{
    return d->name.isEmpty();
}

QByteArray HeaderField::name() const
{
    return d->name;
}

QByteArray HeaderField::rawValue() const
{
    return d->rawValue;
}

QString HeaderField::value() const
{
    return d->value;
}

// Field names match whatever their case, but only as a whole.
bool HeaderField::hasName(QByteArrayView name) const
{
    return QByteArrayView(d->name).compare(name, Qt::CaseInsensitive) == 0;
}

} // namespace Parvex
