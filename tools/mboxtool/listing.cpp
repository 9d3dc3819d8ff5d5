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

// Text without encoded words and without 8-bit bytes or controls decodes to
// itself; GMime's decoder is left for the text that needs it.
bool isPlainText(QByteArrayView raw)
{
    return !raw.contains("=?") && std::all_of(raw.begin(), raw.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 0x20 && byte < 0x7f) || byte == '\t';
    });
}

QString decodedText(const QByteArray &raw)
{
    if (isPlainText(raw))
        return QString::fromLatin1(raw);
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

    // The block starts with the separator line, which is no header.
    const qsizetype firstLineEnd = headers.indexOf('\n');
    if (firstLineEnd < 0 || headers.size() > listHeaderLimit)
        return summary;
    // Only these three fields are copied and parsed: a listing parses no
    // message, which costs several times more than the listing's reading.
    const QList<QByteArray> fields = Parvex::HeaderParsing::firstFieldValues(
        QByteArrayView(headers).sliced(firstLineEnd + 1), {"From", "Date", "Subject"});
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

    // Read from the whole block, but only the few fields flags live in.
    const Parvex::Flags flags = Parvex::Flags::fromHeaders(headers);
    summary.flags = flags.flagNames();
    summary.keywords = flags.keywords();
    summary.labels = flags.labels();
    return summary;
}

// A batch is summarised in slices, one task each, while the caller reads
// the next one; one batch is in flight at a time, so the output keeps the
// order of the mailbox and the memory held stays at two batches.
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
    std::vector<QByteArray> slices;
    std::unique_ptr<std::latch> done;
};

ParallelListing::ParallelListing(Format format, int threads) : m_format(format)
{
    m_pool = std::make_unique<QThreadPool>();
    m_threads = threads > 0 ? threads : std::clamp(QThread::idealThreadCount(), 1, 16);
    m_pool->setMaxThreadCount(m_threads);
    m_filling = std::make_unique<Batch>();
}

ParallelListing::~ParallelListing()
{
    (void)takeInFlight();
}

QByteArray ParallelListing::add(qsizetype number, const Morvane::MBoxEntry &entry,
                                QByteArray headers)
{
    m_filling->items.push_back({number, entry, std::move(headers)});
    if (qsizetype(m_filling->items.size()) < batchSize)
        return {};
    QByteArray ready = takeInFlight();
    start();
    return ready;
}

QByteArray ParallelListing::finish()
{
    QByteArray ready = takeInFlight();
    if (!m_filling->items.empty()) {
        start();
        ready += takeInFlight();
    }
    return ready;
}

void ParallelListing::start()
{
    m_inFlight = std::move(m_filling);
    m_filling = std::make_unique<Batch>();
    m_filling->items.reserve(size_t(batchSize));
    Batch &batch = *m_inFlight;
    const qsizetype count = qsizetype(batch.items.size());
    const qsizetype slices = std::min<qsizetype>(m_threads, count);
    batch.slices.resize(size_t(slices));
    batch.done = std::make_unique<std::latch>(slices);
    for (qsizetype s = 0; s < slices; ++s) {
        const qsizetype first = count * s / slices;
        const qsizetype last = count * (s + 1) / slices;
        m_pool->start([&batch, s, first, last, json = m_format == Json] {
            QByteArray &out = batch.slices[size_t(s)];
            for (qsizetype i = first; i < last; ++i) {
                const Batch::Item &item = batch.items[size_t(i)];
                const MessageSummary summary = summarize(item.number, item.entry, item.headers);
                out += json ? summaryJson(summary) : summaryLine(summary);
            }
            batch.done->count_down();
        });
    }
}

QByteArray ParallelListing::takeInFlight()
{
    if (!m_inFlight)
        return {};
    m_inFlight->done->wait();
    QByteArray out;
    qsizetype size = 0;
    for (const QByteArray &slice : m_inFlight->slices)
        size += slice.size();
    out.reserve(size);
    for (const QByteArray &slice : m_inFlight->slices)
        out += slice;
    m_inFlight.reset();
    return out;
}

} // namespace MboxTool
