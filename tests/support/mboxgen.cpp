// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "mboxgen.h"

#include "reference.h"

#include <array>

namespace Morvane {

namespace {

// Builds lines, then message content, then whole mailboxes, each layer from the one below and with
// every choice drawn from the caller's generator. An added or removed draw therefore changes what
// a seed yields from there on. separatorLine() ends its own line, while contentLine() leaves the
// line end to its caller. generateMailbox() joins the two and mostly passes the content through
// referenceQuote().
bool chance(QRandomGenerator &random, int percent)
{
    return int(random.bounded(100)) < percent;
}

template<typename T, std::size_t N>
const T &pick(QRandomGenerator &random, const std::array<T, N> &items)
{
    return items[random.bounded(quint32(N))];
}

// Bytes the separator test must treat as ordinary (or, for LF, as a line
// end): the digits and colon of a time, the bytes that other newline
// conventions use (CR, NEL 0x85), NUL and half a UTF-8 sequence.
QByteArray fillerBytes(QRandomGenerator &random, int maxLength, bool withLf)
{
    // The colon stands twice, so it comes up twice as often as any one digit. The length is given
    // by hand and must follow an edit of the literal.
    static const QByteArray alphabet("0123456789:: aF>\r\x85\xC3\x28x", 21);
    QByteArray bytes;
    // The bound is exclusive, so the length runs from 0 to maxLength.
    const int length = int(random.bounded(maxLength + 1));
    for (int i = 0; i < length; ++i) {
        if (withLf && chance(random, 3))
            bytes += '\n';
        else if (chance(random, 3))
            bytes += '\0';
        else
            bytes += alphabet.at(random.bounded(alphabet.size()));
    }
    return bytes;
}

QByteArray timeOfDay(QRandomGenerator &random)
{
    // Each number starts at 10 to have two digits without padding: hours 10 to 23, minutes and
    // seconds 10 to 59. The separator test needs two digits on both sides of a colon.
    return QByteArray::number(10 + random.bounded(14)) + ':' +
           QByteArray::number(10 + random.bounded(50)) + ':' +
           QByteArray::number(10 + random.bounded(50));
}

QByteArray separatorLine(QRandomGenerator &random, bool allowLong = true)
{
    static const std::array<QByteArray, 4> senders = {"alice@example.org", "bob", "MAILER-DAEMON",
                                                      "x@y"};
    QByteArray line =
        "From " + pick(random, senders) + " Thu Feb 01 " + timeOfDay(random) + " 2024";
    if (chance(random, 5))
        line += ' ' + fillerBytes(random, 40, false);
    // 500 to 72179 bytes, so some of these lines are longer than 64 KiB.
    if (allowLong && chance(random, 2))
        line += ' ' + QByteArray(int(500 + random.bounded(70 * 1024)), 't');
    line += chance(random, 10) ? "\r\n" : "\n";
    return line;
}

QByteArray contentLine(QRandomGenerator &random)
{
    static const std::array<QByteArray, 12> rests = {
        "",      "a 10:00",   "nobody", "x 1:2",  "alice Thu Feb 01 10:20:30 2024",
        "12:34", " ",         "From ",  ">From ", "-",
        "b\r",   "\x85 10:20"};
    static const std::array<QByteArray, 12> others = {
        "",         "Subject: x", "From:",    "Fro",
        "From",     ">From",      "> From x", "from a b",
        "x From y", "\rFrom ",    "-",        "Date: Thu, 01 Feb 2024 11:20:30 +0100"};
    switch (random.bounded(6)) {
    case 0:
    case 1:
        // Two '>' and the rest "12:34" give ">>From 12:34".
        return QByteArray(int(random.bounded(4)), '>') + "From " + pick(random, rests);
    case 2:
        return QByteArray(int(1 + random.bounded(3)), '>');
    case 3:
        return fillerBytes(random, 20, false);
    default:
        return pick(random, others);
    }
}

} // namespace

QByteArray generateLine(QRandomGenerator &random)
{
    QByteArray line;
    switch (random.bounded(8)) {
    case 0:
        line = separatorLine(random, false);
        // Half the time the LF goes; a line that ended in CR LF then keeps a bare CR. The return
        // skips the LF that the other cases may gain below.
        line.chop(chance(random, 50) ? 1 : 0);
        return line;
    case 1:
        line = contentLine(random);
        break;
    case 2:
        line = fillerBytes(random, 30, true);
        break;
    default:
        line = "From " + fillerBytes(random, 24, chance(random, 20));
        break;
    }
    if (chance(random, 50))
        line += '\n';
    return line;
}

QByteArray generateContent(QRandomGenerator &random)
{
    QByteArray content;
    const int lines = int(random.bounded(12));
    for (int i = 0; i < lines; ++i)
        content += contentLine(random) + (chance(random, 15) ? "\r\n" : "\n");
    if (chance(random, 30))
        content += contentLine(random);
    // Cuts to between 0 and 9 bytes. The + 1 also keeps the bound above zero when the content is
    // empty.
    if (chance(random, 15))
        content.truncate(random.bounded(qMin<qsizetype>(content.size(), 9) + 1));
    return content;
}

QByteArray generateMailbox(QRandomGenerator &random, const MailboxShape &shape)
{
    // Three draws in 40 give a whole file of an odd form; the rest go on to the regular build.
    switch (random.bounded(40)) {
    case 0:
        return QByteArray();
    case 1: {
        QByteArray line = separatorLine(random);
        line.chop(chance(random, 50) ? 1 : 0);
        return line;
    }
    case 2:
        return generateContent(random);
    default:
        break;
    }

    QByteArray file;
    // Both forms end in LF, so that the first separator line starts on a line of its own.
    if (chance(random, 10))
        file += chance(random, 50) ? QByteArray("x\n") : generateContent(random) + '\n';
    // A maxMessages of zero or less still gives one message.
    const int messages = int(1 + random.bounded(qMax(shape.maxMessages, 1)));
    for (int i = 0; i < messages; ++i) {
        file += separatorLine(random);
        if (chance(random, 8))
            file += separatorLine(random);
        if (chance(random, 8))
            file += "From nobody in particular\n";
        QByteArray content = generateContent(random);
        if (chance(random, 5))
            content += QByteArray(int(60 * 1024 + random.bounded(10 * 1024)), 'b') + '\n';
        if (shape.hugeLines && chance(random, 30)) {
            const QByteArray huge(int(2 * 1024 * 1024 + random.bounded(64 * 1024)), 'h');
            // The second form passes the separator test through its "10:00", so it starts a new
            // message wherever the content stays unquoted and begins a line.
            content += chance(random, 50) ? huge + '\n' : "From a 10:00 " + huge + '\n';
        }
        // Unquoted content lets body lines pass for separator lines, as in
        // files written by careless programs.
        file += chance(random, 80) ? referenceQuote(content) : content;
        // Either way an empty line follows the content: without a final LF, the first of the two
        // ends the last line.
        file += content.endsWith('\n') ? "\n" : "\n\n";
    }
    // The file ends in two LFs here. Dropping one removes the empty line, dropping both also
    // leaves the last line without its LF.
    if (chance(random, 15))
        file.chop(chance(random, 50) ? 1 : 2);
    return file;
}

} // namespace Morvane
