// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Reads an mbox file with GMime's own mbox parser and prints one line per
// message: its Message-ID as GMime parsed it, the number of header fields,
// and SHA-256 digests of the raw header block and the raw body as GMime
// delimited them. The interop tests compare these lines with what they
// appended, so that the file's layout is judged by an independent parser.
//
// Usage: gmime_reader MBOXFILE
// Output: "count N" then per message "ID<TAB>FIELDS<TAB>HEADDIGEST<TAB>BODYDIGEST".

#include <gmime/gmime.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

std::string sha256(const char *data, gsize size)
{
    GChecksum *checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar *>(data), gssize(size));
    std::string hex = g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    return hex;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: gmime_reader MBOXFILE\n");
        return 2;
    }
    g_mime_init();

    // The digests are taken from the file's own bytes at the offsets GMime
    // reports, never from GMime re-serialising what it parsed.
    gchar *contents = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    if (!g_file_get_contents(argv[1], &contents, &length, &error)) {
        std::fprintf(stderr, "gmime_reader: %s\n", error->message);
        g_error_free(error);
        return 1;
    }

    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(contents, length);
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_format(parser, GMIME_FORMAT_MBOX);

    std::string lines;
    int count = 0;
    while (!g_mime_parser_eos(parser)) {
        GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
        if (!message)
            break;
        const gint64 headBegin = g_mime_parser_get_headers_begin(parser);
        const gint64 headEnd = g_mime_parser_get_headers_end(parser);
        gint64 end = g_mime_parser_tell(parser);
        // The header block includes the LF of its last line; the body starts
        // behind the empty line.
        const gint64 bodyBegin = std::min<gint64>(headEnd + 1, end);
        // GMime stops in front of the next "From " line (or at the end of the
        // file); the empty line in front of it belongs to the file's layout,
        // not to the message.
        if (end - bodyBegin >= 2 && contents[end - 1] == '\n' && contents[end - 2] == '\n')
            --end;
        const char *id = g_mime_message_get_message_id(message);
        GMimeHeaderList *headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
        lines += std::string(id ? id : "-") + '\t' +
                 std::to_string(g_mime_header_list_get_count(headers)) + '\t' +
                 sha256(contents + headBegin, gsize(headEnd - headBegin)) + '\t' +
                 sha256(contents + bodyBegin, gsize(end - bodyBegin)) + '\n';
        ++count;
        g_object_unref(message);
    }
    std::printf("count %d\n%s", count, lines.c_str());

    g_object_unref(parser);
    g_object_unref(stream);
    g_free(contents);
    g_mime_shutdown();
    return 0;
}
