// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "headerparsing_p.h"

#include <parvex/content.h>

#include <algorithm>
#include <cstring>

namespace Parvex::HeaderParsing {

void findBodyStart(QByteArrayView content, qsizetype *headEnd, qsizetype *bodyStart)
{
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
            *headEnd = lineStart;
            *bodyStart = lineStart + breakLength;
            return;
        }
        const qsizetype lf = content.indexOf('\n', lineStart);
        if (lf < 0)
            break;
        lineStart = lf + 1;
    }
    *headEnd = size;
    *bodyStart = size;
}

void extractHeaderAndBody(const QByteArray &content, QByteArray &header, QByteArray &body)
{
    qsizetype headEnd = 0;
    qsizetype bodyStart = 0;
    findBodyStart(content, &headEnd, &bodyStart);
    header = content.left(headEnd);
    body = content.mid(bodyStart);
}

namespace {

// `line` without its line end (LF or CR LF).
QByteArrayView withoutLineEnd(QByteArrayView line)
{
    if (line.endsWith('\n'))
        line.chop(line.endsWith("\r\n") ? 2 : 1);
    return line;
}

// See firstFieldValues(): whether a parser may read `line` (with its line
// end) otherwise than as a field or a folded line of one.
bool isIrregular(QByteArrayView line)
{
    const QByteArrayView text = withoutLineEnd(line);
    if (text.contains('\r'))
        return true;
    if (text.startsWith(' ') || text.startsWith('\t'))
        return false;
    const qsizetype colon = text.indexOf(':');
    if (colon <= 0)
        return true;
    return std::any_of(text.begin(), text.begin() + colon, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte >= 0x7f;
    });
}

} // namespace

QList<QByteArray> firstFieldValues(QByteArrayView headerBlock,
                                   std::initializer_list<QByteArrayView> names, bool *irregular)
{
    bool odd = false;
    // Each value is gathered without the line ends of its lines, which
    // unfolds it as unfold() does, a line at a time rather than a byte.
    QList<QByteArray> values(qsizetype(names.size()));
    qsizetype missing = values.size();
    qsizetype keeping = -1; // the field whose folded lines are being gathered
    const char *const data = headerBlock.data();
    const qsizetype size = headerBlock.size();
    qsizetype pos = 0;
    while (pos < size) {
        const auto *lf = static_cast<const char *>(memchr(data + pos, '\n', size_t(size - pos)));
        const qsizetype end = lf ? lf - data + 1 : size;
        const QByteArrayView line(data + pos, end - pos);
        pos = end;
        if (line == "\n" || line == "\r\n")
            break; // the end of the header block
        if (irregular && !odd)
            odd = isIrregular(line);
        if (line.front() == ' ' || line.front() == '\t') {
            if (keeping >= 0)
                values[keeping] += withoutLineEnd(line);
            continue;
        }
        if (keeping >= 0 && --missing == 0)
            break; // every field found, the last one with all its lines
        keeping = -1;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArrayView name = line.first(colon).trimmed();
        qsizetype i = 0;
        for (const QByteArrayView wanted : names) {
            if (values.at(i).isNull() && name.size() == wanted.size() &&
                name.compare(wanted, Qt::CaseInsensitive) == 0) {
                values[i] = withoutLineEnd(line.sliced(colon + 1)).toByteArray();
                keeping = i;
                break;
            }
            ++i;
        }
    }
    if (irregular)
        *irregular = odd;
    for (QByteArray &value : values) {
        if (value.isNull())
            continue;
        value = value.trimmed();
        if (value.isNull())
            value = QByteArray(""); // present, if empty
    }
    return values;
}

QByteArray firstFieldValue(QByteArrayView headerBlock, QByteArrayView name)
{
    return firstFieldValues(headerBlock, {name}).constFirst();
}

} // namespace Parvex::HeaderParsing
