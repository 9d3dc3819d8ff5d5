#include "content_p.h"

#include "headers_p.h"

namespace Parvex {

namespace {

// Finds the header `name`, or makes an empty one that the message keeps
// (without touching its bytes) when `policy` asks for it.
template<typename Header>
Header *findOrCreate(Content *content, ContentPrivate *d, const QByteArray &name,
                     CreatePolicy policy)
{
    Headers::Base *header = content->headerByType(name);
    if (!header) {
        if (policy == DontCreate) {
            return nullptr;
        }
        header = d->keep(Headers::makeHeader(name, QByteArray()));
    }
    // makeHeader() picks the class by name, so the cast holds.
    return dynamic_cast<Header *>(header);
}

} // namespace

Message::Message() = default;

Message::~Message() = default;

Headers::Generics::MailboxList *Message::from(CreatePolicy policy)
{
    return findOrCreate<Headers::Generics::MailboxList>(this, d_ptr.get(), "From", policy);
}

Headers::Date *Message::date(CreatePolicy policy)
{
    return findOrCreate<Headers::Date>(this, d_ptr.get(), "Date", policy);
}

Headers::Base *Message::subject(CreatePolicy policy)
{
    return findOrCreate<Headers::Base>(this, d_ptr.get(), "Subject", policy);
}

} // namespace Parvex
