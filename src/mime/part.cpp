// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "part_p.h"

#include "gmimeinit_p.h"

#include <QIODevice>
#include <QStringDecoder>

#include <cerrno>

namespace Parvex {

namespace {

// The local static is built once, on first use, and outlives every caller, so references to it
// stay valid. It carries Node's defaults: a leaf of type text/plain with no parent, children or
// content.
const Internal::Node &emptyNode()
{
    static const Internal::Node node;
    return node;
}

// Converts `bytes` from `charset` to text through GMime's iconv, which knows
// the charset names mail uses. False when the charset is unknown or the
// bytes are not valid in it.
bool convert(const QByteArray &bytes, const QByteArray &charset, QString *text)
{
    // The comparison is case-sensitive: any other spelling goes to iconv below. Stateless makes a
    // multi-byte sequence cut off at the end of the bytes an error instead of leaving it pending
    // for a next call.
    if (charset == "utf-8" || charset == "utf8") {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString decoded = decoder(bytes);
        if (decoder.hasError())
            return false;
        *text = std::move(decoded);
        return true;
    }
    Internal::parserOptions(); // initialises GMime
    const iconv_t cd = g_mime_iconv_open("UTF-8", charset.constData());
    if (cd == iconv_t(-1))
        return false;
    // A first guess that the loop doubles when needed: 100 bytes in give 216 bytes of room. The 16
    // keeps the buffer non-empty for empty input, so doubling it has an effect.
    QByteArray out(bytes.size() * 2 + 16, Qt::Uninitialized);
    char *in = const_cast<char *>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    size_t written = 0;
    bool ok = true;
    for (;;) {
        // Worked out anew in each round, because the resize below may move the buffer; `written`
        // is the offset that survives it.
        char *outPtr = out.data() + written;
        size_t outLeft = size_t(out.size()) - written;
        // iconv moves `in` and `inLeft` past what it converted, so a round after E2BIG resumes
        // where the last one stopped. A null input asks it to write out any closing shift
        // sequence.
        const size_t result = in ? iconv(cd, &in, &inLeft, &outPtr, &outLeft)
                                 : iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
        written = size_t(outPtr - out.data());
        if (result != size_t(-1)) {
            if (!in)
                break;
            in = nullptr; // the input is used up: flush the shift state
            continue;
        }
        // Only a full output buffer is worth another round.
        if (errno != E2BIG) {
            ok = false; // EILSEQ or EINVAL: the bytes are not in this charset
            break;
        }
        out.resize(out.size() * 2);
    }
    g_mime_iconv_close(cd);
    // A failed conversion leaves *text untouched, which lets text() pass the same string to its
    // next attempt.
    if (!ok)
        return false;
    out.truncate(qsizetype(written));
    *text = QString::fromUtf8(out);
    return true;
}

} // namespace

namespace {

// The node `d` stands for, or an empty one for an invalid part, so that
// every reader answers as for an empty leaf.
const Internal::Node &nodeOf(const PartPrivate &d)
{
    // The reference points into the tree that `d` holds, so it must not be used once that tree is
    // released.
    const Internal::Node *node = d.node();
    return node ? *node : emptyNode();
}

} // namespace

Part PartPrivate::make(const std::shared_ptr<const Internal::ParsedMessage> &tree, int index)
{
    // A default-made Part has a PartPrivate of its own, so filling it in changes no other part.
    // The index is not checked here; node() does that at each access.
    Part part;
    part.d->tree = tree;
    part.d->index = index;
    return part;
}

const Internal::Node *PartPrivate::node() const
{
    // With three nodes, indices 0 to 2 pass; the default index of -1 gives null.
    if (!tree || index < 0 || index >= tree->nodes.size())
        return nullptr;
    return &tree->nodes.at(index);
}

Part::Part() : d(new PartPrivate) {}

Part::Part(const Part &other) = default;

Part::Part(Part &&other) noexcept = default;

Part &Part::operator=(const Part &other) = default;

Part &Part::operator=(Part &&other) noexcept = default;

Part::~Part() = default;

bool Part::isValid() const
{
    return d->node() != nullptr;
}

QList<HeaderField> Part::headerFields() const
{
    const Internal::Node &n = nodeOf(*d);
    return n.headers;
}

HeaderField Part::headerField(QByteArrayView name) const
{
    const Internal::Node &n = nodeOf(*d);
    // When a field is repeated, the first one in list order wins.
    for (const HeaderField &field : n.headers) {
        if (field.hasName(name))
            return field;
    }
    return {};
}

QByteArray Part::mimeType() const
{
    // Without this check an invalid part would answer "text/plain", the defaults of the empty
    // node.
    if (!isValid())
        return {};
    const Internal::Node &n = nodeOf(*d);
    return n.mediaType + '/' + n.subtype;
}

QByteArray Part::mediaType() const
{
    if (!isValid())
        return {};
    const Internal::Node &n = nodeOf(*d);
    return n.mediaType;
}

QByteArray Part::subtype() const
{
    if (!isValid())
        return {};
    const Internal::Node &n = nodeOf(*d);
    return n.subtype;
}

QList<Parameter> Part::contentTypeParameters() const
{
    const Internal::Node &n = nodeOf(*d);
    return n.typeParameters;
}

QString Part::contentTypeParameter(QByteArrayView name) const
{
    const Internal::Node &n = nodeOf(*d);
    // Parameter names match in any case, and the first match wins; a missing parameter gives a
    // null string, an empty one may not.
    for (const Parameter &param : n.typeParameters) {
        if (QByteArrayView(param.first).compare(name, Qt::CaseInsensitive) == 0)
            return param.second;
    }
    return {};
}

QByteArray Part::charset() const
{
    const Internal::Node &n = nodeOf(*d);
    return n.charset;
}

QByteArray Part::disposition() const
{
    const Internal::Node &n = nodeOf(*d);
    return n.disposition;
}

QList<Parameter> Part::dispositionParameters() const
{
    const Internal::Node &n = nodeOf(*d);
    return n.dispositionParameters;
}

QString Part::fileName() const
{
    const Internal::Node &n = nodeOf(*d);
    return n.fileName;
}

QByteArray Part::contentId() const
{
    const Internal::Node &n = nodeOf(*d);
    return n.contentId;
}

QString Part::description() const
{
    const Internal::Node &n = nodeOf(*d);
    return n.description;
}

QByteArray Part::transferEncoding() const
{
    const Internal::Node &n = nodeOf(*d);
    return n.transferEncoding;
}

bool Part::isMultipart() const
{
    const Internal::Node &n = nodeOf(*d);
    return isValid() && n.kind == Internal::Node::Multipart;
}

bool Part::isMessage() const
{
    const Internal::Node &n = nodeOf(*d);
    return isValid() && n.kind == Internal::Node::Message;
}

bool Part::isText() const
{
    const Internal::Node &n = nodeOf(*d);
    // The validity check matters here, since the empty node is itself a text leaf.
    return isValid() && n.kind == Internal::Node::Leaf && n.mediaType == "text";
}

// An embedded message counts unless it is marked inline, even with no disposition at all. A leaf
// counts when marked attachment or when it has a file name, so an inline image named "a.png" is an
// attachment too.
bool Part::isAttachment() const
{
    if (!isValid())
        return false;
    const Internal::Node &n = nodeOf(*d);
    switch (n.kind) {
    case Internal::Node::Multipart:
        return false;
    case Internal::Node::Message:
        return n.disposition != "inline";
    case Internal::Node::Leaf:
        break;
    }
    return n.disposition == "attachment" || !n.fileName.isEmpty();
}

QList<Part> Part::children() const
{
    const Internal::Node &n = nodeOf(*d);
    QList<Part> result;
    result.reserve(n.children.size());
    // Each child shares ownership of the tree, so it stays usable after this part is gone.
    for (const int child : n.children)
        result.append(PartPrivate::make(d->tree, child));
    return result;
}

Part Part::parent() const
{
    const Internal::Node &n = nodeOf(*d);
    // The root and an invalid part both have parent -1 and give an invalid part.
    if (n.parent < 0)
        return {};
    return PartPrivate::make(d->tree, n.parent);
}

qint64 Part::encodedSize() const
{
    const Internal::Node &n = nodeOf(*d);
    return n.encodedSize;
}

QByteArray Part::decodedContent() const
{
    QByteArray result;
    if (!d->tree)
        return result;
    const Internal::Node &n = nodeOf(*d);
    // Decoding only shrinks base64 and quoted-printable; the encoded size
    // is an upper bound that spares the reallocations.
    result.reserve(n.encodedSize);
    // This sink accepts every block, so it never stops the decoding early.
    d->tree->decode(d->index, [&result](const char *data, qsizetype size) {
        result.append(data, size);
        return true;
    });
    return result;
}

bool Part::writeDecodedContent(QIODevice *device) const
{
    if (!device)
        return false;
    if (!d->tree)
        return true;
    // A short write or an error (-1) differs from `size`, which stops the decoding and returns
    // false; blocks written before that stay in the device.
    return d->tree->decode(d->index, [device](const char *data, qsizetype size) {
        return device->write(data, size) == size;
    });
}

QString Part::text(QByteArray *usedCharset) const
{
    // For a part that is not text, *usedCharset is left as the caller set it.
    if (!isText())
        return {};
    const Internal::Node &n = nodeOf(*d);
    const QByteArray bytes = decodedContent();
    QString text;
    // A charset that is not given is US-ASCII (RFC 2046); mail that
    // breaks that, or names a charset its bytes are not in, is read the
    // way a reader most likely wrote it.
    const QByteArray declared = n.charset.isEmpty() ? QByteArray("us-ascii") : n.charset;
    QByteArray used = declared;
    // The first charset that fits all the bytes wins. Bytes 63 61 66 E9 declared as utf-8 fail
    // that and the second utf-8 attempt, then read as "café" in windows-1252, which is what `used`
    // reports.
    if (!convert(bytes, declared, &text)) {
        if (convert(bytes, "utf-8", &text)) {
            used = "utf-8";
        } else if (convert(bytes, "windows-1252", &text)) {
            used = "windows-1252";
        } else {
            // Latin-1 maps every byte to a character, so this last step cannot fail.
            text = QString::fromLatin1(bytes);
            used = "iso-8859-1";
        }
    }
    if (usedCharset)
        *usedCharset = used;
    if (text.isNull())
        text = QStringLiteral(""); // a text part is never null, also when empty
    return text;
}

} // namespace Parvex
