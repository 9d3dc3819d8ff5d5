// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Arbitrary messages and header blocks through the MIME component: the
// bytes must come back exactly, and no header question may crash, whatever
// the address, date or encoded-word syntax the input throws at the parser;
// the MIME tree is walked and every part decoded, both ways.
// The separator line built from a message is checked here as well, since
// it is made of what the parser answers.

#include "fuzzcommon.h"
#include "separator.h"
#include "separatorline.h"

#include <parvex/message.h>

#include <QBuffer>
#include <QDateTime>

#include <fuzzer/FuzzedDataProvider.h>

using namespace Morvane;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

namespace {

// Touches everything the accessors hand out; a sanitizer sees the rest.
qsizetype touch(Parvex::Message &message, Parvex::CreatePolicy policy)
{
    qsizetype sum = 0;
    if (auto *from = message.from(policy)) {
        for (const QByteArray &address : from->addresses())
            sum += address.size();
        sum += from->displayNames().join(QString()).size() + from->displayString().size();
        sum += from->asUnicodeString().size() + from->rawValue().size() + from->name().size();
    }
    if (auto *date = message.date(policy)) {
        const QDateTime when = date->dateTime();
        FUZZ_CHECK(date->isEmpty() == !when.isValid(), "Date::isEmpty() disagrees with dateTime()",
                   date->rawValue(), when.toString(Qt::ISODate).toUtf8());
        if (when.isValid())
            sum += when.toUTC().toString(Qt::ISODate).size();
        sum += date->asUnicodeString().size();
    }
    if (auto *subject = message.subject(policy))
        sum += subject->asUnicodeString().size() + subject->rawValue().size();
    return sum;
}

// Reads everything the const readers give, and holds the two ways of
// decoding a part against each other.
qsizetype read(const Parvex::Message &message)
{
    qsizetype sum = 0;
    for (const Parvex::HeaderField &field : message.headerFields())
        sum += field.name().size() + field.rawValue().size() + field.value().size();
    for (const auto which : {Parvex::Message::FromHeader, Parvex::Message::SenderHeader,
                             Parvex::Message::ReplyToHeader, Parvex::Message::ToHeader,
                             Parvex::Message::CcHeader, Parvex::Message::BccHeader}) {
        for (const Parvex::Address &address : message.addresses(which))
            sum += address.toString().size() + address.group().size();
    }
    sum += message.messageId().size() + message.inReplyTo().size() +
           message.references().size() + message.listId().size() + message.subjectText().size();
    const QList<Parvex::Part> parts = message.allParts();
    for (const Parvex::Part &part : parts) {
        sum += part.mimeType().size() + part.fileName().size() + part.contentId().size() +
               part.contentTypeParameters().size() + part.headerFields().size();
        const QByteArray decoded = part.decodedContent();
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        FUZZ_CHECK(part.writeDecodedContent(&buffer) && buffer.data() == decoded,
                   "writeDecodedContent() and decodedContent() differ", decoded, buffer.data());
        if (part.isText())
            sum += part.text().size();
    }
    FUZZ_CHECK(message.attachments().size() <= parts.size(), "more attachments than parts",
               QByteArray::number(message.attachments().size()),
               QByteArray::number(parts.size()));
    const Parvex::Flags flags = message.flags();
    sum += flags.flagNames().size() + flags.keywords().size() + flags.labels().size();
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool asHead = input.ConsumeBool();
    const QByteArray lookup = QByteArray::fromStdString(input.ConsumeRandomLengthString(32));
    const QByteArray raw = QByteArray::fromStdString(input.ConsumeRemainingBytesAsString());
    const QByteArray lf = Parvex::CRLFtoLF(raw);
    // Without a CR LF pair of its own, LF text survives the trip to CR LF and back.
    if (!lf.contains("\r\n"))
        FUZZ_CHECK(Parvex::CRLFtoLF(Parvex::LFtoCRLF(lf)) == lf,
                   "CRLFtoLF(LFtoCRLF(text)) is not the text", lf, Parvex::LFtoCRLF(lf));

    Parvex::Message message;
    QByteArray expected;
    if (asHead) {
        message.setHead(raw);
        if (!raw.isEmpty())
            expected = lf + (lf.endsWith('\n') ? "\n" : "\n\n");
    } else {
        message.setContent(raw);
        expected = lf;
        QByteArray head;
        QByteArray body;
        Parvex::HeaderParsing::extractHeaderAndBody(raw, head, body);
        FUZZ_CHECK(message.head() == head && message.body() == body,
                   "setContent() splits the message unlike extractHeaderAndBody()", head + body,
                   message.head() + message.body());
        FUZZ_CHECK(raw.startsWith(head) && raw.endsWith(body) &&
                       head.size() + body.size() <= raw.size(),
                   "extractHeaderAndBody() invents bytes", raw, head + body);
    }
    message.parse();
    FUZZ_CHECK(message.encodedContent(Parvex::LF) == expected,
               "encodedContent() does not give the bytes back", expected,
               message.encodedContent(Parvex::LF));

    (void)read(message);
    (void)Parvex::Flags::fromHeaders(raw);
    (void)touch(message, Parvex::DontCreate);
    if (!lookup.isEmpty())
        if (Parvex::Headers::Base *header = message.headerByType(lookup))
            (void)header->asUnicodeString();
    (void)touch(message, Parvex::Create);
    // Headers made on demand are not part of the message's bytes.
    FUZZ_CHECK(message.encodedContent(Parvex::LF) == expected,
               "a created header changed encodedContent()", expected,
               message.encodedContent(Parvex::LF));
    FUZZ_CHECK(Parvex::CRLFtoLF(message.encodedContent(Parvex::CRLF)) == Parvex::CRLFtoLF(expected),
               "encodedContent(CRLF) holds other bytes", Parvex::CRLFtoLF(expected),
               Parvex::CRLFtoLF(message.encodedContent(Parvex::CRLF)));

    // Whatever the headers hold, an appended message's separator line is one line that
    // reads back as a separator line.
    const QByteArray separator = makeSeparatorLine(raw);
    FUZZ_CHECK(isSeparatorLine(separator) && separator.endsWith('\n') &&
                   separator.indexOf('\n') == separator.size() - 1,
               "makeSeparatorLine() built no single separator line", raw, separator);
    return 0;
}
