// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

#include <cstdint>
#include <string>

namespace MorvaneBench {

// A small, fast and fully reproducible generator (xoshiro256**, seeded
// through splitmix64): the same seed gives the same mailbox on every machine,
// which std::mt19937 with std:: distributions would not promise.
class Random
{
public:
    explicit Random(std::uint64_t seed);
    std::uint64_t next();
    // Uniform in [0, bound).
    std::uint64_t below(std::uint64_t bound) { return bound ? next() % bound : 0; }
    bool chance(unsigned percent) { return below(100) < percent; }
    // Exponentially distributed around `mean`, so that sizes have the long
    // tail of real mail: many short messages, a few large ones.
    double exponential(double mean);

private:
    std::uint64_t m_state[4];
};

// Writes realistic mail in stored mbox form: a separator line, the message
// with its "From " lines quoted, and the empty line behind it. Messages mix
// plain text and multipart with base64 attachments, folded and encoded
// headers, and body lines that begin with "From " and ">From ".
class MailGenerator
{
public:
    MailGenerator(std::uint64_t seed, std::uint64_t averageSize);

    // Appends one stored message to `out`; returns its size there.
    std::size_t appendStoredMessage(std::string &out);

private:
    void appendHeaders(std::string &out, bool multipart, const std::string &boundary);
    void appendText(std::string &out, std::size_t size);
    void appendBase64(std::string &out, std::size_t size);
    void appendAddress(std::string &out);
    void appendWords(std::string &out, std::size_t size);

    Random m_random;
    double m_averageSize;
    std::int64_t m_time; // seconds since 1970, moves forward message by message
    std::uint64_t m_serial = 0;
};

} // namespace MorvaneBench
