// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "flags_p.h"

#include "headerfield_p.h"
#include "headers_p.h"

#include <parvex/content.h>

#include <array>
#include <cctype>
#include <utility>

namespace Parvex {

namespace {

// One to eight hexadecimal digits, as Thunderbird writes its status
// fields ("0001", "00800000"); anything else is no value at all.
bool parseHex(const QByteArray &raw, quint32 *value)
{
    // The trim matters because a padded value such as " 0001 " still counts. An absent field
    // arrives as a null array and fails the length test, leaving *value untouched, so callers read
    // it only after a true return.
    const QByteArray text = raw.trimmed();
    if (text.isEmpty() || text.size() > 8)
        return false;
    // Checked digit by digit because toUInt() in base 16 also accepts a sign or a "0x" prefix. The
    // cast keeps bytes above 127 from reaching isxdigit() as negative values, which is undefined.
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    bool ok = false;
    *value = text.toUInt(&ok, 16);
    return ok;
}

// Keeps the list free of empty and repeated entries while preserving first-seen order. The
// comparison is case-sensitive, so "Work" and "work" both stay.
void addKeyword(QStringList &keywords, const QString &keyword)
{
    if (!keyword.isEmpty() && !keywords.contains(keyword))
        keywords.append(keyword);
}

// Keywords apart by white space or commas: Dovecot writes spaces, other
// programs commas, and Thunderbird pads its field with spaces.
void addKeywords(QStringList &keywords, const QByteArray &raw)
{
    QByteArray word;
    // The appended space ends the last word, so no flush is needed after the loop. Runs of
    // separators yield empty words, which addKeyword() drops.
    for (const char c : raw + ' ') {
        if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
            addKeyword(keywords, QString::fromUtf8(word));
            word.clear();
        } else {
            word += c;
        }
    }
}

// Labels apart by commas; a label in double quotes may hold commas and
// backslash escapes. Each one may carry RFC 2047 encoded words.
QStringList splitLabels(const QByteArray &raw)
{
    QStringList labels;
    QByteArray label;
    bool quoted = false;
    bool wasQuoted = false;
    // Splitting comes before decoding, so a comma that only appears once an encoded word is
    // decoded stays within its label. Quoted text keeps its inner white space. Empty labels are
    // dropped, but repeated ones are kept.
    const auto finish = [&] {
        const QByteArray text = wasQuoted ? label : label.trimmed();
        if (!text.isEmpty())
            labels.append(Headers::decodeText(text));
        label.clear();
        wasQuoted = false;
    };
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw.at(i);
        if (quoted) {
            // A backslash that is the very last byte has nothing to escape and is kept as text.
            if (c == '\\' && i + 1 < raw.size())
                label += raw.at(++i);
            else if (c == '"')
                quoted = false;
            else
                label += c;
        } else if (c == '"') {
            // White space in front of the quote is not part of the label.
            label = label.trimmed();
            quoted = true;
            wasQuoted = true;
        } else if (c == ',') {
            finish();
        } else if (!(wasQuoted && (c == ' ' || c == '\t'))) {
            label += c;
        }
    }
    // The last label has no comma behind it; an unclosed quote ends here too. For example, "a, b"
    // in quotes followed by , Inbox gives the two labels a, b and Inbox.
    finish();
    return labels;
}

bool hasLabel(const QStringList &labels, QStringView name)
{
    for (const QString &label : labels) {
        if (label.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The order here is the order in which flagNames() lists the names.
constexpr std::array<std::pair<Flags::Flag, const char *>, 5> flagTable{{
    {Flags::Seen, "seen"},
    {Flags::Answered, "answered"},
    {Flags::Flagged, "flagged"},
    {Flags::Deleted, "deleted"},
    {Flags::Draft, "draft"},
}};

} // namespace

FlagsPrivate *FlagsPrivate::data(Flags &flags)
{
    return flags.d.data();
}

QByteArray *FlagFields::slot(QByteArrayView name)
{
    // The table points into this object, so it has to be built on each call and cannot be static.
    // The returned pointer is valid only as long as this FlagFields.
    const std::array<std::pair<const char *, QByteArray *>, 7> slots{{
        {"Status", &status},
        {"X-Status", &xStatus},
        {"X-Mozilla-Status", &mozillaStatus},
        {"X-Mozilla-Status2", &mozillaStatus2},
        {"X-Mozilla-Keys", &mozillaKeys},
        {"X-Keywords", &keywords},
        {"X-Gmail-Labels", &gmailLabels},
    }};
    for (const auto &[fieldName, value] : slots) {
        if (name.compare(QByteArrayView(fieldName), Qt::CaseInsensitive) == 0)
            return value;
    }
    return nullptr;
}

// Merges all the sources by union: a field can add a flag but never clears one set by another.
// Fields that are absent or unreadable simply add nothing.
Flags flagsFromFields(const FlagFields &fields)
{
    Flags result;
    FlagsPrivate *d = FlagsPrivate::data(result);

    // Case matters: "Rr" gives Seen and Answered, while "R" gives Seen alone. Other letters are
    // ignored.
    for (const char c : fields.status) {
        if (c == 'R')
            d->flags |= Flags::Seen;
        else if (c == 'r')
            d->flags |= Flags::Answered;
    }
    for (const char c : fields.xStatus) {
        switch (c) {
        case 'A':
            d->flags |= Flags::Answered;
            break;
        case 'F':
            d->flags |= Flags::Flagged;
            break;
        case 'T':
            d->flags |= Flags::Draft;
            break;
        case 'D':
            d->flags |= Flags::Deleted;
            break;
        default:
            break;
        }
    }

    quint32 bits = 0;
    // The value is a bit set: "0005" is 1 + 4 and gives Seen and Flagged.
    if (parseHex(fields.mozillaStatus, &bits)) {
        if (bits & 0x0001)
            d->flags |= Flags::Seen;
        if (bits & 0x0002)
            d->flags |= Flags::Answered;
        if (bits & 0x0004)
            d->flags |= Flags::Flagged;
        if (bits & 0x0008)
            d->flags |= Flags::Deleted;
        if (bits & 0x1000)
            addKeyword(d->keywords, QStringLiteral("$Forwarded"));
    }
    if (parseHex(fields.mozillaStatus2, &bits)) {
        if (bits & 0x00200000)
            d->flags |= Flags::Deleted;
        // Three bits hold a label number from 1 to 7, with 0 for none: "04000000" shifted right by
        // 25 is 2, giving "$label2".
        if (const quint32 label = (bits >> 25) & 0x7)
            addKeyword(d->keywords, QStringLiteral("$label%1").arg(label));
    }

    // Runs after the status bits, so a "$label2" repeated in these fields is not listed twice.
    addKeywords(d->keywords, fields.mozillaKeys);
    addKeywords(d->keywords, fields.keywords);

    d->labels = splitLabels(fields.gmailLabels);
    // "Unread" only cancels "Opened"; it does not take back a Seen set by the status fields above.
    // Labels that set a flag also remain in the label list.
    if (hasLabel(d->labels, u"Opened") && !hasLabel(d->labels, u"Unread"))
        d->flags |= Flags::Seen;
    if (hasLabel(d->labels, u"Starred"))
        d->flags |= Flags::Flagged;
    if (hasLabel(d->labels, u"Draft") || hasLabel(d->labels, u"Drafts"))
        d->flags |= Flags::Draft;
    return result;
}

// Allocates at once, since the getters read through d without a null check.
Flags::Flags() : d(new FlagsPrivate) {}

Flags::Flags(const Flags &other) = default;

Flags::Flags(Flags &&other) noexcept = default;

Flags &Flags::operator=(const Flags &other) = default;

Flags &Flags::operator=(Flags &&other) noexcept = default;

Flags::~Flags() = default;

Flags Flags::fromHeaders(QByteArrayView headerBlock)
{
    // A separator line in front is no field and is passed over.
    const QList<QByteArray> values = HeaderParsing::firstFieldValues(
        headerBlock, {"Status", "X-Status", "X-Mozilla-Status", "X-Mozilla-Status2",
                      "X-Mozilla-Keys", "X-Keywords", "X-Gmail-Labels"});
    // The indexes follow the order of the names passed above, so both lists must change together.
    FlagFields fields;
    fields.status = values.at(0);
    fields.xStatus = values.at(1);
    fields.mozillaStatus = values.at(2);
    fields.mozillaStatus2 = values.at(3);
    fields.mozillaKeys = values.at(4);
    fields.keywords = values.at(5);
    fields.gmailLabels = values.at(6);
    return flagsFromFields(fields);
}

Flags::SystemFlags Flags::systemFlags() const
{
    return d->flags;
}

bool Flags::testFlag(Flag flag) const
{
    // QFlags reports a zero flag as set when no flag is set; the first test makes NoFlag false
    // even then.
    return flag != NoFlag && d->flags.testFlag(flag);
}

QStringList Flags::keywords() const
{
    return d->keywords;
}

QStringList Flags::labels() const
{
    return d->labels;
}

bool Flags::isEmpty() const
{
    return !d->flags && d->keywords.isEmpty() && d->labels.isEmpty();
}

QStringList Flags::flagNames() const
{
    QStringList names;
    for (const auto &[flag, name] : flagTable) {
        if (d->flags.testFlag(flag))
            names.append(QString::fromLatin1(name));
    }
    return names;
}

QString Flags::flagName(Flag flag)
{
    for (const auto &[candidate, name] : flagTable) {
        if (candidate == flag)
            return QString::fromLatin1(name);
    }
    // Reached for NoFlag and for combined values, which match no single table entry.
    return {};
}

bool Flags::operator==(const Flags &other) const
{
    // Lists compare in order, so the same keywords or labels in another sequence make two objects
    // unequal.
    return d->flags == other.d->flags && d->keywords == other.d->keywords &&
           d->labels == other.d->labels;
}

} // namespace Parvex
