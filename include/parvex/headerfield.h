// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// One header field of a message or a part, as a value.

#include <parvex/parvex_export.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QSharedDataPointer>
#include <QString>

namespace Parvex {

class HeaderFieldPrivate;

/// One header field as it stands in a header block: its name, its raw value
/// and the value decoded for display. A small shared value, cheap to copy;
/// it holds no reference to the message it comes from.
class PARVEX_EXPORT HeaderField
{
public:
    /// Creates a null field: no name, no value.
    HeaderField();
    /// Copies `other`; the copies share their data.
    HeaderField(const HeaderField &other);
    /// Moves `other` into a new object; `other` may only be assigned to or
    /// destroyed afterwards.
    HeaderField(HeaderField &&other) noexcept;
    /// Makes this a copy of `other`.
    HeaderField &operator=(const HeaderField &other);
    /// Moves `other` into this object.
    HeaderField &operator=(HeaderField &&other) noexcept;
    /// Destroys the value.
    ~HeaderField();

    /// Returns true for the field a lookup returns when the header is absent.
    bool isNull() const;
    /// Returns the field name as it stands in the message ("Subject").
    QByteArray name() const;
    /// Returns the value as it stands in the message, unfolded (line breaks
    /// removed, the white space of folded lines kept) and trimmed, encoded
    /// words and 8-bit bytes included.
    QByteArray rawValue() const;
    /// Returns the value for display: RFC 2047 encoded words decoded in the
    /// charset they name, raw 8-bit text read as UTF-8 when it is valid
    /// UTF-8 and as windows-1252 otherwise; unfolded and trimmed.
    QString value() const;
    /// Returns true when the field is called `name` (case-insensitively).
    bool hasName(QByteArrayView name) const;

private:
    friend class HeaderFieldPrivate;
    QSharedDataPointer<HeaderFieldPrivate> d;
};

} // namespace Parvex
