// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "mailgen.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace MorvaneBench {

namespace {

// Builds synthetic mail from a seed and appends it, one stored message at a time, to a string the
// caller owns. appendStoredMessage() drives the rest: it moves the serial number and the clock on,
// draws a target size, then writes separator line, headers and body through the other append
// methods. Those methods share one Random, so adding, dropping or reordering a single draw changes
// whatever is generated after it. Serial, clock and random state carry over from message to
// message. splitmix64() only spreads the seed over the state of Random, and civilTime() turns the
// clock into the dates that are printed.
std::uint64_t splitmix64(std::uint64_t &x)
{
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// k must lie in 1 to 63, since a shift by 64 is undefined; the callers pass 7 and 45.
std::uint64_t rotl(std::uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

// appendText() starts unquoted lines with these words, so "From" must not be added: it would read
// as a separator line. Some entries hold multi-byte UTF-8, and sizes are counted in bytes, not
// letters.
constexpr const char *words[] = {
    "the",     "of",        "and",       "to",       "in",      "a",       "is",       "that",
    "for",     "it",        "as",        "was",      "with",    "be",      "by",       "on",
    "not",     "he",        "this",      "are",      "or",      "his",     "from",     "at",
    "which",   "but",       "have",      "an",       "had",     "they",    "you",      "were",
    "their",   "one",       "all",       "we",       "can",     "her",     "has",      "there",
    "been",    "if",        "more",      "when",     "will",    "would",   "who",      "so",
    "no",      "meeting",   "report",    "schedule", "budget",  "release", "mailbox",  "server",
    "backup",  "tomorrow",  "yesterday", "attached", "please",  "thanks",  "regards",  "question",
    "answer",  "project",   "deadline",  "customer", "invoice", "payment", "shipping", "order",
    "version", "patch",     "review",    "comments", "draft",   "final",   "update",   "weekly",
    "monthly", "quarterly", "numbers",   "figures",  "holiday", "office",  "travel",   "flight",
    "hotel",   "agenda",    "minutes",   "team",     "manager", "support", "ticket",   "issue",
    "problem", "solution",  "café",      "naïve",    "Grüße",   "déjà",    "vu",       "über",
    "señor",
};
constexpr std::size_t wordCount = sizeof(words) / sizeof(words[0]);

constexpr const char *firstNames[] = {"Alice",   "Bob",    "Carol",  "Dave",  "Erin",   "Frank",
                                      "Grace",   "Heidi",  "Ivan",   "Judy",  "Karl",   "Linda",
                                      "Mallory", "Niaj",   "Olivia", "Peggy", "Rupert", "Sybil",
                                      "Trent",   "Victor", "Walter", "Zoë"};
constexpr const char *lastNames[] = {"Anders", "Brown",  "Chen",  "Dubois", "Evans",    "Fischer",
                                     "García", "Hansen", "Ito",   "Jones",  "Kowalski", "Larsen",
                                     "Moreau", "Novak",  "Olsen", "Petrov"};
constexpr const char *domains[] = {"example.com",      "example.org",       "example.net",
                                   "mail.example.com", "lists.example.org", "corp.example.net"};
constexpr const char *attachmentTypes[][2] = {{"application/pdf", "pdf"},
                                              {"image/jpeg", "jpg"},
                                              {"image/png", "png"},
                                              {"application/zip", "zip"},
                                              {"application/octet-stream", "bin"}};
// Starts with Thursday because day 0, 1970-01-01, was one; civilTime() can then use days % 7 as
// the index.
constexpr const char *weekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// N comes from the array itself, so a list can grow without any other change. Each call takes one
// draw.
template<std::size_t N> const char *pick(Random &random, const char *const (&list)[N])
{
    return list[random.below(N)];
}

struct CivilTime
{
    int year, month, day, hour, minute, second, weekday;
};

// Days to a proleptic Gregorian date, after H. Hinnant's civil_from_days.
CivilTime civilTime(std::int64_t seconds)
{
    // Needs seconds >= 0, as division and remainder round toward zero and a negative weekday would
    // index outside the table. 1420070400 gives day 16436 with rest 0, and 16436 % 7 = 0, a
    // Thursday.
    std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    CivilTime t{};
    t.weekday = int(days % 7);
    // Counts from 0000-03-01 instead of 1970-01-01, so that a leap day is the last day of its
    // year. Day 16436 becomes 735904: era 5, doe 5419, yoe 14, doy 306, mp 10, which is day 1 of
    // month 1.
    days += 719468;
    const std::int64_t era = days / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    t.day = int(doy - (153 * mp + 2) / 5 + 1);
    t.month = int(mp < 10 ? mp + 3 : mp - 9);
    // The counted year begins in March, so January and February belong to the next calendar year:
    // 14 + 5 * 400 + 1 = 2015.
    t.year = int(yoe + era * 400 + (t.month <= 2));
    t.hour = int(rest / 3600);
    t.minute = int(rest / 60 % 60);
    t.second = int(rest % 60);
    return t;
}

void appendFormatted(std::string &out, const char *format, auto... args)
{
    char buffer[256];
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    // snprintf() returns a negative count on an error; nothing is appended then.
    out.append(buffer, std::size_t(n < 0 ? 0 : n));
}

} // namespace

Random::Random(std::uint64_t seed)
{
    // splitmix64() advances the local seed, so the four words come from four different inputs and
    // differ from each other. The state is therefore never all zero, not even for seed 0; from an
    // all-zero state next() would return 0 forever.
    for (auto &word : m_state)
        word = splitmix64(seed);
}

std::uint64_t Random::next()
{
    const std::uint64_t result = rotl(m_state[1] * 5, 7) * 9;
    // Taken before m_state[1] changes below. The four XORs must keep their order, as later ones
    // use words that earlier ones have updated.
    const std::uint64_t t = m_state[1] << 17;
    m_state[2] ^= m_state[0];
    m_state[3] ^= m_state[1];
    m_state[1] ^= m_state[2];
    m_state[0] ^= m_state[3];
    m_state[2] ^= t;
    m_state[3] = rotl(m_state[3], 45);
    return result;
}

double Random::exponential(double mean)
{
    // The top 53 bits scaled by 2^-53. The added 0.5 keeps u above 0, where the logarithm would be
    // infinite; the smallest u, 2^-54, limits the result to about 37.4 times the mean.
    const double u = (double(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    return -std::log(u) * mean;
}

MailGenerator::MailGenerator(std::uint64_t seed, std::uint64_t averageSize)
    : m_random(seed), m_averageSize(double(averageSize)),
      m_time(1420070400) // 2015-01-01 00:00:00 UTC
{}

void MailGenerator::appendAddress(std::string &out)
{
    appendFormatted(out, "%s %s <%c.%s%u@%s>", pick(m_random, firstNames),
                    pick(m_random, lastNames), "abcdefghijklmnopqrstuvwxyz"[m_random.below(26)],
                    "user", unsigned(m_random.below(1000)), pick(m_random, domains));
}

// Stops at the first word that reaches `size`, then drops the trailing space. With words of up to
// 9 bytes, a size of 30 gives 29 to 38 bytes. `size` must be at least 1, or pop_back() would take
// a byte written by the caller.
void MailGenerator::appendWords(std::string &out, std::size_t size)
{
    const std::size_t end = out.size() + size;
    while (out.size() < end) {
        out.append(pick(m_random, words));
        out.push_back(' ');
    }
    out.pop_back();
}

// Ends with the newline of the last header; the caller adds the empty line that closes the block.
// `boundary` is used only when `multipart` is set.
void MailGenerator::appendHeaders(std::string &out, bool multipart, const std::string &boundary)
{
    const CivilTime t = civilTime(m_time);
    char date[64];
    std::snprintf(date, sizeof date, "%s, %02d %s %d %02d:%02d:%02d +0000", weekdays[t.weekday],
                  t.day, months[t.month - 1], t.year, t.hour, t.minute, t.second);

    out.append("Return-Path: <bounce@");
    out.append(pick(m_random, domains));
    out.append(">\n");
    // Small mailboxes get fewer hops, so that headers do not outweigh the body.
    const int hops = m_averageSize < 2000 ? 1 : 1 + int(m_random.below(3));
    for (int i = 0; i < hops; ++i) {
        appendFormatted(
            out,
            "Received: from mx%u.%s (mx%u.%s [10.%u.%u.%u])\n\tby mail.example.org "
            "with ESMTPS id %016llX\n\tfor <me@example.org>; %s\n",
            unsigned(m_random.below(9)), pick(m_random, domains), unsigned(m_random.below(9)),
            pick(m_random, domains), unsigned(m_random.below(256)), unsigned(m_random.below(256)),
            unsigned(m_random.below(256)), static_cast<unsigned long long>(m_random.next()), date);
    }
    out.append("From: ");
    appendAddress(out);
    out.append("\nTo: ");
    appendAddress(out);
    if (m_random.chance(30)) {
        // A folded address list.
        out.append(",\n ");
        appendAddress(out);
        out.append(",\n ");
        appendAddress(out);
    }
    out.append("\nSubject: ");
    switch (m_random.below(4)) {
    case 0:
        out.append("Re: ");
        appendWords(out, 30);
        break;
    case 1:
        // Long enough to be folded.
        appendWords(out, 60);
        out.append("\n\t");
        appendWords(out, 40);
        break;
    case 2:
        out.append("=?UTF-8?B?R3LDvMOfZSBhdXMgTcO8bmNoZW4=?= ");
        appendWords(out, 20);
        break;
    default:
        appendWords(out, 35);
        break;
    }
    out.append("\nDate: ");
    out.append(date);
    // The serial number keeps the IDs of one generator distinct, whatever the random part turns
    // out to be.
    appendFormatted(out, "\nMessage-ID: <%llu.%llx@%s>\n",
                    static_cast<unsigned long long>(m_serial),
                    static_cast<unsigned long long>(m_random.next()), pick(m_random, domains));
    out.append("MIME-Version: 1.0\n");
    if (multipart) {
        // The boundary begins with "=", which MIME allows in a parameter value only inside quotes.
        out.append("Content-Type: multipart/mixed;\n boundary=\"");
        out.append(boundary);
        out.append("\"\n");
    } else {
        out.append("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n");
    }
}

// `size` is a lower bound: whole lines are written until it is reached, so the last one may run
// past it. Each line ends with a newline, which the multipart delimiter relies on.
void MailGenerator::appendText(std::string &out, std::size_t size)
{
    const std::size_t end = out.size() + size;
    while (out.size() < end) {
        // Lines that a careless mbox writer would take for separators, and
        // lines that are already quoted once, stored in their quoted form.
        switch (m_random.below(60)) {
        case 0:
            out.append(">From what I heard at 10:30 the ");
            break;
        case 1:
            out.append(">>From the minutes: ");
            break;
        case 2:
        case 3:
            out.append("> ");
            break;
        case 4:
            out.push_back('\n');
            // The empty line counts as one byte, so the loop still moves toward its end.
            continue;
        default:
            break;
        }
        appendWords(out, 50 + m_random.below(22));
        out.push_back('\n');
    }
}

void MailGenerator::appendBase64(std::string &out, std::size_t size)
{
    constexpr std::size_t lineLength = 76;
    // Always whole lines and at least one, so the result is 1 to 77 bytes longer than `size`: 60
    // gives one line of 77 bytes, 770 gives 11 lines, 847 bytes.
    const std::size_t lines = size / (lineLength + 1) + 1;
    const std::size_t start = out.size();
    out.resize(start + lines * (lineLength + 1));
    char *p = out.data() + start;
    for (std::size_t line = 0; line < lines; ++line) {
        // One 64-bit draw yields ten characters of 6 bits each. A line takes eight draws, the last
        // of which, at i = 70, fills only 6 characters.
        for (std::size_t i = 0; i < lineLength; i += 10) {
            std::uint64_t bits = m_random.next();
            const std::size_t n = i + 10 <= lineLength ? 10 : lineLength - i;
            for (std::size_t k = 0; k < n; ++k, bits >>= 6)
                *p++ = base64Alphabet[bits & 63];
        }
        *p++ = '\n';
    }
    // The last line ends with padding, as an encoder of a length not divisible by 3 writes.
    out[out.size() - 2] = '=';
}

std::size_t MailGenerator::appendStoredMessage(std::string &out)
{
    const std::size_t start = out.size();
    // Serial and time move on first, because the separator line, the headers and the attachment
    // name use them. A step of 0 seconds is possible, so times never go back but may repeat.
    ++m_serial;
    m_time += std::int64_t(m_random.below(7200));
    // The shares 0.35 and 0.65 add up to 1, so the mean target is the average size and no target
    // is below 35 % of it. For an average of 10000 that is 3500 plus an exponential part with mean
    // 6500.
    const std::size_t target =
        std::size_t(m_averageSize * 0.35 + m_random.exponential(m_averageSize * 0.65));
    const bool multipart = m_random.chance(target > 3000 ? 45 : 10);
    char boundary[48];
    std::snprintf(boundary, sizeof boundary, "=_part_%016llx",
                  static_cast<unsigned long long>(m_random.next()));

    const CivilTime t = civilTime(m_time);
    // The day is padded with a space here, unlike the zero in the Date header: "Thu Jan  1
    // 00:00:00 2015".
    appendFormatted(out, "From bounce@%s %s %s %2d %02d:%02d:%02d %d\n", pick(m_random, domains),
                    weekdays[t.weekday], months[t.month - 1], t.day, t.hour, t.minute, t.second,
                    t.year);
    appendHeaders(out, multipart, boundary);
    out.push_back('\n');
    const std::size_t used = out.size() - start;
    // The separator line and headers count toward the target. A target of 1000 with 700 used
    // leaves 300 for the body; with 950 used the body still gets 60, so small messages can exceed
    // their target.
    const std::size_t body = target > used + 60 ? target - used : 60;
    if (multipart) {
        out.append("This is a multi-part message in MIME format.\n\n--");
        out.append(boundary);
        out.append("\nContent-Type: text/plain; charset=utf-8\n"
                   "Content-Transfer-Encoding: 8bit\n\n");
        const std::size_t text = body / 5 > 80 ? body / 5 : 80;
        appendText(out, text);
        // The bound is the number of rows in attachmentTypes and must change with it.
        const auto &type = attachmentTypes[m_random.below(5)];
        appendFormatted(out,
                        "\n--%s\nContent-Type: %s; name=\"file-%llu.%s\"\n"
                        "Content-Disposition: attachment;\n filename=\"file-%llu.%s\"\n"
                        "Content-Transfer-Encoding: base64\n\n",
                        boundary, type[0], static_cast<unsigned long long>(m_serial), type[1],
                        static_cast<unsigned long long>(m_serial), type[1]);
        // Comparing before subtracting keeps the unsigned difference from wrapping. A body of 5000
        // gives 1000 bytes of text and asks for 3700 of base64; a body of 60 gives 80 and 60.
        appendBase64(out, body > text + 300 ? body - text - 300 : 60);
        out.append("\n--");
        out.append(boundary);
        out.append("--\n");
    } else {
        appendText(out, body);
    }
    // The empty line behind every stored message.
    out.push_back('\n');
    return out.size() - start;
}

} // namespace MorvaneBench
