// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Tests of Parvex as a message reader: header fields in order, the typed
// header readers, the part tree with its decoded content and text, and the
// attachments, on messages as real programs write them. The decoded bytes
// of every part are held against what Python's email package decodes.

#include "testutil.h"
#include "toolrun.h"

#include <parvex/message.h>

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// MORVANE_TEST_DATA has to be defined as a quoted string literal, because the preprocessor joins
// it with "/mime/" before QStringLiteral sees it.
QString fixture(const QString &name)
{
    return QStringLiteral(MORVANE_TEST_DATA "/mime/") + name;
}

// Reads a fixture and hands back a message that is already parsed. The unique_ptr lets a test end
// the message's life while it still holds parts of it, as partsOutliveTheirMessage() does.
std::unique_ptr<Parvex::Message> parsedFile(const QString &name)
{
    auto message = std::make_unique<Parvex::Message>();
    message->setContent(TestUtil::readFile(fixture(name)));
    message->parse();
    return message;
}

// The same for literal bytes. The content must carry its own blank line between header and body;
// the callers write it with plain "\n" line ends.
std::unique_ptr<Parvex::Message> parsed(const QByteArray &content)
{
    auto message = std::make_unique<Parvex::Message>();
    message->setContent(content);
    message->parse();
    return message;
}

// The tree as one line: "multipart/mixed(text/plain,message/rfc822(...))".
QString outline(const Parvex::Part &part)
{
    // A part without children yields its bare type, so a multipart in which no parts were found
    // prints as "multipart/mixed" with no parentheses. brokenStructure() relies on that
    // difference.
    QString text = QString::fromLatin1(part.mimeType());
    const QList<Parvex::Part> children = part.children();
    if (children.isEmpty())
        return text;
    QStringList inner;
    for (const Parvex::Part &child : children)
        inner.append(outline(child));
    return text + u'(' + inner.join(u',') + u')';
}

QStringList names(const QList<Parvex::Address> &addresses)
{
    QStringList result;
    for (const Parvex::Address &address : addresses)
        result.append(address.toString());
    return result;
}

// Each entry becomes one row of partsMatchPython(), so a file added here must also be one that
// python-parts.py can read.
const QStringList fixtures = {
    u"alternative.eml"_s, u"charsets.eml"_s, u"mixed-rfc2231.eml"_s,
    u"mutt.eml"_s,        u"nested.eml"_s,   u"python-email.eml"_s,
    u"related.eml"_s,     u"takeout.eml"_s,  u"thunderbird.eml"_s,
};

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name and the test then runs once per row. Q_OBJECT in a .cpp file needs the
// .moc include at the end.
class TestParvexReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void partsMatchPython_data();
    void partsMatchPython();
    void partTree_data();
    void partTree();
    void headerFieldsInOrder();
    void addressReaders();
    void identifiers_data();
    void identifiers();
    void partMetadata();
    void fileNames_data();
    void fileNames();
    void attachments_data();
    void attachments();
    void text_data();
    void text();
    void contentIsNotCopied();
    void partsOutliveTheirMessage();
    void constReadersCreateNothing();
    void readersOnSeveralThreads();
    void brokenStructure_data();
    void brokenStructure();
};

void TestParvexReader::partsMatchPython_data()
{
    // The column name and type must match the QFETCH in the test, which looks the value up by that
    // name at run time.
    QTest::addColumn<QString>("file");
    // The file name doubles as the row name, so a failure report says which fixture broke.
    for (const QString &file : fixtures)
        QTest::newRow(qPrintable(file)) << file;
}

// Runs the Python script on the same file and compares its JSON answer with Parvex part by part.
// Type, container state and decoded bytes are checked for each part, file name and charset only
// where Python reports one.
void TestParvexReader::partsMatchPython()
{
    QFETCH(QString, file);
    const QString python = TestUtil::python3();
    // A machine without Python skips the row instead of failing it.
    if (python.isEmpty())
        QSKIP("python3 is not installed: no reference decoder");
    const TestUtil::RunResult run =
        TestUtil::runProgram(python, {fixture(u"python-parts.py"_s), fixture(file)});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(TestUtil::describe(run)));
    // Output that is not JSON gives a null document and, through it, an empty array, so bad output
    // ends at the check below, which prints what the script wrote.
    const QJsonArray expected =
        QJsonDocument::fromJson(run.out).object().value(u"parts"_s).toArray();
    QVERIFY2(!expected.isEmpty(), run.out.constData());

    const auto message = parsedFile(file);
    const QList<Parvex::Part> parts = message->allParts();
    // The loop pairs the two lists by index. Equal sizes keep expected.at(i) in range, and both
    // sides must list the parts in the same order.
    QCOMPARE(parts.size(), expected.size());
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const Parvex::Part &part = parts.at(i);
        const QJsonObject want = expected.at(i).toObject();
        const QByteArray where = "part " + QByteArray::number(i) + " (" + part.mimeType() + ")";
        QVERIFY2(part.mimeType() == want.value(u"type"_s).toString().toLatin1(), where.constData());
        // Containers are multiparts and embedded messages alike; the script reports both with one
        // flag.
        const bool container = want.value(u"container"_s).toBool();
        QVERIFY2((part.isMultipart() || part.isMessage()) == container, where.constData());
        // The script sends the bytes as base64 because a JSON string cannot carry arbitrary binary
        // data.
        const QByteArray payload =
            QByteArray::fromBase64(want.value(u"payload"_s).toString().toLatin1());
        QVERIFY2(part.decodedContent() == payload,
                 (where + ": decoded bytes differ from Python's: " + part.decodedContent().toHex() +
                  " vs " + payload.toHex())
                     .constData());
        // A JSON null means Python found no name, and the comparison is skipped. A missing key
        // would be undefined rather than null, and would be compared as an empty string.
        if (!want.value(u"filename"_s).isNull())
            QVERIFY2(part.fileName() == want.value(u"filename"_s).toString(), where.constData());
        if (!want.value(u"charset"_s).isNull())
            QVERIFY2(part.charset() == want.value(u"charset"_s).toString().toLatin1(),
                     where.constData());
    }
}

void TestParvexReader::partTree_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("tree");

    QTest::newRow("mixed") << u"mixed-rfc2231.eml"_s
                           << u"multipart/mixed(text/plain,application/pdf,image/png)"_s;
    QTest::newRow("alternative") << u"alternative.eml"_s
                                 << u"multipart/alternative(text/plain,text/html)"_s;
    QTest::newRow("related") << u"related.eml"_s << u"multipart/related(text/html,image/gif)"_s;
    // An embedded message appears as the single child of its message/rfc822 part, and that child
    // is the root part of the inner message with its own subtree.
    QTest::newRow("nested-rfc822")
        << u"nested.eml"_s
        << u"multipart/mixed(text/plain,message/rfc822(multipart/alternative(text/plain,"
           "multipart/mixed(text/html,text/plain))),text/plain)"_s;
    QTest::newRow("python") << u"python-email.eml"_s
                            << u"multipart/mixed(multipart/alternative(text/plain,text/html),"
                               "application/octet-stream,message/rfc822(text/plain))"_s;
    QTest::newRow("mutt") << u"mutt.eml"_s << u"multipart/mixed(text/plain,text/plain)"_s;
    // Without a multipart the root part is itself the only leaf.
    QTest::newRow("single-part") << u"takeout.eml"_s << u"text/plain"_s;
}

void TestParvexReader::partTree()
{
    QFETCH(QString, file);
    QFETCH(QString, tree);

    const auto message = parsedFile(file);
    const Parvex::Part root = message->rootPart();
    QVERIFY(root.isValid());
    // The top of the tree answers parent() with an invalid part, which is how a walk upwards knows
    // where to stop.
    QVERIFY(!root.parent().isValid());
    QCOMPARE(outline(root), tree);
    // Every child knows its parent.
    for (const Parvex::Part &part : message->allParts()) {
        for (const Parvex::Part &child : part.children())
            QCOMPARE(child.parent().mimeType(), part.mimeType());
    }
}

void TestParvexReader::headerFieldsInOrder()
{
    const auto message = parsedFile(u"mixed-rfc2231.eml"_s);
    // The fields come in file order with the spelling of the file, so the list comparison checks
    // order, count and case together.
    const QList<Parvex::HeaderField> fields = message->headerFields();
    QByteArrayList fieldNames;
    for (const Parvex::HeaderField &field : fields)
        fieldNames.append(field.name());
    QCOMPARE(fieldNames, (QByteArrayList{"From", "To", "Cc", "Subject", "Date", "Message-ID",
                                         "MIME-Version", "Content-Type"}));

    // Asked for in lower case and found as "Subject": the lookup ignores case, while name()
    // returns the spelling in the message.
    const Parvex::HeaderField subject = message->headerField("subject");
    QVERIFY(!subject.isNull());
    QCOMPARE(subject.name(), QByteArray("Subject"));
    QCOMPARE(subject.rawValue(), QByteArray("=?ISO-8859-1?Q?Rapport_annuel_=E9t=E9?= 2024"));
    // Decoding turns "_" into a space and "=E9" into U+00E9. The space before 2024 stays, because
    // only white space between two adjacent encoded words is dropped.
    QCOMPARE(subject.value(), u"Rapport annuel \u00e9t\u00e9 2024"_s);
    QCOMPARE(message->subjectText(), subject.value());
    QCOMPARE(message->headerField("From").value(), u"Ren\u00e9e Dupont <renee@example.org>"_s);
    // An absent field is a null HeaderField, not an error.
    QVERIFY(message->headerField("X-Absent").isNull());

    // A folded field: raw value unfolded, white space kept.
    const auto python = parsedFile(u"python-email.eml"_s);
    QCOMPARE(
        python->rootPart().children().first().headerField("Content-Type").rawValue(),
        QByteArray("multipart/alternative; boundary=\"===============5393019237620882258==\""));
    // A raw 8-bit header is read as UTF-8 when it is UTF-8, else as windows-1252.
    const auto eightBit = parsed("Subject: caf\xc3\xa9\nX-Latin: caf\xe9 \x93q\x94\n\nb\n");
    QCOMPARE(eightBit->headerField("Subject").value(), u"caf\u00e9"_s);
    // The byte 0xE9 followed by a space is not valid UTF-8, so the value is read as windows-1252,
    // where 0x93 and 0x94 are the curly quotes U+201C and U+201D.
    QCOMPARE(eightBit->headerField("X-Latin").value(), u"caf\u00e9 \u201cq\u201d"_s);
    // rawValue() gives the bytes as they stand in the message, with no charset applied.
    QCOMPARE(eightBit->headerField("X-Latin").rawValue(), QByteArray("caf\xe9 \x93q\x94"));
}

void TestParvexReader::addressReaders()
{
    const auto message = parsedFile(u"mixed-rfc2231.eml"_s);
    const QList<Parvex::Address> from = message->fromAddresses();
    QCOMPARE(from.size(), 1);
    QCOMPARE(from.first().name(), u"Ren\u00e9e Dupont"_s);
    QCOMPARE(from.first().address(), u"renee@example.org"_s);
    QCOMPARE(from.first().displayString(), u"Ren\u00e9e Dupont"_s);
    // The comma in the first name forces the quotes; without them the text would read as two
    // addresses.
    QCOMPARE(names(message->toAddresses()),
             (QStringList{u"\"Doe, John\" <john@example.com>"_s, u"Mary <mary@example.net>"_s}));
    const QList<Parvex::Address> cc = message->ccAddresses();
    QCOMPARE(cc.size(), 2);
    // Group syntax does not nest the result: the list stays flat and an address carries the name
    // of its group.
    QCOMPARE(cc.at(0).group(), u"team"_s);
    QCOMPARE(cc.at(1).address(), u"b@example.org"_s);
    // Headers that are missing give an empty list from the list readers and a null address from
    // sender().
    QVERIFY(message->bccAddresses().isEmpty());
    QVERIFY(message->sender().isNull());

    const auto python = parsedFile(u"python-email.eml"_s);
    QCOMPARE(python->fromAddresses().first().name(), u"J\u00fcrgen Gro\u00df"_s);
    QCOMPARE(names(python->replyToAddresses()), QStringList{u"list@example.org"_s});
    QCOMPARE(python->addresses(Parvex::Message::ToHeader).size(), 2);
    // 7200 seconds is an offset of +02:00. QDateTime compares instants, so this equals 07:30 UTC
    // however the offset is stored.
    QCOMPARE(python->dateTime(),
             QDateTime(QDate(2024, 7, 8), QTime(9, 30), Qt::OffsetFromUTC, 7200));

    const auto sender = parsed("Sender: Owner <owner@example.org>\nBcc: x@y\n\n");
    QCOMPARE(sender->sender().address(), u"owner@example.org"_s);
    QCOMPARE(names(sender->bccAddresses()), QStringList{u"x@y"_s});
}

void TestParvexReader::identifiers_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("messageId");
    QTest::addColumn<QByteArrayList>("inReplyTo");
    QTest::addColumn<QByteArrayList>("references");
    QTest::addColumn<QByteArray>("listId");

    // The header blocks have no newline at the end; identifiers() adds the one that closes the
    // last field and the one that makes the blank line.
    QTest::newRow("plain") << QByteArray("Message-ID: <a@x>\nIn-Reply-To: <b@x>\n"
                                         "References: <c@x> <b@x>\nList-Id: <list.x>")
                           << QByteArray("a@x") << QByteArrayList{"b@x"}
                           << QByteArrayList{"c@x", "b@x"} << QByteArray("list.x");
    // Only the text between angle brackets counts as an identifier. The quoted date, the comments
    // and the list's name are passed over, and References is folded once with a space and once
    // with a tab.
    QTest::newRow("phrases-skipped")
        << QByteArray("Message-ID:   <a@x> (comment)\n"
                      "In-Reply-To: Your message of \"Mon, 1 Jan\" <b@x> (sent)\n"
                      "References: <c@x>\n <d@x>\n\t<e@x>\n"
                      "List-Id: \"The =?UTF-8?Q?F=C3=BCnf?= list\" <fuenf.lists.example.org>")
        << QByteArray("a@x") << QByteArrayList{"b@x"} << QByteArrayList{"c@x", "d@x", "e@x"}
        << QByteArray("fuenf.lists.example.org");
    QTest::newRow("absent") << QByteArray("Subject: none") << QByteArray() << QByteArrayList{}
                            << QByteArrayList{} << QByteArray();
    // A field that is present but empty reads the same as one that is absent.
    QTest::newRow("empty-values") << QByteArray("Message-ID:\nIn-Reply-To: \nReferences:\nList-Id:")
                                  << QByteArray() << QByteArrayList{} << QByteArrayList{}
                                  << QByteArray();
}

void TestParvexReader::identifiers()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, messageId);
    QFETCH(QByteArrayList, inReplyTo);
    QFETCH(QByteArrayList, references);
    QFETCH(QByteArray, listId);

    const auto message = parsed(header + "\n\nbody\n");
    QCOMPARE(message->messageId(), messageId);
    QCOMPARE(message->inReplyTo(), inReplyTo);
    QCOMPARE(message->references(), references);
    QCOMPARE(message->listId(), listId);
}

void TestParvexReader::partMetadata()
{
    const auto message = parsedFile(u"mixed-rfc2231.eml"_s);
    const QList<Parvex::Part> parts = message->rootPart().children();
    QCOMPARE(parts.size(), 3);

    const Parvex::Part &text = parts.at(0);
    QCOMPARE(text.charset(), QByteArray("utf-8"));
    QCOMPARE(text.transferEncoding(), QByteArray("quoted-printable"));
    // This part has no Content-Disposition, which reads as empty and does not default to "inline".
    QVERIFY(text.disposition().isEmpty());
    // A part without a name gives a null string, not merely an empty one.
    QVERIFY(text.fileName().isNull());
    QVERIFY(text.isText());
    QVERIFY(!text.isAttachment());

    const Parvex::Part &pdf = parts.at(1);
    QCOMPARE(pdf.disposition(), QByteArray("attachment"));
    QCOMPARE(pdf.transferEncoding(), QByteArray("base64"));
    // Parameter names match in any case. This is the old name in Content-Type; fileName() of the
    // same part gives the one listed in attachments_data().
    QCOMPARE(pdf.contentTypeParameter("NAME"), u"rapport.pdf"_s);
    QVERIFY(pdf.decodedContent().startsWith("%PDF-1.4\n"));
    // Base64 writes four characters for three bytes, so the encoded size has to be the larger one.
    QVERIFY(pdf.encodedSize() > pdf.decodedContent().size());
    // text() is null for a part that is not text, which a caller can tell apart from an empty text
    // body.
    QVERIFY(pdf.text().isNull());

    const Parvex::Part &image = parts.at(2);
    // contentId() drops the angle brackets, so it can be compared directly with the target of a
    // cid: reference; the raw value below keeps them.
    QCOMPARE(image.contentId(), QByteArray("img1@example.org"));
    QCOMPARE(image.description(), u"Un \u00e9chantillon"_s);
    QCOMPARE(image.disposition(), QByteArray("inline"));
    QCOMPARE(image.mediaType(), QByteArray("image"));
    QCOMPARE(image.subtype(), QByteArray("png"));
    QVERIFY(image.decodedContent().startsWith("\x89PNG"));
    QCOMPARE(image.headerField("content-id").rawValue(), QByteArray("<img1@example.org>"));

    const Parvex::Part root = message->rootPart();
    QCOMPARE(root.contentTypeParameters(),
             (QList<Parvex::Parameter>{{"boundary", u"=-outer-="_s}}));
    // The root part and the message share one header block.
    QCOMPARE(root.headerFields().size(), message->headerFields().size());
    // The content of a multipart is in its children, so it decodes to nothing itself.
    QVERIFY(root.decodedContent().isEmpty());
}

void TestParvexReader::fileNames_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QString>("fileName");

    QTest::newRow("plain") << QByteArray("Content-Disposition: attachment; filename=a.txt")
                           << u"a.txt"_s;
    // The value has the form charset'language'text, here with an empty language. The bytes C3 AF
    // are UTF-8 for U+00EF.
    QTest::newRow("rfc2231-charset")
        << QByteArray("Content-Disposition: attachment; filename*=utf-8''na%C3%AFve.txt")
        << u"na\u00efve.txt"_s;
    QTest::newRow("rfc2231-continued")
        << QByteArray("Content-Disposition: attachment;\n filename*0*=ISO-8859-1''%E9t;\n"
                      " filename*1=\"e long.txt\"")
        << u"\u00e9te long.txt"_s;
    // RFC 2047 does not allow encoded words inside quoted strings, but mail programs write them,
    // so they are decoded here too.
    QTest::newRow("rfc2047-in-quotes")
        << QByteArray(
               "Content-Disposition: attachment; filename=\"=?UTF-8?Q?r=C3=A9sum=C3=A9.pdf?=\"")
        << u"r\u00e9sum\u00e9.pdf"_s;
    QTest::newRow("raw-8bit")
        << QByteArray("Content-Disposition: attachment; filename=\"caf\xc3\xa9.txt\"")
        << u"caf\u00e9.txt"_s;
    QTest::newRow("content-type-name")
        << QByteArray("Content-Type: application/zip; name=\"old style.zip\"")
        << u"old style.zip"_s;
    // The Content-Type name is only a fallback for when Content-Disposition gives none.
    QTest::newRow("disposition-wins")
        << QByteArray("Content-Type: text/plain; name=a.txt\n"
                      "Content-Disposition: attachment; filename=b.txt")
        << u"b.txt"_s;
    // fileName() reports what the sender wrote, directory parts included, so a caller that builds
    // a path from it gets those parts as well.
    QTest::newRow("path-kept-as-written")
        << QByteArray("Content-Disposition: attachment; filename=\"../../etc/x\"")
        << u"../../etc/x"_s;
    QTest::newRow("none") << QByteArray("Content-Type: text/plain") << QString();
}

void TestParvexReader::fileNames()
{
    QFETCH(QByteArray, headers);
    QFETCH(QString, fileName);

    const auto message = parsed("MIME-Version: 1.0\n" + headers + "\n\ncontent\n");
    QCOMPARE(message->rootPart().fileName(), fileName);
}

void TestParvexReader::attachments_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("expected"); // "type name" per attachment

    // The image is marked "inline" and still counts, because it has a file name. Compare the
    // related row, where an inline image without a name is not listed.
    QTest::newRow("mixed") << u"mixed-rfc2231.eml"_s
                           << QStringList{u"application/pdf Rapport \u00e9t\u00e9 2024.pdf"_s,
                                          u"image/png \u00e9chantillon.png"_s};
    QTest::newRow("alternative-has-none") << u"alternative.eml"_s << QStringList{};
    QTest::newRow("related-inline-image-without-name") << u"related.eml"_s << QStringList{};
    // The forwarded message is one attachment; the file inside it is not
    // listed apart.
    QTest::newRow("nested") << u"nested.eml"_s
                            << QStringList{u"message/rfc822 "_s, u"text/plain log.txt"_s};
    QTest::newRow("python") << u"python-email.eml"_s
                            << QStringList{
                                   u"application/octet-stream na\u00efve r\u00e9sum\u00e9.bin"_s,
                                   u"message/rfc822 "_s};
    QTest::newRow("mutt") << u"mutt.eml"_s << QStringList{u"text/plain Protokoll-M\u00e4rz.txt"_s};
}

void TestParvexReader::attachments()
{
    QFETCH(QString, file);
    QFETCH(QStringList, expected);

    const auto message = parsedFile(file);
    QStringList got;
    for (const Parvex::Part &part : message->attachments()) {
        QVERIFY(part.isAttachment());
        // The space is added even when the name is empty, hence the trailing space in
        // "message/rfc822 " among the expected values.
        got.append(QString::fromLatin1(part.mimeType()) + u' ' + part.fileName());
    }
    QCOMPARE(got, expected);
}

void TestParvexReader::text_data()
{
    // The index of the part among the children of the root in charsets.eml, so the rows depend on
    // the order of the parts in that file.
    QTest::addColumn<int>("part");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("charset"); // what text() read it in

    // Bytes above 0x7F contradict the declared ASCII. They form valid UTF-8, so the text is read
    // as that, and the charset reported is the one used, not the one declared.
    QTest::newRow("ascii-declared-utf8-written")
        << 0 << u"Declared ASCII, written in UTF-8: \u00fcber\n"_s << QByteArray("utf-8");
    // A lone Latin-1 byte for U+00FC is not valid UTF-8, so the declaration is dropped and
    // windows-1252 is used.
    QTest::newRow("utf8-declared-latin1-written")
        << 1 << u"Declared UTF-8, written in Latin-1: \u00fcber\n"_s << QByteArray("windows-1252");
    QTest::newRow("unknown-charset")
        << 2 << u"Unknown charset, UTF-8 bytes: \u00e9t\u00e9\n"_s << QByteArray("utf-8");
    QTest::newRow("koi8-r") << 3 << u"\u041f\u0440\u0438\u0432\u0435\u0442\n"_s
                            << QByteArray("koi8-r");
    // When the declared charset fits, it is reported under the name the message gives it, with no
    // change to a canonical name.
    QTest::newRow("alias-latin1-qp")
        << 4 << u"Alias latin1: \u00e9t\u00e9\n"_s << QByteArray("latin1");
    // 0x81 is in neither UTF-8 nor windows-1252: Latin-1 keeps every byte.
    QTest::newRow("nothing-fits-latin1-keeps-all")
        << 5 << u"Declared UTF-8, windows-1252 quotes: \u0093quoted\u0094 \u0081\n"_s
        << QByteArray("iso-8859-1");
    QTest::newRow("no-charset-ascii") << 6 << u"No charset at all.\n"_s << QByteArray("us-ascii");
}

void TestParvexReader::text()
{
    QFETCH(int, part);
    QFETCH(QString, text);
    QFETCH(QByteArray, charset);

    const auto message = parsedFile(u"charsets.eml"_s);
    const Parvex::Part textPart = message->rootPart().children().at(part);
    // Filled by text() with the charset it settled on.
    QByteArray used;
    QCOMPARE(textPart.text(&used), text);
    QCOMPARE(used, charset);
}

void TestParvexReader::contentIsNotCopied()
{
    // A message of a few megabytes with one large base64 part.
    QByteArray payload(3 * 1024 * 1024, Qt::Uninitialized);
    // A varying pattern, so that bytes lost or swapped where two decoding blocks meet would show.
    // The first bytes are 0x00, 0xDD and 0xBB: for i = 1, 7919 >> 3 is 989, or 0x3DD, cut to its
    // low byte.
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 7919) >> 3);
    const QByteArray raw = "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                           "Content-Type: application/octet-stream\n"
                           "Content-Transfer-Encoding: base64\n\n" +
                           payload.toBase64(QByteArray::Base64Encoding) + "\n--b--\n";
    Parvex::Message message;
    message.setContent(raw);
    message.parse();
    // value(0) returns an invalid part for an empty list where at(0) would assert, so a failed
    // parse is reported by the check below.
    const Parvex::Part part = message.rootPart().children().value(0);
    QVERIFY(part.isValid());

    // Decoding in blocks into a device gives the same bytes as at once.
    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    QVERIFY(part.writeDecodedContent(&buffer));
    // Comparing the sizes first makes a short or overlong result show up as two numbers.
    QCOMPARE(buffer.data().size(), payload.size());
    QVERIFY(buffer.data() == payload);
    QVERIFY(part.decodedContent() == payload);

    // The message still holds the caller's bytes, not a copy of them: the
    // parts are read from there.
    QCOMPARE(message.encodedContent().constData(), raw.constData());

    // A device that refuses writes makes the call fail.
    QBuffer readOnly;
    QVERIFY(readOnly.open(QIODevice::ReadOnly));
    // Must come before the call that triggers it. The text has to match Qt's own warning exactly,
    // and the test fails if the warning does not come.
    QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (QBuffer): ReadOnly device");
    QVERIFY(!part.writeDecodedContent(&readOnly));
}

void TestParvexReader::partsOutliveTheirMessage()
{
    // Declared outside the block so that it is still there once the message is gone.
    Parvex::Part attachment;
    {
        auto message = parsedFile(u"mixed-rfc2231.eml"_s);
        attachment = message->attachments().value(0);
        // The same message object gets new content and is parsed again before it is destroyed, so
        // the part has to survive both the replacement and the destruction.
        message->setContent("Subject: other\n\nother\n");
        message->parse();
        QCOMPARE(outline(message->rootPart()), u"text/plain"_s);
    }
    // The name and the decoded bytes are still those of the first content, so the part keeps what
    // it reads from alive by itself.
    QCOMPARE(attachment.fileName(), u"Rapport \u00e9t\u00e9 2024.pdf"_s);
    QVERIFY(attachment.decodedContent().startsWith("%PDF"));
}

void TestParvexReader::constReadersCreateNothing()
{
    Parvex::Message message;
    message.setContent("X-Other: 1\n\nbody\n");
    message.parse();
    // Calls through a const reference pick the const overloads, which return nullptr for a missing
    // header and do not create one.
    const Parvex::Message &reader = message;
    QCOMPARE(reader.from(), nullptr);
    QCOMPARE(reader.date(), nullptr);
    QCOMPARE(reader.subject(), nullptr);
    QVERIFY(reader.fromAddresses().isEmpty());
    QVERIFY(reader.subjectText().isNull());
    QVERIFY(!reader.dateTime().isValid());
    QVERIFY(reader.messageId().isEmpty());
    QVERIFY(reader.flags().isEmpty());
    // Nothing was made on the way: the writers' DontCreate still finds none.
    QCOMPARE(message.from(Parvex::DontCreate), nullptr);
    QCOMPARE(message.headerFields().size(), 1);

    // The creating getter makes one, kept by the object; the const readers
    // still answer from the message as parsed.
    QVERIFY(message.from(Parvex::Create));
    QVERIFY(reader.from());
    // The created From header is visible through from() but not among the parsed fields, and the
    // encoded content below stays byte for byte as it was set.
    QCOMPARE(reader.headerFields().size(), 1);
    QCOMPARE(message.encodedContent(), QByteArray("X-Other: 1\n\nbody\n"));

    // Before parse() everything answers as for an empty message.
    Parvex::Message unparsed;
    // The content does have a From field; headerFields() is empty only because parse() has not
    // run.
    unparsed.setContent("From: a@x\n\n");
    QVERIFY(!unparsed.rootPart().isValid());
    QVERIFY(unparsed.headerFields().isEmpty());
    QVERIFY(unparsed.allParts().isEmpty());
}

// The const readers and the parts may be used from several threads at
// once: each thread sees what one thread alone sees.
void TestParvexReader::readersOnSeveralThreads()
{
    const auto message = parsedFile(u"nested.eml"_s);
    // Folds header fields, decoded parts, texts, addresses, references and flags into one byte
    // string, so a single comparison covers all these readers.
    const auto summary = [&message] {
        QByteArray all;
        for (const Parvex::HeaderField &field : message->headerFields())
            all += field.name() + field.value().toUtf8();
        for (const Parvex::Part &part : message->allParts())
            all += part.mimeType() + part.decodedContent() + part.text().toUtf8();
        for (const Parvex::Address &address : message->toAddresses())
            all += address.toString().toUtf8();
        return all + message->references().join() +
               message->flags().flagNames().join(u' ').toUtf8();
    };
    // Taken on this thread before the others start; it is the result each of them must reproduce.
    const QByteArray expected = summary();
    constexpr int threadCount = 8;
    std::vector<std::unique_ptr<QThread>> threads;
    QAtomicInt same = 0;
    for (int i = 0; i < threadCount; ++i) {
        // The lambda captures by reference, so summary, expected and same must outlive the
        // threads. They are locals of this function, which waits for the threads below.
        threads.emplace_back(QThread::create([&] {
            for (int round = 0; round < 50; ++round) {
                // A mismatch leaves without counting. The QTest macros stay out of the worker
                // threads, and the result is judged from the counter on the main thread.
                if (summary() != expected)
                    return;
            }
            same.ref();
        }));
    }
    // All threads are started before the first wait; waiting inside this loop would run them one
    // after another and test nothing concurrent.
    for (auto &thread : threads)
        thread->start();
    // The limit is 60 seconds per thread, so a deadlock fails the test instead of hanging it.
    for (auto &thread : threads)
        QVERIFY(thread->wait(60000));
    // A relaxed load is enough, since wait() has already ordered the workers' increments before
    // it.
    QCOMPARE(same.loadRelaxed(), threadCount);
}

void TestParvexReader::brokenStructure_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QByteArray>("firstLeaf");

    // The end of the input closes the last part. The newline before a boundary line belongs to the
    // boundary, so the first part is "first" with no line end.
    QTest::newRow("missing-final-boundary")
        << QByteArray("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\n\nsecond\n")
        << u"multipart/mixed(text/plain,text/plain)"_s << QByteArray("first");
    // Without a boundary nothing can be split, so the root stays a childless multipart. The leaf
    // search skips it, which is why the expected leaf is empty.
    QTest::newRow("multipart-without-boundary")
        << QByteArray("Content-Type: multipart/mixed\n\nno parts here\n") << u"multipart/mixed"_s
        << QByteArray();
    // Unreadable is not absent: such a part is never taken for text.
    QTest::newRow("bad-content-type") << QByteArray("Content-Type: ;;;\n\ntext\n")
                                      << u"application/octet-stream"_s << QByteArray("text\n");
    // Characters outside the base64 alphabet are skipped: "QUJD" gives "ABC", then "RA==" after
    // the junk gives "D".
    QTest::newRow("bad-base64") << QByteArray("Content-Transfer-Encoding: base64\n\nQUJD*!?RA==\n")
                                << u"text/plain"_s << QByteArray("ABCD");
    // An encoding that is not known leaves the bytes as they are.
    QTest::newRow("unknown-encoding")
        << QByteArray("Content-Transfer-Encoding: x-mystery\n\nas is\n") << u"text/plain"_s
        << QByteArray("as is\n");
    // The leading newline is the blank line that ends an empty header, so the rest is all body and
    // the type defaults to text/plain.
    QTest::newRow("no-header-block")
        << QByteArray("\njust a body\n") << u"text/plain"_s << QByteArray("just a body\n");
    // Even empty input has a root part after parse(), in contrast to a message that was not
    // parsed.
    QTest::newRow("empty") << QByteArray() << u"text/plain"_s << QByteArray();
}

void TestParvexReader::brokenStructure()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, tree);
    QFETCH(QByteArray, firstLeaf);

    const auto message = parsed(raw);
    QCOMPARE(outline(message->rootPart()), tree);
    QByteArray leaf;
    // Takes the first part in allParts() order that is not a container. If there is none, leaf
    // stays empty and is compared as such.
    for (const Parvex::Part &part : message->allParts()) {
        if (!part.isMultipart() && !part.isMessage()) {
            leaf = part.decodedContent();
            break;
        }
    }
    QCOMPARE(leaf, firstLeaf);
}

// Starts a QCoreApplication and no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestParvexReader)

#include "tst_parvexreader.moc"
