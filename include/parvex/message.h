// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// An e-mail message. Also the one header to include for the whole Parvex
/// component: it brings every other.

#include <parvex/address.h>
#include <parvex/content.h>
#include <parvex/flags.h>
#include <parvex/headerfield.h>
#include <parvex/headers.h>
#include <parvex/lineends.h>
#include <parvex/mailboxlist.h>
#include <parvex/part.h>
#include <parvex/parvex_export.h>

#include <QDateTime>
#include <QList>

namespace Parvex {

class MessagePrivate;

/// An e-mail message.
///
/// Two ways to read it. The const readers (headerFields(), the address
/// lists, messageId(), rootPart(), flags(), and the const from(), date()
/// and subject()) answer from what parse() found and never add or change
/// anything. The non-const from(), date() and subject() are for programs
/// that build a message: called with Create (their default) they make a
/// missing header, empty, and keep it in the message object.
///
/// Everything answers after parse(); before it, and after a setContent(),
/// setHead() or setBody() that was not parsed yet, the readers answer as
/// for an empty message. A message is changed from one thread at a time;
/// its const readers may be called from several threads at once.
class PARVEX_EXPORT Message : public Content
{
public:
    /// The address headers the typed readers know.
    enum AddressHeader {
        FromHeader,    ///< From
        SenderHeader,  ///< Sender
        ReplyToHeader, ///< Reply-To
        ToHeader,      ///< To
        CcHeader,      ///< Cc
        BccHeader      ///< Bcc
    };

    /// Creates an empty message.
    Message();
    /// Destroys the message and the header objects it handed out. Parts
    /// handed out stay valid.
    ~Message() override;

    /// Returns the From header, or null when absent and `policy` is
    /// DontCreate. With Create (for writers) a missing header is made,
    /// empty, and kept by the message; it does not change encodedContent().
    /// The message keeps ownership; the pointer lives until the next
    /// setContent(), setHead(), setBody() or parse().
    Headers::Generics::MailboxList *from(CreatePolicy policy = Create);
    /// Returns the Date header, or null when absent and `policy` is
    /// DontCreate; creation, ownership and lifetime as for from().
    Headers::Date *date(CreatePolicy policy = Create);
    /// Returns the Subject header, or null when absent and `policy` is
    /// DontCreate; creation, ownership and lifetime as for from().
    Headers::Base *subject(CreatePolicy policy = Create);

    /// Returns the From header, or null when absent; never creates one.
    /// Ownership and lifetime as for the non-const from().
    const Headers::Generics::MailboxList *from() const;
    /// Returns the Date header, or null when absent; never creates one.
    const Headers::Date *date() const;
    /// Returns the Subject header, or null when absent; never creates one.
    const Headers::Base *subject() const;

    /// Returns every header field of the message, in order, as parse()
    /// found it; fields made by the creating getters are not listed.
    QList<HeaderField> headerFields() const;
    /// Returns the first field called `name` (case-insensitive), or a null
    /// field.
    HeaderField headerField(QByteArrayView name) const;

    /// Returns the mailboxes of the first `which` header, in header order,
    /// the members of a group in its place; empty when the header is
    /// absent or names no mailbox.
    QList<Address> addresses(AddressHeader which) const;
    /// Returns addresses(FromHeader).
    QList<Address> fromAddresses() const;
    /// Returns addresses(ToHeader).
    QList<Address> toAddresses() const;
    /// Returns addresses(CcHeader).
    QList<Address> ccAddresses() const;
    /// Returns addresses(BccHeader).
    QList<Address> bccAddresses() const;
    /// Returns addresses(ReplyToHeader).
    QList<Address> replyToAddresses() const;
    /// Returns the first mailbox of the Sender header, or a null address.
    Address sender() const;

    /// Returns the date of the Date header with its zone; an invalid
    /// QDateTime when absent or not a date.
    QDateTime dateTime() const;
    /// Returns the Subject, decoded; a null string when absent.
    QString subjectText() const;
    /// Returns the Message-ID without its angle brackets; empty when absent
    /// or holding no identifier.
    QByteArray messageId() const;
    /// Returns the identifiers of In-Reply-To, without angle brackets, in
    /// order; the words some programs put around them are skipped.
    QList<QByteArray> inReplyTo() const;
    /// Returns the identifiers of References, as inReplyTo().
    QList<QByteArray> references() const;
    /// Returns the list identifier of List-Id ("list.example.org", the part
    /// in angle brackets, RFC 2919) without its description; empty when
    /// absent or holding none.
    QByteArray listId() const;

    /// Returns the top of the MIME tree: the message itself as a part. An
    /// invalid part before parse().
    Part rootPart() const;
    /// Returns every part of the tree, depth first, the root first.
    QList<Part> allParts() const;
    /// Returns the parts that are attachments (Part::isAttachment()), depth
    /// first; the parts of an embedded message listed as one are not
    /// searched.
    QList<Part> attachments() const;

    /// Returns the flags of the header block (Flags).
    Flags flags() const;

private:
    Q_DECLARE_PRIVATE(Message)
};

} // namespace Parvex
