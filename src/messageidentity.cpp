// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "messageidentity.h"

#include <QCryptographicHash>

#include <array>

namespace Morvane {

namespace {

// 16 bytes of SHA-256: a chance collision between two of a mailbox's
// messages is out of reach, and the watcher keeps one per message.
constexpr qsizetype identitySize = 16;

QByteArray digestOf(QCryptographicHash &hash)
{
    return hash.result().left(identitySize);
}

// The field value of a header line (continuation lines folded in), without
// the name, the colon and the white space around it.
QByteArrayView valueOf(QByteArrayView field, qsizetype colon)
{
    return field.sliced(colon + 1).trimmed();
}

} // namespace

bool isStatusHeader(QByteArrayView name)
{
    static constexpr std::array<QByteArrayView, 11> names = {
        "status",
        "x-status",
        "x-uid",
        "x-imap",
        "x-imapbase",
        "x-keywords",
        "x-mozilla-status",
        "x-mozilla-status2",
        "x-mozilla-keys",
        "content-length",
        "lines",
    };
    for (const QByteArrayView known : names) {
        if (name.compare(known, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray messageIdentity(QByteArrayView headerLines, quint64 messageSize)
{
    // Each kind of identity hashes a prefix of its own, so that the two
    // kinds never meet.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData("headers\n");
    qsizetype kept = 0;
    // One field at a time: its first line and the lines that continue it
    // (those beginning with white space).
    qsizetype pos = 0;
    while (pos < headerLines.size()) {
        qsizetype end = pos;
        do {
            const qsizetype lf = headerLines.indexOf('\n', end);
            end = lf < 0 ? headerLines.size() : lf + 1;
        } while (end < headerLines.size() &&
                 (headerLines.at(end) == ' ' || headerLines.at(end) == '\t'));
        QByteArrayView field = headerLines.sliced(pos, end - pos);
        pos = end;
        const qsizetype colon = field.indexOf(':');
        const QByteArrayView name = colon < 0 ? QByteArrayView() : field.first(colon).trimmed();
        if (name.compare("message-id", Qt::CaseInsensitive) == 0) {
            QByteArrayView id = valueOf(field, colon);
            // The angle brackets hold the identifier; a comment or white
            // space a rewriter may change stays out.
            const qsizetype open = id.indexOf('<');
            const qsizetype close = open < 0 ? -1 : id.indexOf('>', open);
            if (close > open)
                id = id.sliced(open, close - open + 1);
            if (!id.isEmpty()) {
                QCryptographicHash byId(QCryptographicHash::Sha256);
                byId.addData("message-id\n");
                byId.addData(id);
                return digestOf(byId);
            }
        }
        kept += field.size();
        if (!name.isEmpty() && isStatusHeader(name))
            continue;
        // CR LF and LF line ends give the same identity.
        while (field.endsWith('\n') || field.endsWith('\r'))
            field.chop(1);
        hash.addData(field);
        hash.addData("\n");
    }
    // The body is what follows the header block and its empty line; what a
    // mail program writes into the header block does not change its size.
    const quint64 headerBytes = quint64(kept) + 1;
    const quint64 bodySize = messageSize > headerBytes ? messageSize - headerBytes : 0;
    hash.addData("body " + QByteArray::number(bodySize));
    return digestOf(hash);
}

} // namespace Morvane
