#pragma once

#include <parvex/parvex_export.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

// Parvex is the MIME message component of the Morvane mailbox library: it
// keeps a message's bytes, splits them into header block and body, and
// answers the header questions a mailbox needs (sender, date, subject).
// No type of the parser behind it appears here.

namespace Parvex {

// Line ends of the bytes that encodedContent() returns.
enum NewlineType { LF, CRLF };

// Whether a header accessor creates a header the message does not have.
enum CreatePolicy { DontCreate, Create };

// Returns `data` with every CR LF pair turned into LF; a lone CR stays.
PARVEX_EXPORT QByteArray CRLFtoLF(const QByteArray &data);

// Returns `data` with every LF that has no CR in front turned into CR LF.
PARVEX_EXPORT QByteArray LFtoCRLF(const QByteArray &data);

namespace HeaderParsing {
// Splits a raw message at its first empty line. `header` receives the header
// block with the LF of its last line, `body` everything behind the empty
// line. A message without an empty line is all header. CR LF line ends are
// understood; the bytes are not converted.
PARVEX_EXPORT void extractHeaderAndBody(const QByteArray &content, QByteArray &header,
                                        QByteArray &body);
} // namespace HeaderParsing

namespace Headers {

// One header field of a message: its name and its raw value, unfolded (the
// line breaks of folded lines removed, their white space kept).
class PARVEX_EXPORT Base
{
public:
    Base(const QByteArray &name, const QByteArray &rawValue);
    virtual ~Base();
    Q_DISABLE_COPY_MOVE(Base)

    QByteArray name() const;
    // The unfolded value as it stands in the message, encoded words included.
    QByteArray rawValue() const;
    // The value with RFC 2047 encoded words decoded.
    QString asUnicodeString() const;
    bool isEmpty() const;

private:
    QByteArray m_name;
    QByteArray m_rawValue;
};

namespace Generics {

// An address list header (From, To, Cc, Reply-To, ...).
class PARVEX_EXPORT MailboxList : public Base
{
public:
    MailboxList(const QByteArray &name, const QByteArray &rawValue);
    ~MailboxList() override;

    // The bare addresses ("local@domain") in header order; the members of a
    // group are listed in its place.
    QList<QByteArray> addresses() const;
    // The display names, decoded, one per address (empty where there is none).
    QStringList displayNames() const;
    // What a mail reader shows for the first mailbox: its display name, or
    // its address when it has none; empty when the list holds no address.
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

// The Date header.
class PARVEX_EXPORT Date : public Base
{
public:
    Date(const QByteArray &name, const QByteArray &rawValue);
    ~Date() override;

    // The date and time the header names, with its zone; invalid when empty.
    QDateTime dateTime() const;
    // True when the header holds no valid date and time.
    bool isEmpty() const;

private:
    QDateTime m_dateTime;
};

} // namespace Headers

class ContentPrivate;

// A MIME entity: raw bytes in, header access and bytes out.
class PARVEX_EXPORT Content
{
public:
    Content();
    virtual ~Content();
    Q_DISABLE_COPY_MOVE(Content)

    // Sets the complete raw message (header block, empty line, body). The
    // headers answer only after parse().
    void setContent(const QByteArray &content);
    // Sets the raw header block alone; the body becomes empty.
    void setHead(const QByteArray &head);
    // Sets the body alone, keeping the header block.
    void setBody(const QByteArray &body);
    // Parses what was set; the header accessors answer from then on.
    void parse();

    // The raw header block as set, without the empty line behind it.
    QByteArray head() const;
    // The body as set.
    QByteArray body() const;

    // The complete message as bytes: the header block, one empty line and
    // the body, exactly as given (no re-encoding), with LF or CR LF line ends.
    // A message made with setContent(raw) gives CRLFtoLF(raw) back with LF.
    // Empty when nothing was set.
    QByteArray encodedContent(NewlineType newline = LF) const;

    // The first header field called `name` (matched case-insensitively), or
    // null. The content keeps ownership.
    Headers::Base *headerByType(const QByteArray &name) const;

protected:
    std::unique_ptr<ContentPrivate> d_ptr;
};

// An e-mail message.
class PARVEX_EXPORT Message : public Content
{
public:
    Message();
    ~Message() override;

    // The From and Date headers, or null when absent and `policy` is
    // DontCreate. With Create a missing header is made, empty, and kept by
    // the message; it does not change encodedContent(). The message keeps
    // ownership; the pointer lives until the next setContent(), setHead(),
    // setBody() or parse().
    Headers::Generics::MailboxList *from(CreatePolicy policy = Create);
    Headers::Date *date(CreatePolicy policy = Create);
    // The Subject header, or null when absent and `policy` is DontCreate.
    Headers::Base *subject(CreatePolicy policy = Create);
};

} // namespace Parvex
