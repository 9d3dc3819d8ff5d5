// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "address_p.h"
#include "content_p.h"
#include "flags_p.h"
#include "gmimeinit_p.h"
#include "gobjectptr_p.h"
#include "headers_p.h"
#include "part_p.h"

#include <parvex/message.h>

namespace Parvex {

namespace {

// Answers questions about a message from its parsed form. from(), date() and subject() reach
// header objects through header() or headerByType(), while the getters that return values look the
// field up in the root node and parse its raw value again on each call. An absent field, or a
// message with nothing parsed, gives them a null field whose raw value is empty. The part lists
// come from a walk down the tree that starts at rootPart().
QList<QByteArray> messageIds(const QByteArray &rawValue)
{
    QList<QByteArray> ids;
    if (rawValue.isEmpty())
        return ids;
    // GMime's reader of References and In-Reply-To skips the phrases and
    // comments old programs put between the identifiers.
    GMimeReferences *references =
        g_mime_references_parse(Internal::parserOptions(), rawValue.constData());
    if (!references)
        return ids;
    const int count = g_mime_references_length(references);
    for (int i = 0; i < count; ++i) {
        // QByteArray(id) copies the text, so the identifiers outlive the list freed below.
        if (const char *id = g_mime_references_get_message_id(references, i))
            ids.append(QByteArray(id));
    }
    g_mime_references_free(references);
    return ids;
}

const char *addressHeaderName(Message::AddressHeader which)
{
    switch (which) {
    case Message::FromHeader:
        return "From";
    case Message::SenderHeader:
        return "Sender";
    case Message::ReplyToHeader:
        return "Reply-To";
    case Message::ToHeader:
        return "To";
    case Message::CcHeader:
        return "Cc";
    case Message::BccHeader:
        return "Bcc";
    }
    // A value outside the cases gets an empty name rather than a null pointer.
    return "";
}

// Walks depth first, each part ahead of its children. Without an attachments list the whole tree
// is gathered. With one, the walk stops at an embedded message that is an attachment, so `all`
// then lacks the parts inside it.
void collectParts(const Part &part, QList<Part> &all, QList<Part> *attachments)
{
    all.append(part);
    if (attachments && part.isAttachment()) {
        attachments->append(part);
        // An embedded message listed as one attachment is not searched.
        if (part.isMessage())
            return;
    }
    // An attachment that is not a message is still searched, and attachments below it are listed
    // too.
    for (const Part &child : part.children())
        collectParts(child, all, attachments);
}

} // namespace

Message::Message() : Content(*new MessagePrivate) {}

Message::~Message() = default;

// header() makes a header of the class its name calls for, so the casts hold.

Headers::Generics::MailboxList *Message::from(CreatePolicy policy)
{
    return dynamic_cast<Headers::Generics::MailboxList *>(header("From", policy));
}

Headers::Date *Message::date(CreatePolicy policy)
{
    return dynamic_cast<Headers::Date *>(header("Date", policy));
}

Headers::Base *Message::subject(CreatePolicy policy)
{
    return header("Subject", policy);
}

// The const getters take no policy. A null pointer goes through the cast as null.
const Headers::Generics::MailboxList *Message::from() const
{
    return dynamic_cast<const Headers::Generics::MailboxList *>(headerByType("From"));
}

const Headers::Date *Message::date() const
{
    return dynamic_cast<const Headers::Date *>(headerByType("Date"));
}

const Headers::Base *Message::subject() const
{
    return headerByType("Subject");
}

QList<HeaderField> Message::headerFields() const
{
    Q_D(const Message);
    // Node 0 is the top of the message. ParsedMessage::parse() adds at least one node even for
    // empty input, so constFirst() has something to return.
    return d->parsed ? d->parsed->nodes.constFirst().headers : QList<HeaderField>();
}

// Of several fields with one name the first in the header block wins, as the fields are kept in
// that order. A null field means there is none.
HeaderField Message::headerField(QByteArrayView name) const
{
    Q_D(const Message);
    if (d->parsed) {
        for (const HeaderField &field : d->parsed->nodes.constFirst().headers) {
            if (field.hasName(name))
                return field;
        }
    }
    return {};
}

QList<Address> Message::addresses(AddressHeader which) const
{
    // Starts from the raw value, since the field's value() has already been decoded and an encoded
    // comma in a name could then pass for a separator.
    return parseAddresses(headerField(addressHeaderName(which)).rawValue());
}

QList<Address> Message::fromAddresses() const
{
    return addresses(FromHeader);
}

QList<Address> Message::toAddresses() const
{
    return addresses(ToHeader);
}

QList<Address> Message::ccAddresses() const
{
    return addresses(CcHeader);
}

QList<Address> Message::bccAddresses() const
{
    return addresses(BccHeader);
}

QList<Address> Message::replyToAddresses() const
{
    return addresses(ReplyToHeader);
}

Address Message::sender() const
{
    const QList<Address> list = addresses(SenderHeader);
    // first() must not be called on an empty list, which is what a missing Sender field leads to.
    return list.isEmpty() ? Address() : list.first();
}

QDateTime Message::dateTime() const
{
    return Headers::parseDate(headerField("Date").rawValue());
}

QString Message::subjectText() const
{
    const HeaderField field = headerField("Subject");
    // A missing Subject gives a null string without a call to the decoder.
    return field.isNull() ? QString() : Headers::decodeText(field.rawValue());
}

QByteArray Message::messageId() const
{
    // Where the field holds several identifiers, the first one counts.
    const QList<QByteArray> ids = messageIds(headerField("Message-ID").rawValue());
    return ids.isEmpty() ? QByteArray() : ids.first();
}

QList<QByteArray> Message::inReplyTo() const
{
    return messageIds(headerField("In-Reply-To").rawValue());
}

QList<QByteArray> Message::references() const
{
    return messageIds(headerField("References").rawValue());
}

QByteArray Message::listId() const
{
    // A list identifier is an identifier in angle brackets behind an
    // optional phrase, the shape the identifier reader skips phrases in.
    const QList<QByteArray> ids = messageIds(headerField("List-Id").rawValue());
    return ids.isEmpty() ? QByteArray() : ids.first();
}

Part Message::rootPart() const
{
    Q_D(const Message);
    return d->parsed ? PartPrivate::make(d->parsed, 0) : Part();
}

QList<Part> Message::allParts() const
{
    QList<Part> all;
    const Part root = rootPart();
    // With nothing parsed the root is not valid and the list stays empty.
    if (root.isValid())
        collectParts(root, all, nullptr);
    return all;
}

QList<Part> Message::attachments() const
{
    // Needed only because collectParts() fills it; the result is dropped.
    QList<Part> all;
    QList<Part> attachments;
    const Part root = rootPart();
    if (root.isValid())
        collectParts(root, all, &attachments);
    return attachments;
}

Flags Message::flags() const
{
    FlagFields fields;
    for (const HeaderField &field : headerFields()) {
        QByteArray *slot = fields.slot(field.name());
        // A null slot pointer means the name is not one of the flag fields. A slot already filled
        // is left alone, so the first of repeated fields wins. A null raw value is stored as "",
        // which is not null, so an empty first field still keeps a later one out.
        if (slot && slot->isNull())
            *slot = field.rawValue().isNull() ? QByteArray("") : field.rawValue();
    }
    return flagsFromFields(fields);
}

} // namespace Parvex
