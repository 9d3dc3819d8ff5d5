#pragma once

/// \file
/// The Parvex MIME component: messages, their headers and line-end helpers.

#include <parvex/parvex_export.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

/// The MIME message component of the Morvane mailbox library: it keeps a
/// message's bytes, splits them into header block and body, and answers the
/// header questions a mailbox needs (sender, date, subject). No type of the
/// parser behind it appears in its interface. Nothing in it throws.
///
/// A message object is used from one thread at a time: header objects are
/// made on first access, also through const calls.
namespace Parvex {

/// Line ends of the bytes that Content::encodedContent() returns.
enum NewlineType {
    LF,  ///< Every line ends in a line feed.
    CRLF ///< Every line ends in a carriage return and a line feed.
};

/// Whether a header accessor creates a header the message does not have.
enum CreatePolicy {
    DontCreate, ///< Returns null for a missing header.
    Create      ///< Makes a missing header, empty, and keeps it in the message.
};

/// Returns `data` with every CR LF pair turned into LF; a lone CR stays.
/// Shares the bytes of `data`, without copying, when it holds no CR.
PARVEX_EXPORT QByteArray CRLFtoLF(const QByteArray &data);

/// Returns `data` with every LF that has no CR in front turned into CR LF.
PARVEX_EXPORT QByteArray LFtoCRLF(const QByteArray &data);

/// Splitting raw messages.
namespace HeaderParsing {
/// Splits a raw message at its first empty line (LF or CR LF alone).
/// `header` receives the header block with the line end of its last line,
/// `body` everything behind the empty line. A message without an empty line
/// is all header, with an empty body. The bytes are not converted.
PARVEX_EXPORT void extractHeaderAndBody(const QByteArray &content, QByteArray &header,
                                        QByteArray &body);
} // namespace HeaderParsing

/// The header fields of a message.
namespace Headers {

/// One header field of a message: its name and its raw value, unfolded (the
/// line breaks of folded lines removed, their white space kept). Header
/// objects belong to the message they come from.
class PARVEX_EXPORT Base
{
public:
    /// Creates a header called `name` with the unfolded value `rawValue`.
    Base(const QByteArray &name, const QByteArray &rawValue);
    /// Destroys the header.
    virtual ~Base();
    Q_DISABLE_COPY_MOVE(Base)

    /// Returns the field name as it stands in the message ("Subject").
    QByteArray name() const;
    /// Returns the unfolded value as it stands in the message, encoded words
    /// included.
    QByteArray rawValue() const;
    /// Returns the value with RFC 2047 encoded words decoded.
    QString asUnicodeString() const;
    /// Returns true when the raw value is empty.
    bool isEmpty() const;

private:
    QByteArray m_name;
    QByteArray m_rawValue;
};

/// Header classes shared by several fields.
namespace Generics {

/// An address list header (From, To, Cc, Reply-To, ...).
class PARVEX_EXPORT MailboxList : public Base
{
public:
    /// Creates the header and parses the addresses of `rawValue`; a value
    /// that holds none gives an empty list.
    MailboxList(const QByteArray &name, const QByteArray &rawValue);
    /// Destroys the header.
    ~MailboxList() override;

    /// Returns the bare addresses ("local@domain") in header order; the
    /// members of a group are listed in its place. Empty when there are none.
    QList<QByteArray> addresses() const;
    /// Returns the display names, decoded, one per address (empty where
    /// there is none).
    QStringList displayNames() const;
    /// Returns what a mail reader shows for the first mailbox: its display
    /// name, or its address when it has none; empty when the list holds no
    /// address.
    QString displayString() const;

private:
    struct Mailbox
    {
        QByteArray address;
        QString name;
    };
    QList<Mailbox> m_mailboxes;
};

} // namespace Generics

/// The Date header.
class PARVEX_EXPORT Date : public Base
{
public:
    /// Creates the header and parses the date of `rawValue`.
    Date(const QByteArray &name, const QByteArray &rawValue);
    /// Destroys the header.
    ~Date() override;

    /// Returns the date and time the header names, with its zone; an
    /// invalid QDateTime when the header is empty.
    QDateTime dateTime() const;
    /// Returns true when the header holds no valid date and time, also when
    /// its raw value is not empty but cannot be parsed.
    bool isEmpty() const;

private:
    QDateTime m_dateTime;
};

} // namespace Headers

class ContentPrivate;

/// A MIME entity: raw bytes in, header access and bytes out.
class PARVEX_EXPORT Content
{
public:
    /// Creates an empty entity: no header block, no body.
    Content();
    /// Destroys the entity and the header objects it handed out.
    virtual ~Content();
    Q_DISABLE_COPY_MOVE(Content)

    /// Sets the complete raw message (header block, empty line, body). The
    /// headers answer only after parse().
    void setContent(const QByteArray &content);
    /// Sets the raw header block alone; the body becomes empty. The headers
    /// answer only after parse().
    void setHead(const QByteArray &head);
    /// Sets the body alone, keeping the header block.
    void setBody(const QByteArray &body);
    /// Parses the header block that was set; the header accessors answer
    /// from then on. Lines that are not header fields are skipped.
    void parse();

    /// Returns the raw header block as set, without the empty line behind it.
    QByteArray head() const;
    /// Returns the body as set.
    QByteArray body() const;

    /// Returns the complete message as bytes: the header block, one empty
    /// line and the body, exactly as given (no re-encoding), with LF or CR LF
    /// line ends. A message made with setContent(raw) gives CRLFtoLF(raw)
    /// back with LF. Empty when nothing was set.
    QByteArray encodedContent(NewlineType newline = LF) const;

    /// Returns the first header field called `name` (matched
    /// case-insensitively), or null. The content keeps ownership; the
    /// pointer lives until the next setContent(), setHead(), setBody() or
    /// parse().
    Headers::Base *headerByType(const QByteArray &name) const;

protected:
    /// The entity's state; shared with Message.
    std::unique_ptr<ContentPrivate> d_ptr;
};

/// An e-mail message.
class PARVEX_EXPORT Message : public Content
{
public:
    /// Creates an empty message.
    Message();
    /// Destroys the message and the header objects it handed out.
    ~Message() override;

    /// Returns the From header, or null when absent and `policy` is
    /// DontCreate. With Create a missing header is made, empty, and kept by
    /// the message; it does not change encodedContent(). The message keeps
    /// ownership; the pointer lives until the next setContent(), setHead(),
    /// setBody() or parse().
    Headers::Generics::MailboxList *from(CreatePolicy policy = Create);
    /// Returns the Date header, or null when absent and `policy` is
    /// DontCreate; ownership and lifetime as for from().
    Headers::Date *date(CreatePolicy policy = Create);
    /// Returns the Subject header, or null when absent and `policy` is
    /// DontCreate; ownership and lifetime as for from().
    Headers::Base *subject(CreatePolicy policy = Create);
};

} // namespace Parvex
