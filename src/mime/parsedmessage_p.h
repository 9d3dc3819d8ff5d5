#pragma once

// A message as GMime parsed it, kept as plain Qt values for everything but
// the content of the leaves, which stays in the message's bytes until a
// caller asks for it. Shared (std::shared_ptr) by the Content that parsed
// it and by every Part handed out, and never changed after parse(): the
// only GMime state touched later is the read position of the content
// streams, which the mutex guards.

#include "gobjectptr_p.h"

#include <parvex/headerfield.h>
#include <parvex/part.h>

#include <QByteArray>
#include <QList>

#include <functional>
#include <memory>
#include <mutex>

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
    // The leaf's content as GMime holds it; owned by the parsed message.
    GMimePart *part = nullptr;
};

class ParsedMessage
{
public:
    // Parses `bytes`, which the result shares rather than copies. Never
    // null; bytes that hold no message give a root without headers.
    static std::shared_ptr<const ParsedMessage> parse(const QByteArray &bytes);

    ParsedMessage() = default;
    Q_DISABLE_COPY_MOVE(ParsedMessage)
    ~ParsedMessage();

    // Hands the decoded content of node `index` to `sink` in blocks; stops
    // and returns false when `sink` does. True for a node without content.
    bool decode(int index, const std::function<bool(const char *, qsizetype)> &sink) const;

    // nodes[0] is the root; a node's children come after it.
    QList<Node> nodes;

private:
    int addNode(GMimeObject *object, GMimeHeaderList *headers, int parent);

    QByteArray m_bytes;
    // A view of m_bytes for GMime's memory stream, which reads data and len
    // and, not owning it, never frees or grows it.
    GByteArray m_view{};
    GObjectPtr<GMimeStream> m_stream;
    GObjectPtr<GMimeMessage> m_message;
    mutable std::mutex m_mutex;
};

} // namespace Parvex::Internal
