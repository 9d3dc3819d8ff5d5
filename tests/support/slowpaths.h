// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// The ways "mboxtool list" and makeSeparatorLine() took their header fields
// before they read them straight from the header block, kept as the
// reference the fast paths are compared with byte for byte.

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>

namespace TestUtil {

// What "mboxtool list FILE" (with `json`, "list --json") printed: the file
// loaded as the tool loads it, each header block read under one lock, its
// From, Date and Subject fields cut out line by line and decoded one
// message at a time, each line formatted through a QStringList or a
// QJsonObject. Null when the file does not load. `looseSeparators` and
// `contentLength` index the file as --separators loose and
// --no-content-length (false) do.
QByteArray slowListing(const QString &fileName, bool json, bool looseSeparators = false,
                       bool contentLength = true);

// The same listing from the library's full message reader: each message
// read and parsed whole (readMessage()), its From, Date, Subject and flags
// taken from the parsed message. Agrees with "mboxtool list" wherever the
// message parser reads the header block line by line as the listing does.
QByteArray messageReaderListing(const QString &fileName, bool json);

// makeSeparatorLine(content, sender, date) as it was: the content converted
// to LF, its header block parsed whole as a message, From and Date taken
// from that message.
QByteArray slowSeparatorLine(QByteArrayView content, const QByteArray &sender = {},
                             const QDateTime &date = {});

} // namespace TestUtil
