// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A mailbox driven through load, append, save, read, purge and reload in an
// order the input chooses, checked after every step against a model that
// knows only which bytes each message must read back as. The file itself is
// checked against the line-by-line reference: loading it must give the
// offsets the mailbox holds, and a purge must leave what the reference's
// purge leaves.

#include "fromquoting.h"
#include "fuzzcommon.h"
#include "reference.h"
#include "separator.h"

#include <morvane/mbox.h>

#include <QDir>
#include <QFile>
#include <QSet>

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>

using namespace Morvane;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

namespace {

struct ModelMessage
{
    QByteArray raw;      // what readRawMessage() must return
    bool inFile = false; // saved, as opposed to pending
    // The file holds an empty line (LF LF) behind it, so that a save writes
    // nothing more in front of the next message.
    bool emptyLineBehind = true;
};

// What reading back a message whose encoded content is `content` gives:
// the writer always leaves one empty line behind a message, and the reader
// drops one LF, so content without a last LF gains one.
QByteArray readBack(const QByteArray &content)
{
    return content.endsWith('\n') ? content : content + '\n';
}

QByteArray number(qsizetype value)
{
    return QByteArray::number(value);
}

class Sequence
{
public:
    explicit Sequence(FuzzedDataProvider &input) : m_input(input)
    {
        const QDir dir(Fuzz::scratchDir());
        m_fileName = dir.filePath(QStringLiteral("sequence.mbox"));
        m_copyName = dir.filePath(QStringLiteral("sequence-copy.mbox"));
    }

    void run()
    {
        writeInitialFile();
        for (int step = 0; step < 48 && m_input.remaining_bytes() > 0; ++step) {
            switch (m_input.ConsumeIntegralInRange(0, 8)) {
            case 0:
            case 1:
                append();
                break;
            case 2:
                save();
                break;
            case 3:
                readOne();
                break;
            case 4:
                purge();
                break;
            case 5:
                reload();
                break;
            case 6:
                saveCopy();
                break;
            case 7:
                lockedReads();
                break;
            case 8:
                writeInitialFile();
                break;
            }
            check("after step " + number(step));
        }
    }

private:
    QByteArray content(size_t maxLength)
    {
        return QByteArray::fromStdString(m_input.ConsumeRandomLengthString(maxLength));
    }

    // A well-formed mailbox of input-made messages, written as the format
    // describes, so that the model knows what each message reads back as.
    void writeInitialFile()
    {
        m_mbox = std::make_unique<MBox>();
        // The model cuts at separator lines alone; a Content-Length header
        // in a fuzzed message could otherwise count exactly to a later one.
        m_mbox->setHonorContentLength(false);
        m_model.clear();
        QByteArray file;
        const int count = m_input.ConsumeIntegralInRange(0, 4);
        for (int i = 0; i < count; ++i) {
            QByteArray sender = content(24).replace('\n', ' ');
            const QByteArray text = content(200);
            const QByteArray quoted = referenceQuote(text);
            file += "From " + sender + " Mon Jan 01 00:00:00 2024\n" + quoted;
            // The last message may lack the empty line behind it.
            if (i + 1 == count && m_input.ConsumeBool() && !quoted.isEmpty()) {
                QByteArray raw = text;
                if (raw.endsWith('\n'))
                    raw.chop(1);
                // Its own bytes may still end the file with LF LF.
                m_model.append({raw, true, file.endsWith("\n\n")});
            } else {
                file += quoted.endsWith('\n') ? "\n" : "\n\n";
                m_model.append({readBack(text), true, true});
            }
        }
        Fuzz::writeFile(m_fileName, file);
        FUZZ_CHECK(m_mbox->load(m_fileName), "load() of a well-formed file failed", file,
                   QByteArray());
    }

    void append()
    {
        const QByteArray raw = content(300);
        auto message = std::make_shared<Parvex::Message>();
        message->setContent(raw);
        const QByteArray encoded = message->encodedContent(Parvex::LF);
        const MBoxEntry entry = m_mbox->appendMessage(message);
        FUZZ_CHECK(entry.isValid() == !encoded.isEmpty(),
                   "appendMessage() gives a valid entry exactly for a message with content", raw,
                   QByteArray());
        if (!entry.isValid())
            return;
        FUZZ_CHECK(entry.messageSize() == quint64(quoteFromLines(encoded).size()),
                   "appended entry's message size", number(quoteFromLines(encoded).size()),
                   QByteArray::number(entry.messageSize()));
        m_model.append({readBack(encoded), false, true});
    }

    // What an in-place save does to the model: a save writes what keeps one
    // empty line between the file's last message and the pending data, so
    // that message reads one LF longer only when the file did not end with
    // LF LF.
    static void applySave(QList<ModelMessage> &model)
    {
        qsizetype lastInFile = -1;
        bool pending = false;
        for (qsizetype i = 0; i < model.size(); ++i) {
            if (model.at(i).inFile)
                lastInFile = i;
            else
                pending = true;
        }
        if (!pending)
            return;
        if (lastInFile >= 0 && !model.at(lastInFile).emptyLineBehind)
            model[lastInFile].raw += '\n';
        if (lastInFile >= 0)
            model[lastInFile].emptyLineBehind = true;
        for (ModelMessage &message : model)
            message.inFile = true;
    }

    void save()
    {
        FUZZ_CHECK(m_mbox->save(), "save() failed", QByteArray(), QByteArray());
        applySave(m_model);
    }

    void readOne()
    {
        const QList<MBoxEntry> entries = m_mbox->entries();
        if (entries.isEmpty())
            return;
        const auto k = m_input.ConsumeIntegralInRange<qsizetype>(0, entries.size() - 1);
        const MBoxEntry &entry = entries.at(k);
        const auto message = m_mbox->readMessage(entry);
        FUZZ_CHECK(bool(message) == !m_model.at(k).raw.isEmpty(), "readMessage() null", number(k),
                   QByteArray());
        if (message)
            FUZZ_CHECK(message->encodedContent(Parvex::LF) == Parvex::CRLFtoLF(m_model.at(k).raw),
                       "readMessage() content", m_model.at(k).raw,
                       message->encodedContent(Parvex::LF));
        const QByteArray headers = m_mbox->readMessageHeaders(entry);
        const qsizetype separatorSize = qsizetype(entry.separatorSize());
        FUZZ_CHECK(separatorSize > 0 && headers.size() >= separatorSize &&
                       headers.indexOf('\n') == separatorSize - 1 &&
                       referenceIsSeparatorLine(headers.left(separatorSize)),
                   "readMessageHeaders() does not begin with the separator line",
                   number(separatorSize), headers);
    }

    void purge()
    {
        const QList<MBoxEntry> entries = m_mbox->entries();
        const auto mask = m_input.ConsumeIntegral<uint64_t>();
        QList<MBoxEntry> deleted;
        QSet<quint64> deletedOffsets;
        bool namesPending = false;
        QList<ModelMessage> survivors;
        QList<ReferenceEntry> fileIndex;
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const quint64 offset = entries.at(i).messageOffset();
            if (m_model.at(i).inFile)
                fileIndex.append(
                    {offset, entries.at(i).separatorSize(), entries.at(i).messageSize()});
            if (mask & (quint64(1) << (i % 64))) {
                deleted.append(MBoxEntry(offset));
                deletedOffsets.insert(offset);
                namesPending = namesPending || !m_model.at(i).inFile;
            } else {
                survivors.append(m_model.at(i));
            }
        }
        const QByteArray before = Fuzz::readFile(m_fileName);
        const bool ok = m_mbox->purge(deleted);
        const QByteArray after = Fuzz::readFile(m_fileName);
        // An unsaved message is not in the file: naming it refuses the purge.
        if (namesPending) {
            FUZZ_CHECK(!ok && after == before, "purge() naming a pending message was not refused",
                       before, after);
            return;
        }
        FUZZ_CHECK(ok, "purge() failed", before, QByteArray());
        const std::optional<ReferencePurge> expectedPurge =
            referencePurge(before, fileIndex, deletedOffsets);
        const QByteArray expected = expectedPurge ? expectedPurge->file : "(refused)";
        FUZZ_CHECK(after == expected, "purge() left other bytes than the reference", expected,
                   after);
        m_model = survivors;
        QList<ReferenceEntry> rebuilt;
        const QList<MBoxEntry> left = m_mbox->entries();
        for (qsizetype i = 0; i < left.size(); ++i)
            if (m_model.at(i).inFile)
                rebuilt.append({left.at(i).messageOffset(), left.at(i).separatorSize(),
                                left.at(i).messageSize()});
        if (expectedPurge)
            FUZZ_CHECK(rebuilt == expectedPurge->index,
                       "index after purge() differs from the reference",
                       describeIndex(expectedPurge->index), describeIndex(rebuilt));
    }

    void reload()
    {
        FUZZ_CHECK(m_mbox->load(m_fileName), "load() failed", QByteArray(), QByteArray());
        m_model.removeIf([](const ModelMessage &message) { return !message.inFile; });
    }

    // The copy holds the file plus the pending data, as the mailbox's own
    // file will after save(); the mailbox itself does not change.
    void saveCopy()
    {
        QFile::remove(m_copyName);
        FUZZ_CHECK(m_mbox->save(m_copyName), "save() of a copy failed", QByteArray(), QByteArray());
        QList<ModelMessage> saved = m_model;
        applySave(saved);
        MBox copy;
        copy.setHonorContentLength(false);
        FUZZ_CHECK(copy.load(m_copyName), "load() of a copy failed", QByteArray(), QByteArray());
        checkMailbox(copy, saved, Fuzz::readFile(m_copyName), "copy");
        QFile::remove(m_copyName);
    }

    void lockedReads()
    {
        FUZZ_CHECK(m_mbox->lock(), "lock() failed", QByteArray(), QByteArray());
        const QList<MBoxEntry> entries = m_mbox->entries();
        for (qsizetype i = 0; i < entries.size(); ++i)
            FUZZ_CHECK(m_mbox->readRawMessage(entries.at(i)) == m_model.at(i).raw,
                       "readRawMessage() under a held lock", m_model.at(i).raw,
                       m_mbox->readRawMessage(entries.at(i)));
        FUZZ_CHECK(m_mbox->locked(), "a read released a lock it did not take", QByteArray(),
                   QByteArray());
        FUZZ_CHECK(m_mbox->unlock(), "unlock() failed", QByteArray(), QByteArray());
    }

    static void checkMailbox(MBox &mbox, const QList<ModelMessage> &model, const QByteArray &file,
                             const QByteArray &when)
    {
        const QList<MBoxEntry> entries = mbox.entries();
        FUZZ_CHECK(entries.size() == model.size(), "number of entries, " + when,
                   number(model.size()), number(entries.size()));
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const QByteArray raw = mbox.readRawMessage(entries.at(i));
            FUZZ_CHECK(raw == model.at(i).raw,
                       "readRawMessage() of entry " + number(i) + ", " + when, model.at(i).raw,
                       raw);
        }
        FUZZ_CHECK(!mbox.locked(), "mailbox left locked, " + when, QByteArray(), QByteArray());

        // The saved messages must sit where loading the file finds them.
        const QList<ReferenceEntry> index = referenceIndex(file);
        QByteArray expected;
        QByteArray actual;
        for (const ReferenceEntry &entry : index)
            expected += QByteArray::number(entry.offset) + ' ';
        for (qsizetype i = 0; i < entries.size(); ++i)
            if (model.at(i).inFile)
                actual += QByteArray::number(entries.at(i).messageOffset()) + ' ';
        FUZZ_CHECK(actual == expected, "offsets of the saved messages, " + when, expected, actual);
    }

    void check(const QByteArray &when)
    {
        checkMailbox(*m_mbox, m_model, Fuzz::readFile(m_fileName), when);
    }

    FuzzedDataProvider &m_input;
    QString m_fileName;
    QString m_copyName;
    std::unique_ptr<MBox> m_mbox;
    QList<ModelMessage> m_model;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    Sequence(input).run();
    return 0;
}
