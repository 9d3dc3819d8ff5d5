// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// A message's header fields: the common base and the Date header.

#include <parvex/parvex_export.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>

/// The MIME message component of the Morvane mailbox library: it keeps a
/// message's bytes, splits them into header block and body, and reads the
/// message: its header fields, addresses and identifiers, its MIME tree with
/// the decoded content of every part, and the flags mail programs recorded
/// in it. No type of the parser behind it appears in its interface. Nothing
/// in it throws.
///
/// A message object is changed (set, parsed, given created headers) from
/// one thread at a time; parse() makes every header object at once, so its
/// const calls change nothing and may run on several threads.
namespace Parvex {

/// The header fields of a message.
namespace Headers {

class BasePrivate;
class DatePrivate;

/// One header field of a message: its name and its raw value, unfolded (the
/// line breaks of folded lines removed, their white space kept). Header
/// objects belong to the message they come from.
class PARVEX_EXPORT Base
{
public:
    /// Creates a header called `name` with the unfolded value `rawValue`.
    Base(const QByteArray &name, const QByteArray &rawValue);
    /// Destroys the header.
    virtual ~Base();
    Q_DISABLE_COPY_MOVE(Base)

    /// Returns the field name as it stands in the message ("Subject").
    QByteArray name() const;
    /// Returns the unfolded value as it stands in the message, encoded words
    /// included.
    QByteArray rawValue() const;
    /// Returns the value with RFC 2047 encoded words decoded.
    QString asUnicodeString() const;
    /// Returns true when the raw value is empty.
    bool isEmpty() const;

protected:
    /// For subclasses that extend the private part.
    explicit Base(BasePrivate &dd);
    /// The private part, of the most derived class's private type.
    std::unique_ptr<BasePrivate> d_ptr;

private:
    Q_DECLARE_PRIVATE(Base)
};

/// The Date header.
class PARVEX_EXPORT Date : public Base
{
public:
    /// Creates the header and parses the date of `rawValue`.
    Date(const QByteArray &name, const QByteArray &rawValue);
    /// Destroys the header.
    ~Date() override;

    /// Returns the date and time the header names, with its zone; an
    /// invalid QDateTime when the header is empty.
    QDateTime dateTime() const;
    /// Returns true when the header holds no valid date and time, also when
    /// its raw value is not empty but cannot be parsed.
    bool isEmpty() const;

private:
    Q_DECLARE_PRIVATE(Date)
};

} // namespace Headers

} // namespace Parvex
