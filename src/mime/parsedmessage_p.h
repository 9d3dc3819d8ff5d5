// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// A message as GMime parsed it, kept as plain Qt values: GMime's objects
// are let go once parse() has read them. The content of a leaf stays in the
// message's bytes, named by its place there, until a caller asks for it;
// decode() then reads it through streams of its own. Shared (std::shared_ptr)
// by the Content that parsed it and by every Part handed out, and never
// changed after parse(), so any number of threads may read it.

#include "gobjectptr_p.h"

#include <parvex/headerfield.h>
#include <parvex/part.h>

#include <QByteArray>
#include <QList>

#include <functional>
#include <memory>

#include <gmime/gmime.h>

namespace Parvex::Internal {

struct Node
{
    enum Kind { Leaf, Multipart, Message };

    Kind kind = Leaf;
    QList<HeaderField> headers;
    QByteArray mediaType = "text";
    QByteArray subtype = "plain";
    QList<Parameter> typeParameters;
    QByteArray disposition;
    QList<Parameter> dispositionParameters;
    QString fileName;
    QByteArray charset;
    QByteArray contentId;
    QString description;
    QByteArray transferEncoding;
    qint64 encodedSize = 0;

    int parent = -1;
    QList<int> children;
    // A leaf's content, still encoded: where it lies in the message's
    // bytes, or (when GMime had to copy it) the bytes themselves.
    bool hasContent = false;
    qint64 contentStart = 0;
    qint64 contentEnd = 0;
    QByteArray copiedContent;
    GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_DEFAULT;
};

class ParsedMessage
{
public:
    // Parses `bytes`, which the result shares rather than copies. Never
    // null; bytes that hold no message give a root without headers.
    static std::shared_ptr<const ParsedMessage> parse(const QByteArray &bytes);

    ParsedMessage() = default;
    Q_DISABLE_COPY_MOVE(ParsedMessage)

    // Hands the decoded content of node `index` to `sink` in blocks; stops
    // and returns false when `sink` does. True for a node without content.
    bool decode(int index, const std::function<bool(const char *, qsizetype)> &sink) const;

    // nodes[0] is the root; a node's children come after it.
    QList<Node> nodes;

private:
    int addNode(GMimeObject *object, GMimeHeaderList *headers, int parent);

    // A memory stream that reads `view` in place.
    GObjectPtr<GMimeStream> streamOver(GByteArray *view) const;

    QByteArray m_bytes;
    // A view of m_bytes for GMime's memory streams, which read data and len
    // and, not owning it, never free or grow it.
    mutable GByteArray m_view{};
};

} // namespace Parvex::Internal
