// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// One entity of a message's MIME tree: its type, its headers, its bytes.

#include <parvex/headerfield.h>
#include <parvex/parvex_export.h>

#include <QByteArray>
#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <utility>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

namespace Parvex {

class PartPrivate;

/// A name and its decoded value, as in the parameters of Content-Type and
/// Content-Disposition.
using Parameter = std::pair<QByteArray, QString>;

/// One entity of a message's MIME tree: the message itself (the root), a
/// multipart container, an embedded message (message/rfc822), or a leaf
/// with content (text, an image, ...).
///
/// A part is a handle on the parsed message: cheap to copy, read-only, and
/// valid as long as a copy of it lives, also after the Message it came from
/// is parsed again or destroyed. Its content is not copied out of the
/// message's bytes: decodedContent() and writeDecodedContent() decode it
/// from there when asked. Every call is const and creates nothing; parts
/// of one message may be read from several threads.
class PARVEX_EXPORT Part
{
public:
    /// Creates an invalid part: no type, no content, no children.
    Part();
    /// Copies `other`; the copies share their data.
    Part(const Part &other);
    /// Moves `other` into a new object; `other` may only be assigned to or
    /// destroyed afterwards.
    Part(Part &&other) noexcept;
    /// Makes this a copy of `other`.
    Part &operator=(const Part &other);
    /// Moves `other` into this object.
    Part &operator=(Part &&other) noexcept;
    /// Destroys the value.
    ~Part();

    /// Returns false for a default-constructed part and for what parent()
    /// returns at the root.
    bool isValid() const;

    /// Returns the header fields of the part, in order. For the root and
    /// for the top of an embedded message: the whole header block of that
    /// message; for a part inside a multipart: the part's own header block.
    QList<HeaderField> headerFields() const;
    /// Returns the first field called `name` (case-insensitive), or a null
    /// field.
    HeaderField headerField(QByteArrayView name) const;

    /// Returns the content type in lower case ("text/plain"). A part
    /// without Content-Type is text/plain, as RFC 2045 says (a part of a
    /// multipart/digest: message/rfc822); one whose Content-Type cannot be
    /// read is application/octet-stream, so that it is not shown as text.
    QByteArray mimeType() const;
    /// Returns the media type in lower case ("text").
    QByteArray mediaType() const;
    /// Returns the subtype in lower case ("plain").
    QByteArray subtype() const;
    /// Returns the Content-Type parameters in order, names in lower case,
    /// values decoded (RFC 2231 continuations and charsets, RFC 2047
    /// encoded words in quoted values).
    QList<Parameter> contentTypeParameters() const;
    /// Returns the value of the Content-Type parameter `name`, decoded; a
    /// null string when there is none.
    QString contentTypeParameter(QByteArrayView name) const;
    /// Returns the charset parameter in lower case, as named ("iso-8859-1");
    /// empty when there is none.
    QByteArray charset() const;

    /// Returns the disposition in lower case ("attachment", "inline");
    /// empty without a Content-Disposition header.
    QByteArray disposition() const;
    /// Returns the Content-Disposition parameters, as contentTypeParameters().
    QList<Parameter> dispositionParameters() const;
    /// Returns the file name, decoded: the filename parameter of
    /// Content-Disposition, else the name parameter of Content-Type; a null
    /// string when there is neither. Directory parts are kept as written:
    /// a caller that saves the part must not use the name as a path.
    QString fileName() const;
    /// Returns the Content-ID without its angle brackets; empty when none.
    QByteArray contentId() const;
    /// Returns the Content-Description, decoded; empty when none.
    QString description() const;
    /// Returns the Content-Transfer-Encoding in lower case ("base64",
    /// "quoted-printable", "8bit"); empty when the part names none (7bit).
    QByteArray transferEncoding() const;

    /// Returns true for a multipart container (multipart/anything).
    bool isMultipart() const;
    /// Returns true for an embedded message (message/rfc822, message/global
    /// or a digest's default); its one child is the top of that message.
    bool isMessage() const;
    /// Returns true for a part whose media type is text.
    bool isText() const;
    /// Returns true when attachments() lists the part: a part that is not a
    /// multipart and whose disposition is "attachment", or which has a file
    /// name; an embedded message unless its disposition is "inline".
    bool isAttachment() const;

    /// Returns the parts a multipart holds, in order; for an embedded
    /// message, the top part of that message; empty for a leaf.
    QList<Part> children() const;
    /// Returns the part this one is a child of; an invalid part at the root.
    Part parent() const;

    /// Returns the size in bytes of the content as it stands in the
    /// message, before decoding; 0 for a multipart or embedded message.
    qint64 encodedSize() const;
    /// Returns the content of a leaf with its transfer encoding undone
    /// (base64, quoted-printable, x-uuencode; 7bit, 8bit and binary as
    /// stored), with the message's line ends. Empty for a multipart and an
    /// embedded message, and for a leaf without content.
    QByteArray decodedContent() const;
    /// Writes decodedContent() to `device` in blocks, without holding the
    /// whole decoded content in memory. Returns false when a write fails;
    /// what was written stays written.
    bool writeDecodedContent(QIODevice *device) const;

    /// Returns the decoded content of a text part as text: converted from
    /// the part's charset (US-ASCII when none is given). When the charset
    /// is unknown or the bytes are not valid in it, the text is read as
    /// UTF-8 if it is valid UTF-8, else as windows-1252, else as Latin-1,
    /// and nothing is lost. A null string for a part that is not text.
    /// `usedCharset`, when given, receives the charset the text was read
    /// in, in lower case ("utf-8" for a part that fell back to UTF-8).
    QString text(QByteArray *usedCharset = nullptr) const;

private:
    friend class PartPrivate;
    QSharedDataPointer<PartPrivate> d;
};

} // namespace Parvex
