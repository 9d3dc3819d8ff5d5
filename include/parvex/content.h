// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// A MIME entity: its raw bytes, split into header block and body.

#include <parvex/headers.h>
#include <parvex/lineends.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <initializer_list>
#include <memory>

namespace Parvex {

/// Whether a header accessor creates a header the message does not have.
enum CreatePolicy {
    DontCreate, ///< Returns null for a missing header.
    Create      ///< Makes a missing header, empty, and keeps it in the message.
};

/// Splitting raw messages.
namespace HeaderParsing {
/// Splits a raw message at its first empty line (LF or CR LF alone).
/// `header` receives the header block with the line end of its last line,
/// `body` everything behind the empty line. A message without an empty line
/// is all header, with an empty body. The bytes are not converted.
PARVEX_EXPORT void extractHeaderAndBody(const QByteArray &content, QByteArray &header,
                                        QByteArray &body);
/// Returns, for each of `names` (compared without regard to case), the raw
/// value of the first field of that name in `headerBlock`: unfolded (the line
/// breaks of folded lines removed, their white space kept) and trimmed; an
/// empty, not null, array for a field that is present but empty, and a null
/// one for a field the block does not have. Reading stops at the first empty
/// line; lines that are not fields (an mbox separator line, say) are passed
/// over. Nothing is decoded: a listing that wants a few fields costs one pass
/// over the block and no message object.
///
/// `irregular`, when given, is set to whether a line was read that a message
/// parser may take differently: a line that is not a field (the parser may
/// end the header block there), a field name with white space, a control or
/// an 8-bit byte, or a CR that does not end a line. A caller that must
/// agree with the parser parses such a block whole.
PARVEX_EXPORT QList<QByteArray> firstFieldValues(QByteArrayView headerBlock,
                                                 std::initializer_list<QByteArrayView> names,
                                                 bool *irregular = nullptr);
/// The same for a single field.
PARVEX_EXPORT QByteArray firstFieldValue(QByteArrayView headerBlock, QByteArrayView name);
} // namespace HeaderParsing

class ContentPrivate;

/// A MIME entity: raw bytes in, header access and bytes out.
class PARVEX_EXPORT Content
{
public:
    /// Creates an empty entity: no header block, no body.
    Content();
    /// Destroys the entity and the header objects it handed out.
    virtual ~Content();
    Q_DISABLE_COPY_MOVE(Content)

    /// Sets the complete raw message (header block, empty line, body). The
    /// headers answer only after parse().
    void setContent(const QByteArray &content);
    /// Sets the raw header block alone; the body becomes empty. The headers
    /// answer only after parse().
    void setHead(const QByteArray &head);
    /// Sets the body alone, keeping the header block.
    void setBody(const QByteArray &body);
    /// Parses what was set: the header block and, for a Message, the MIME
    /// tree. The header accessors answer from then on. Lines that are not
    /// header fields are skipped; nothing in the bytes makes it fail. The
    /// bytes are not copied: the parts refer to them.
    void parse();

    /// Returns the raw header block as set, without the empty line behind it.
    QByteArray head() const;
    /// Returns the body as set.
    QByteArray body() const;

    /// Returns the complete message as bytes: the header block, one empty
    /// line and the body, exactly as given (no re-encoding), with LF or CR LF
    /// line ends. A message made with setContent(raw) gives CRLFtoLF(raw)
    /// back with LF. Empty when nothing was set.
    QByteArray encodedContent(NewlineType newline = LF) const;

    /// Returns the first header field called `name` (matched
    /// case-insensitively), or null. The content keeps ownership; the
    /// pointer lives until the next setContent(), setHead(), setBody() or
    /// parse().
    Headers::Base *headerByType(const QByteArray &name) const;

protected:
    /// Returns headerByType(name); when there is none and `policy` is
    /// Create, makes an empty header of the class that suits `name`, which
    /// the content keeps (its bytes do not change). Ownership and lifetime
    /// as for headerByType().
    Headers::Base *header(const QByteArray &name, CreatePolicy policy);

    /// For subclasses that extend the private part.
    explicit Content(ContentPrivate &dd);
    /// The private part, of the most derived class's private type.
    std::unique_ptr<ContentPrivate> d_ptr;

private:
    Q_DECLARE_PRIVATE(Content)
};

} // namespace Parvex
