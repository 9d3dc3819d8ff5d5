// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "headerparsing_p.h"

#include <parvex/content.h>

namespace Parvex::HeaderParsing {

void extractHeaderAndBody(const QByteArray &content, QByteArray &header, QByteArray &body)
{
    // The header block ends at the first line that is empty: an LF alone or a
    // CR LF alone, at the very start or right behind an LF.
    qsizetype lineStart = 0;
    const qsizetype size = content.size();
    while (lineStart < size) {
        qsizetype breakLength = 0;
        if (content[lineStart] == '\n') {
            breakLength = 1;
        } else if (content[lineStart] == '\r' && lineStart + 1 < size &&
                   content[lineStart + 1] == '\n') {
            breakLength = 2;
        }
        if (breakLength > 0) {
            header = content.left(lineStart);
            body = content.mid(lineStart + breakLength);
            return;
        }
        const qsizetype lf = content.indexOf('\n', lineStart);
        if (lf < 0)
            break;
        lineStart = lf + 1;
    }
    header = content;
    body.clear();
}

namespace {

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t';
}

// RFC 5322 field names are printable US-ASCII without the colon; anything
// else (a stray "From " separator line, say) is not a field.
bool isFieldName(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127)
            return false;
    }
    return true;
}

} // namespace

QList<Field> parseFields(const QByteArray &head)
{
    QList<Field> fields;
    bool continuing = false; // whether the last line began a field that is kept
    qsizetype pos = 0;
    const qsizetype size = head.size();
    while (pos < size) {
        qsizetype end = head.indexOf('\n', pos);
        if (end < 0)
            end = size;
        qsizetype lineEnd = end;
        if (lineEnd > pos && head[lineEnd - 1] == '\r')
            --lineEnd;
        const QByteArray line = head.mid(pos, lineEnd - pos);
        pos = end + 1;

        if (!line.isEmpty() && isWhiteSpace(line[0])) {
            if (continuing)
                fields.last().value += line;
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon < 0) {
            continuing = false;
            continue;
        }
        // The obsolete syntax allows white space between name and colon.
        const QByteArray name = line.left(colon).trimmed();
        if (!isFieldName(name)) {
            continuing = false;
            continue;
        }
        fields.append({name, line.mid(colon + 1)});
        continuing = true;
    }
    for (Field &field : fields)
        field.value = field.value.trimmed();
    return fields;
}

} // namespace Parvex::HeaderParsing
