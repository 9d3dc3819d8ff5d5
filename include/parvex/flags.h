// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// A message's state as mail programs record it in its header block.

#include <parvex/parvex_export.h>

#include <QByteArrayView>
#include <QFlags>
#include <QSharedDataPointer>
#include <QStringList>

namespace Parvex {

class FlagsPrivate;

/// The state of a message as the mail programs that kept it wrote it into
/// its header block: the five system flags, keywords and labels. Read only;
/// a small shared value.
///
/// The fields read, and what each means:
///
/// - `Status` (mutt, mailutils, Dovecot, Python's mailbox): the letter R
///   sets Seen; r (mutt's "replied") sets Answered; O ("old", no longer
///   new) and any other character set nothing.
/// - `X-Status` (the same programs): A sets Answered, F Flagged, T Draft,
///   D Deleted; other characters set nothing. Letters are case-sensitive.
/// - `X-Mozilla-Status` (Thunderbird): a hexadecimal number of one to
///   eight digits; bit 0x0001 (read) sets Seen, 0x0002 (replied) Answered,
///   0x0004 (marked) Flagged, 0x0008 (expunged) Deleted, and 0x1000
///   (forwarded) adds the keyword "$Forwarded". Other bits are ignored; a
///   value that is not such a number is ignored whole.
/// - `X-Mozilla-Status2` (Thunderbird): the same kind of number; bit
///   0x00200000 (deleted on the IMAP server) sets Deleted, and a label in
///   bits 0x0E000000 (1 to 7) adds the keyword "$label1" to "$label7".
/// - `X-Mozilla-Keys` (Thunderbird) and `X-Keywords` (Dovecot and others):
///   keywords separated by white space or commas, kept as written.
/// - `X-Gmail-Labels` (Google's Takeout): labels separated by commas; a
///   label may be quoted with double quotes (then it may hold commas, and
///   a backslash escapes the next character) and may hold RFC 2047 encoded
///   words. Every label is kept, decoded, in labels(). The system labels
///   set flags (matched case-insensitively): "Opened" sets Seen unless
///   "Unread" is also listed, "Starred" sets Flagged, "Draft" or "Drafts"
///   sets Draft. "Unread", "Important", "Sent", "Inbox", "Trash" and the
///   "Category ..." labels set no flag.
///
/// When a header appears more than once, its first occurrence counts.
/// Flags from different headers add up: a message is Seen when any of them
/// says so. Keywords are listed once each, in the order met.
class PARVEX_EXPORT Flags
{
public:
    /// The system flags, as IMAP names them.
    enum Flag {
        NoFlag = 0x0,
        Seen = 0x1,     ///< Read.
        Answered = 0x2, ///< Replied to.
        Flagged = 0x4,  ///< Marked as important ("starred").
        Deleted = 0x8,  ///< Marked for deletion, not yet removed.
        Draft = 0x10,   ///< Not yet sent.
    };
    Q_DECLARE_FLAGS(SystemFlags, Flag)

    /// Creates empty flags: no system flag, no keyword, no label.
    Flags();
    /// Copies `other`; the copies share their data.
    Flags(const Flags &other);
    /// Moves `other` into a new object; `other` may only be assigned to or
    /// destroyed afterwards.
    Flags(Flags &&other) noexcept;
    /// Makes this a copy of `other`.
    Flags &operator=(const Flags &other);
    /// Moves `other` into this object.
    Flags &operator=(Flags &&other) noexcept;
    /// Destroys the value.
    ~Flags();

    /// Reads the flags from a header block alone (LF or CR LF line ends;
    /// an mbox separator line in front is skipped, and reading stops at the
    /// first empty line). Only the fields listed above are looked at, so
    /// this is cheap also for a large block; it does not parse the message.
    static Flags fromHeaders(QByteArrayView headerBlock);

    /// Returns the system flags that are set.
    SystemFlags systemFlags() const;
    /// Returns true when `flag` is set.
    bool testFlag(Flag flag) const;
    /// Returns the keywords, in the order met, each once.
    QStringList keywords() const;
    /// Returns the labels of X-Gmail-Labels, decoded, in header order.
    QStringList labels() const;
    /// Returns true when no flag is set and there is no keyword or label.
    bool isEmpty() const;

    /// Returns the names of the flags that are set, in the order of the
    /// Flag enum: "seen", "answered", "flagged", "deleted", "draft".
    QStringList flagNames() const;
    /// Returns the name of one flag ("seen"); empty for NoFlag or a
    /// combination.
    static QString flagName(Flag flag);

    /// Returns true when both hold the same flags, keywords and labels.
    bool operator==(const Flags &other) const;
    /// Returns true when operator==() does not.
    bool operator!=(const Flags &other) const { return !(*this == other); }

private:
    friend class FlagsPrivate;
    QSharedDataPointer<FlagsPrivate> d;
};

} // namespace Parvex

Q_DECLARE_OPERATORS_FOR_FLAGS(Parvex::Flags::SystemFlags)
