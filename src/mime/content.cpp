#include "content_p.h"

#include "headers_p.h"

namespace Parvex {

void ContentPrivate::clearHeaders()
{
    fields.clear();
    headers.clear();
}

Headers::Base *ContentPrivate::cachedHeader(const QByteArray &name) const
{
    for (const auto &header : headers) {
        if (header->name().compare(name, Qt::CaseInsensitive) == 0) {
            return header.get();
        }
    }
    return nullptr;
}

Headers::Base *ContentPrivate::keep(std::unique_ptr<Headers::Base> header)
{
    headers.push_back(std::move(header));
    return headers.back().get();
}

Content::Content() : d_ptr(std::make_unique<ContentPrivate>()) {}

Content::~Content() = default;

void Content::setContent(const QByteArray &content)
{
    d_ptr->clearHeaders();
    d_ptr->raw = content;
    d_ptr->hasRaw = true;
    HeaderParsing::extractHeaderAndBody(content, d_ptr->head, d_ptr->body);
}

void Content::setHead(const QByteArray &head)
{
    d_ptr->clearHeaders();
    d_ptr->raw.clear();
    d_ptr->hasRaw = false;
    d_ptr->head = head;
    d_ptr->body.clear();
}

void Content::setBody(const QByteArray &body)
{
    d_ptr->clearHeaders();
    d_ptr->raw.clear();
    d_ptr->hasRaw = false;
    d_ptr->body = body;
}

void Content::parse()
{
    d_ptr->clearHeaders();
    d_ptr->fields = HeaderParsing::parseFields(d_ptr->head);
}

QByteArray Content::head() const
{
    return d_ptr->head;
}

QByteArray Content::body() const
{
    return d_ptr->body;
}

QByteArray Content::encodedContent(NewlineType newline) const
{
    QByteArray lf;
    if (d_ptr->hasRaw) {
        lf = CRLFtoLF(d_ptr->raw);
    } else if (!d_ptr->head.isEmpty() || !d_ptr->body.isEmpty()) {
        // Put together from setHead()/setBody(): the header block, ended by
        // a line feed if it lacks one, the empty line, the body.
        lf = CRLFtoLF(d_ptr->head);
        if (!lf.isEmpty() && !lf.endsWith('\n')) {
            lf += '\n';
        }
        lf += '\n';
        lf += CRLFtoLF(d_ptr->body);
    }
    return newline == CRLF ? LFtoCRLF(lf) : lf;
}

// ### The header objects are made on first access, so two threads must not
// query the same message at once, const or not (one message, one thread).
Headers::Base *Content::headerByType(const QByteArray &name) const
{
    if (Headers::Base *header = d_ptr->cachedHeader(name)) {
        return header;
    }
    // The first field of a name counts; later ones are never consulted.
    for (const HeaderParsing::Field &field : std::as_const(d_ptr->fields)) {
        if (field.name.compare(name, Qt::CaseInsensitive) == 0) {
            return d_ptr->keep(Headers::makeHeader(field.name, field.value));
        }
    }
    return nullptr;
}

} // namespace Parvex
