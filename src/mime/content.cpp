// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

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
        if (header->name().compare(name, Qt::CaseInsensitive) == 0)
            return header.get();
    }
    return nullptr;
}

Headers::Base *ContentPrivate::keep(std::unique_ptr<Headers::Base> header) const
{
    headers.push_back(std::move(header));
    return headers.back().get();
}

Content::Content() : d_ptr(std::make_unique<ContentPrivate>()) {}

Content::~Content() = default;

void Content::setContent(const QByteArray &content)
{
    Q_D(Content);
    d->clearHeaders();
    d->raw = content;
    d->hasRaw = true;
    HeaderParsing::extractHeaderAndBody(content, d->head, d->body);
}

void Content::setHead(const QByteArray &head)
{
    Q_D(Content);
    d->clearHeaders();
    d->raw.clear();
    d->hasRaw = false;
    d->head = head;
    d->body.clear();
}

void Content::setBody(const QByteArray &body)
{
    Q_D(Content);
    d->clearHeaders();
    d->raw.clear();
    d->hasRaw = false;
    d->body = body;
}

void Content::parse()
{
    Q_D(Content);
    d->clearHeaders();
    d->fields = HeaderParsing::parseFields(d->head);
}

QByteArray Content::head() const
{
    Q_D(const Content);
    return d->head;
}

QByteArray Content::body() const
{
    Q_D(const Content);
    return d->body;
}

QByteArray Content::encodedContent(NewlineType newline) const
{
    Q_D(const Content);
    QByteArray lf;
    if (d->hasRaw) {
        lf = CRLFtoLF(d->raw);
    } else if (!d->head.isEmpty() || !d->body.isEmpty()) {
        // Put together from setHead()/setBody(): the header block, ended by
        // a line feed if it lacks one, the empty line, the body.
        lf = CRLFtoLF(d->head);
        if (!lf.isEmpty() && !lf.endsWith('\n'))
            lf += '\n';
        lf += '\n';
        lf += CRLFtoLF(d->body);
    }
    return newline == CRLF ? LFtoCRLF(lf) : lf;
}

// ### The header objects are made on first access, so two threads must not
// query the same message at once, const or not (one message, one thread).
Headers::Base *Content::headerByType(const QByteArray &name) const
{
    Q_D(const Content);
    if (Headers::Base *header = d->cachedHeader(name))
        return header;
    // The first field of a name counts; later ones are never consulted.
    for (const HeaderParsing::Field &field : std::as_const(d->fields)) {
        if (field.name.compare(name, Qt::CaseInsensitive) == 0)
            return d->keep(Headers::makeHeader(field.name, field.value));
    }
    return nullptr;
}

Headers::Base *Content::header(const QByteArray &name, CreatePolicy policy)
{
    Q_D(Content);
    if (Headers::Base *found = headerByType(name))
        return found;
    if (policy == DontCreate)
        return nullptr;
    return d->keep(Headers::makeHeader(name, QByteArray()));
}

} // namespace Parvex
