// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "content_p.h"

#include "headerparsing_p.h"
#include "headers_p.h"

namespace Parvex {

void ContentPrivate::clearParsed()
{
    parsed.reset();
    headers.clear();
}

QByteArray ContentPrivate::assembled() const
{
    if (hasRaw)
        return raw;
    if (head.isEmpty() && body.isEmpty())
        return {};
    QByteArray bytes = head;
    if (!bytes.isEmpty() && !bytes.endsWith('\n'))
        bytes += '\n';
    bytes += '\n';
    bytes += body;
    return bytes;
}

Headers::Base *ContentPrivate::findHeader(QByteArrayView name) const
{
    for (const auto &header : headers) {
        if (QByteArrayView(header->name()).compare(name, Qt::CaseInsensitive) == 0)
            return header.get();
    }
    return nullptr;
}

Headers::Base *ContentPrivate::keep(std::unique_ptr<Headers::Base> header)
{
    headers.push_back(std::move(header));
    return headers.back().get();
}

Content::Content() : d_ptr(std::make_unique<ContentPrivate>()) {}

Content::Content(ContentPrivate &dd) : d_ptr(&dd) {}

Content::~Content() = default;

void Content::setContent(const QByteArray &content)
{
    Q_D(Content);
    d->clearParsed();
    d->raw = content;
    d->hasRaw = true;
    d->head.clear();
    d->body.clear();
    HeaderParsing::findBodyStart(content, &d->headEnd, &d->bodyStart);
}

void Content::setHead(const QByteArray &head)
{
    Q_D(Content);
    d->clearParsed();
    d->raw.clear();
    d->hasRaw = false;
    d->head = head;
    d->body.clear();
}

void Content::setBody(const QByteArray &body)
{
    Q_D(Content);
    d->clearParsed();
    if (d->hasRaw)
        d->head = d->raw.left(d->headEnd);
    d->raw.clear();
    d->hasRaw = false;
    d->body = body;
}

void Content::parse()
{
    Q_D(Content);
    d->clearParsed();
    d->parsed = Internal::ParsedMessage::parse(d->assembled());
    for (const HeaderField &field : d->parsed->nodes.constFirst().headers)
        d->keep(Headers::makeHeader(field.name(), field.rawValue()));
}

QByteArray Content::head() const
{
    Q_D(const Content);
    return d->hasRaw ? d->raw.left(d->headEnd) : d->head;
}

QByteArray Content::body() const
{
    Q_D(const Content);
    return d->hasRaw ? d->raw.mid(d->bodyStart) : d->body;
}

QByteArray Content::encodedContent(NewlineType newline) const
{
    Q_D(const Content);
    QByteArray lf;
    if (d->hasRaw) {
        lf = CRLFtoLF(d->raw);
    } else if (!d->head.isEmpty() || !d->body.isEmpty()) {
        // Put together from setHead()/setBody(): the header block, ended by
        // a line feed if it lacks one, the empty line, the body. Each is
        // converted alone, so that a CR at the end of the header block does
        // not pair with the line feed added behind it.
        lf = CRLFtoLF(d->head);
        if (!lf.isEmpty() && !lf.endsWith('\n'))
            lf += '\n';
        lf += '\n';
        lf += CRLFtoLF(d->body);
    }
    return newline == CRLF ? LFtoCRLF(lf) : lf;
}

Headers::Base *Content::headerByType(const QByteArray &name) const
{
    Q_D(const Content);
    // The first field of a name counts; later ones are never consulted.
    return d->findHeader(name);
}

Headers::Base *Content::header(const QByteArray &name, CreatePolicy policy)
{
    Q_D(Content);
    if (Headers::Base *found = d->findHeader(name))
        return found;
    if (policy == DontCreate)
        return nullptr;
    return d->keep(Headers::makeHeader(name, QByteArray()));
}

} // namespace Parvex
