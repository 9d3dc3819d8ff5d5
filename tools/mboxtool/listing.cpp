// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "listing.h"

#include <parvex/message.h>

#include <QByteArrayView>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <latch>

namespace MboxTool {

namespace {

// Text without encoded words and without controls is taken as it stands
// when it is ASCII or valid UTF-8, as GMime's decoder takes it (UTF-8 is
// the first charset it tries for raw 8-bit text); the decoder is left for
// the text that needs it.
QString decodedText(const QByteArray &raw)
{
    const bool plain = !raw.contains("=?") && std::none_of(raw.begin(), raw.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
    if (plain && QByteArrayView(raw).isValidUtf8())
        return QString::fromUtf8(raw);
    return Parvex::Headers::Base("Subject", raw).asUnicodeString();
}

// `utc` as QDateTime::toString(Qt::ISODate) writes it, "2024-01-31T23:59:00Z",
// without the general formatter: it costs more than the rest of a message.
// Years it would write otherwise (or not at all) go through it.
QString isoDate(const QDateTime &utc)
{
    const QDate date = utc.date();
    const QTime time = utc.time();
    if (date.year() < 1 || date.year() > 9999 || utc.timeSpec() != Qt::UTC)
        return utc.toString(Qt::ISODate);
    char text[] = "0000-00-00T00:00:00Z";
    const auto put = [&text](int at, int value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            text[at + i] = char('0' + value % 10);
    };
    put(0, date.year(), 4);
    put(5, date.month(), 2);
    put(8, date.day(), 2);
    put(11, time.hour(), 2);
    put(14, time.minute(), 2);
    put(17, time.second(), 2);
    return QString::fromLatin1(text, sizeof(text) - 1);
}

} // namespace

MessageSummary summarize(qsizetype number, const Morvane::MBoxEntry &entry,
                         const QByteArray &headers)
{
    MessageSummary summary;
    summary.number = number;
    summary.offset = entry.messageOffset();
    summary.separatorSize = entry.separatorSize();
    summary.size = entry.messageSize();

    // The block starts with the separator line, which is no header. A block
    // of CR-only line ends (a file that is one line) is read in LF lines.
    const QByteArray lines = headers.contains('\n') || !headers.contains('\r')
                                 ? headers
                                 : QByteArray(headers).replace('\r', '\n');
    const qsizetype firstLineEnd = lines.indexOf('\n');
    if (firstLineEnd < 0 || lines.size() > listHeaderLimit)
        return summary;
    // One pass over the block finds the three printed fields and the
    // fields flags live in; only the three are parsed, and a message that
    // has none of the others (most have none) has no flags to read.
    const QList<QByteArray> fields = Parvex::HeaderParsing::firstFieldValues(
        QByteArrayView(lines).sliced(firstLineEnd + 1),
        {"From", "Date", "Subject", "Status", "X-Status", "X-Mozilla-Status", "X-Mozilla-Status2",
         "X-Mozilla-Keys", "X-Keywords", "X-Gmail-Labels"});
    const QByteArray &from = fields.at(0);
    const QByteArray &date = fields.at(1);
    const QByteArray &subject = fields.at(2);
    if (!date.isNull()) {
        const Parvex::Headers::Date header("Date", date);
        if (!header.isEmpty())
            summary.date = isoDate(header.dateTime().toUTC());
    }
    if (!from.isNull()) {
        const Parvex::Headers::Generics::MailboxList header("From", from);
        summary.from = header.displayString();
        const QList<QByteArray> addresses = header.addresses();
        if (!addresses.isEmpty())
            summary.address = QString::fromUtf8(addresses.first());
    }
    if (!subject.isNull())
        summary.subject = decodedText(subject);

    // Flags are read from the whole block, separator line included. The
    // pass above saw the same fields, unless the first line was no
    // separator line (the bytes in front of the first message) or the
    // block was cut in CR lines for it; those blocks are read again.
    const bool sameLines = lines.constData() == headers.constData() && headers.startsWith("From ");
    const bool noFlagFields = std::all_of(fields.cbegin() + 3, fields.cend(),
                                          [](const QByteArray &v) { return v.isNull(); });
    if (sameLines && noFlagFields)
        return summary;
    const Parvex::Flags flags = Parvex::Flags::fromHeaders(headers);
    summary.flags = flags.flagNames();
    summary.keywords = flags.keywords();
    summary.labels = flags.labels();
    return summary;
}

// A batch is summarised in chunks, one pool task each, while the caller
// reads the next batches; the threads take the chunks as they come free, so
// one thread that the system holds back delays little. A few batches are in
// flight at a time and taken back in the order they went in, so the output
// keeps the order of the mailbox and the memory held stays bounded.
class ParallelListing::Batch
{
public:
    struct Item
    {
        qsizetype number;
        Morvane::MBoxEntry entry;
        QByteArray headers;
    };

    std::vector<Item> items;
    qsizetype bytes = 0;
    std::vector<QByteArray> chunks;
    std::unique_ptr<std::latch> done;
};

ParallelListing::ParallelListing(Format format, int threads) : m_format(format)
{
    m_pool = std::make_unique<QThreadPool>();
    m_pool->setMaxThreadCount(threads > 0 ? threads
                                          : std::clamp(QThread::idealThreadCount(), 1, 16));
    m_filling = std::make_unique<Batch>();
}

ParallelListing::~ParallelListing()
{
    while (!m_inFlight.empty())
        (void)takeOldest();
}

QByteArray ParallelListing::add(qsizetype number, const Morvane::MBoxEntry &entry,
                                QByteArray headers)
{
    // A block too large to look into is listed without its fields; it is
    // not kept while the batches before it are made.
    if (headers.size() > listHeaderLimit)
        headers = QByteArray();
    m_filling->bytes += headers.size();
    m_filling->items.push_back({number, entry, std::move(headers)});
    if (qsizetype(m_filling->items.size()) < batchSize && m_filling->bytes < batchBytes)
        return {};
    start();
    return qsizetype(m_inFlight.size()) > batchesInFlight ? takeOldest() : QByteArray();
}

QByteArray ParallelListing::finish()
{
    if (!m_filling->items.empty())
        start();
    QByteArray ready;
    while (!m_inFlight.empty())
        ready += takeOldest();
    return ready;
}

void ParallelListing::start()
{
    m_inFlight.push_back(std::move(m_filling));
    m_filling = std::make_unique<Batch>();
    Batch &batch = *m_inFlight.back();
    const qsizetype count = qsizetype(batch.items.size());
    const qsizetype chunks = (count + chunkSize - 1) / chunkSize;
    batch.chunks.resize(size_t(chunks));
    batch.done = std::make_unique<std::latch>(chunks);
    for (qsizetype c = 0; c < chunks; ++c) {
        m_pool->start([&batch, c, count, json = m_format == Json] {
            QByteArray &out = batch.chunks[size_t(c)];
            const qsizetype last = std::min(count, (c + 1) * chunkSize);
            for (qsizetype i = c * chunkSize; i < last; ++i) {
                const Batch::Item &item = batch.items[size_t(i)];
                const MessageSummary summary = summarize(item.number, item.entry, item.headers);
                if (json)
                    appendSummaryJson(out, summary);
                else
                    appendSummaryLine(out, summary);
            }
            batch.done->count_down();
        });
    }
}

QByteArray ParallelListing::takeOldest()
{
    const std::unique_ptr<Batch> batch = std::move(m_inFlight.front());
    m_inFlight.pop_front();
    batch->done->wait();
    qsizetype size = 0;
    for (const QByteArray &chunk : batch->chunks)
        size += chunk.size();
    QByteArray out;
    out.reserve(size);
    for (const QByteArray &chunk : batch->chunks)
        out += chunk;
    return out;
}

} // namespace MboxTool
