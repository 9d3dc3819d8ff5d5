// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: CC0-1.0
//
// viewer MBOX N: shows message N (from 1): headers, flags, the MIME tree and
// the attachments, and the first text part.
#include <morvane/mbox.h>

#include <QTextStream>

namespace {

// Prints the part's line first and then calls itself for each child one level deeper, so a parent
// stands above its children. Each level indents by two spaces: depth 1 gives two, depth 3 gives
// six.
void printTree(QTextStream &out, const Parvex::Part &part, int depth)
{
    out << QString(depth * 2, u' ') << part.mimeType();
    if (!part.charset().isEmpty())
        out << "; charset=" << part.charset();
    if (!part.fileName().isEmpty())
        out << " \"" << part.fileName() << '"';
    // Multipart and message parts get no size; for the others the count is of the decoded bytes,
    // not of the encoded form.
    if (!part.isMultipart() && !part.isMessage())
        out << " (" << part.decodedContent().size() << " bytes)";
    out << '\n';
    for (const Parvex::Part &child : part.children())
        printTree(out, child, depth + 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    // Wrong usage exits with 2, a failed load, lookup or read with 1.
    if (argc != 3)
        return 2;
    Morvane::MBox mbox;
    if (!mbox.load(QString::fromLocal8Bit(argv[1]))) {
        err << mbox.errorString() << '\n';
        return 1;
    }
    // toLongLong() gives 0 for text that is no number or overflows, so the range check below
    // rejects it too.
    const qsizetype number = QByteArray(argv[2]).toLongLong();
    const QList<Morvane::MBoxEntry> entries = mbox.entries();
    if (number < 1 || number > entries.size()) {
        err << "no message " << argv[2] << ": the mailbox holds " << entries.size() << '\n';
        return 1;
    }
    // The user counts from 1 and the list from 0: 3 reads entries.at(2). The check above keeps the
    // index in range.
    const std::unique_ptr<Parvex::Message> message = mbox.readMessage(entries.at(number - 1));
    if (!message) {
        err << mbox.errorString() << '\n';
        return 1;
    }

    // Every field in order, decoded; the const readers change nothing.
    for (const Parvex::HeaderField &field : message->headerFields())
        out << field.name() << ": " << field.value() << '\n';
    for (const Parvex::Address &to : message->toAddresses())
        out << "to: " << to.toString() << '\n';

    const Parvex::Flags flags = message->flags();
    out << "flags: " << flags.flagNames().join(u' ') << '\n';
    if (!flags.keywords().isEmpty())
        out << "keywords: " << flags.keywords().join(u' ') << '\n';
    // The separator closes one quote and opens the next: a and b print as "a", "b".
    if (!flags.labels().isEmpty())
        out << "labels: \"" << flags.labels().join(u"\", \"") << "\"\n";

    out << "\nparts:\n";
    printTree(out, message->rootPart(), 1);
    for (const Parvex::Part &attachment : message->attachments())
        out << "attachment: " << attachment.fileName() << " (" << attachment.mimeType() << ")\n";

    // Stops at the first match; without one, no text is printed and the exit code is still 0.
    for (const Parvex::Part &part : message->allParts()) {
        if (part.isText() && !part.isAttachment()) {
            out << '\n' << part.text();
            break;
        }
    }
    return 0;
}
