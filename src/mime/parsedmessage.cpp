// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "parsedmessage_p.h"

#include "gmimeinit_p.h"
#include "headerfield_p.h"
#include "headers_p.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace Parvex::Internal {

namespace {

// Decoding reads the content in blocks of this size: large enough that a
// part of a gigabyte takes few calls, small enough to sit on any heap.
constexpr qsizetype decodeBlockSize = 64 * 1024;

QByteArray lowerBytes(const char *text)
{
    return text ? QByteArray(text).toLower() : QByteArray();
}

QString utf8(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

void appendHeaders(GMimeHeaderList *list, std::vector<GMimeHeader *> &out)
{
    if (!list)
        return;
    const int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i)
        out.push_back(g_mime_header_list_get_header_at(list, i));
}

// The fields of one header block. GMime files a message's Content-*
// fields with its top part and the others with the message, so the top of
// a message passes both lists; each field's offset in the stream puts
// them back in the order of the block.
QList<HeaderField> headerFields(GMimeHeaderList *list, GMimeHeaderList *partList)
{
    std::vector<GMimeHeader *> headers;
    appendHeaders(list, headers);
    if (partList != list)
        appendHeaders(partList, headers);
    std::stable_sort(headers.begin(), headers.end(), [](GMimeHeader *a, GMimeHeader *b) {
        return g_mime_header_get_offset(a) < g_mime_header_get_offset(b);
    });
    QList<HeaderField> fields;
    fields.reserve(qsizetype(headers.size()));
    gint64 lastOffset = -1;
    for (GMimeHeader *header : headers) {
        // A field in both lists is listed once.
        const gint64 offset = g_mime_header_get_offset(header);
        if (offset >= 0 && offset == lastOffset)
            continue;
        lastOffset = offset;
        const char *raw = g_mime_header_get_raw_value(header);
        // GMime decodes the value by the kind of field: encoded words,
        // address lists, raw 8-bit text through the fallback charsets.
        fields.append(HeaderFieldPrivate::make(QByteArray(g_mime_header_get_name(header)),
                                               unfold(raw ? raw : ""),
                                               utf8(g_mime_header_get_value(header)).trimmed()));
    }
    return fields;
}

QList<Parameter> parameters(GMimeParamList *list)
{
    QList<Parameter> result;
    if (!list)
        return result;
    const int count = g_mime_param_list_length(list);
    for (int i = 0; i < count; ++i) {
        GMimeParam *param = g_mime_param_list_get_parameter_at(list, i);
        result.append(
            {lowerBytes(g_mime_param_get_name(param)), utf8(g_mime_param_get_value(param))});
    }
    return result;
}

QString parameter(const QList<Parameter> &list, QByteArrayView name)
{
    for (const Parameter &param : list) {
        if (QByteArrayView(param.first).compare(name, Qt::CaseInsensitive) == 0)
            return param.second;
    }
    return {};
}

} // namespace

GObjectPtr<GMimeStream> ParsedMessage::streamOver(GByteArray *view) const
{
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.get()), view);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    return stream;
}

namespace {

// The length of an mbox separator line at the start of `bytes` ("From "
// and no colon behind the name: "From : x" is a field of the old syntax),
// or 0. GMime reads a message from its first field.
qsizetype separatorLength(const QByteArray &bytes)
{
    if (!bytes.startsWith("From "))
        return 0;
    qsizetype i = 4;
    while (i < bytes.size() && (bytes.at(i) == ' ' || bytes.at(i) == '\t'))
        ++i;
    if (i < bytes.size() && bytes.at(i) == ':')
        return 0;
    const qsizetype lf = bytes.indexOf('\n');
    return lf < 0 ? bytes.size() : lf + 1;
}

} // namespace

std::shared_ptr<const ParsedMessage> ParsedMessage::parse(const QByteArray &bytes)
{
    GMimeParserOptions *options = parserOptions();
    auto parsed = std::make_shared<ParsedMessage>();
    parsed->m_bytes = bytes;
    qsizetype length = bytes.size();
    // ### GMime's memory stream counts in 32 bits: of a message beyond 4 GiB
    // only the header block is parsed, and the root has no content.
    if (length > qsizetype(std::numeric_limits<guint>::max())) {
        const qsizetype end = bytes.indexOf("\n\n");
        length = end < 0 ? 0 : std::min<qsizetype>(end + 2, std::numeric_limits<guint>::max());
    }
    // The streams read the bytes in place: parsing and decoding copy
    // nothing of the message but what they hand out.
    parsed->m_view.data =
        reinterpret_cast<guint8 *>(const_cast<char *>(parsed->m_bytes.constData()));
    parsed->m_view.len = guint(length);

    const qsizetype start = separatorLength(bytes);
    GObjectPtr<GMimeObject> top;
    if (length > start) {
        const GObjectPtr<GMimeStream> stream = parsed->streamOver(&parsed->m_view);
        g_mime_stream_set_bounds(stream.get(), start, -1);
        const GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
        // Part contents stay substreams of the message's stream rather than
        // copies (GMime's default, stated because the offsets rest on it).
        g_mime_parser_set_persist_stream(parser.get(), TRUE);
        g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
        // The top is read as a part rather than a message: the same fields
        // and tree, without the address and date parsing GMime does for a
        // message's own fields, which would cost more than all the rest.
        top.reset(g_mime_parser_construct_part(parser.get(), options));
    }
    if (top)
        parsed->addNode(top.get(), nullptr, -1);
    else
        parsed->nodes.append(Node());
    // GMime's objects go here; the nodes hold all that is needed.
    return parsed;
}

int ParsedMessage::addNode(GMimeObject *object, GMimeHeaderList *headers, int parent)
{
    const int index = int(nodes.size());
    nodes.append(Node());
    // Filled in a local and stored at the end: the recursion below grows
    // `nodes`, so no reference into it may be held across it.
    Node node;
    node.parent = parent;
    if (!object) {
        node.headers = headerFields(headers, nullptr);
        nodes[index] = node;
        return index;
    }
    GMimeHeaderList *own = g_mime_object_get_header_list(object);
    node.headers = headerFields(headers ? headers : own, own);

    GMimeContentType *type = g_mime_object_get_content_type(object);
    if (type) {
        node.mediaType = lowerBytes(g_mime_content_type_get_media_type(type));
        node.subtype = lowerBytes(g_mime_content_type_get_media_subtype(type));
        node.typeParameters = parameters(g_mime_content_type_get_parameters(type));
    }
    if (GMimeContentDisposition *disposition = g_mime_object_get_content_disposition(object)) {
        node.disposition = lowerBytes(g_mime_content_disposition_get_disposition(disposition));
        node.dispositionParameters =
            parameters(g_mime_content_disposition_get_parameters(disposition));
    }
    node.charset = parameter(node.typeParameters, "charset").toLatin1().toLower();
    node.contentId = QByteArray(g_mime_object_get_content_id(object));
    node.fileName = parameter(node.dispositionParameters, "filename");
    if (node.fileName.isNull())
        node.fileName = parameter(node.typeParameters, "name");
    for (const HeaderField &field : std::as_const(node.headers)) {
        if (field.hasName("Content-Description")) {
            node.description = field.value();
            break;
        }
    }

    QList<int> children;
    if (GMIME_IS_MULTIPART(object)) {
        node.kind = Node::Multipart;
        nodes[index] = node;
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            children.append(addNode(g_mime_multipart_get_part(multipart, i), nullptr, index));
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        node.kind = Node::Message;
        nodes[index] = node;
        if (GMimeMessage *embedded = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
            children.append(addNode(g_mime_message_get_mime_part(embedded),
                                    g_mime_object_get_header_list(GMIME_OBJECT(embedded)), index));
        }
    } else if (GMIME_IS_PART(object)) {
        GMimePart *part = GMIME_PART(object);
        const GMimeContentEncoding encoding = g_mime_part_get_content_encoding(part);
        if (encoding != GMIME_CONTENT_ENCODING_DEFAULT)
            node.transferEncoding = lowerBytes(g_mime_content_encoding_to_string(encoding));
        GMimeDataWrapper *wrapper = g_mime_part_get_content(part);
        GMimeStream *stream = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
        if (stream) {
            node.hasContent = true;
            node.encoding = g_mime_data_wrapper_get_encoding(wrapper);
            node.encodedSize = std::max<gint64>(0, g_mime_stream_length(stream));
            if (GMIME_IS_STREAM_MEM(stream) &&
                g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream)) == &m_view) {
                node.contentStart = stream->bound_start;
                node.contentEnd = stream->bound_end < 0 ? qint64(m_view.len) : stream->bound_end;
            } else {
                // Not a view of our bytes: keep what GMime holds.
                g_mime_stream_reset(stream);
                const GObjectPtr<GByteArray> copy(g_byte_array_new());
                const GObjectPtr<GMimeStream> sink(
                    g_mime_stream_mem_new_with_byte_array(copy.get()));
                g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(sink.get()), FALSE);
                g_mime_stream_write_to_stream(stream, sink.get());
                node.copiedContent =
                    QByteArray(reinterpret_cast<const char *>(copy->data), qsizetype(copy->len));
            }
        }
        nodes[index] = node;
    } else {
        nodes[index] = node;
    }
    nodes[index].children = children;
    return index;
}

bool ParsedMessage::decode(int index,
                           const std::function<bool(const char *, qsizetype)> &sink) const
{
    if (index < 0 || index >= nodes.size() || !nodes.at(index).hasContent)
        return true;
    const Node &node = nodes.at(index);
    // Streams of this call's own over the bytes, so that threads decoding
    // parts of one message at once share no read position.
    GByteArray copyView{};
    GObjectPtr<GMimeStream> source;
    if (!node.copiedContent.isNull()) {
        copyView.data =
            reinterpret_cast<guint8 *>(const_cast<char *>(node.copiedContent.constData()));
        copyView.len = guint(node.copiedContent.size());
        source = streamOver(&copyView);
    } else {
        source = streamOver(&m_view);
        g_mime_stream_set_bounds(source.get(), node.contentStart, node.contentEnd);
    }
    const GObjectPtr<GMimeStream> filtered(g_mime_stream_filter_new(source.get()));
    if (node.encoding == GMIME_CONTENT_ENCODING_BASE64 ||
        node.encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        node.encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
        const GObjectPtr<GMimeFilter> decoder(g_mime_filter_basic_new(node.encoding, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
    }
    std::vector<char> block(decodeBlockSize);
    // A block can filter down to nothing (white space in base64, say);
    // the end is where the filter stream says it is. A stream that keeps
    // giving nothing without ending is given up on rather than spun on.
    int idle = 0;
    while (!g_mime_stream_eos(filtered.get())) {
        const ssize_t got = g_mime_stream_read(filtered.get(), block.data(), block.size());
        if (got < 0 || (got == 0 && ++idle > 64))
            return false;
        if (got > 0) {
            idle = 0;
            if (!sink(block.data(), qsizetype(got)))
                return false;
        }
    }
    return true;
}

} // namespace Parvex::Internal
