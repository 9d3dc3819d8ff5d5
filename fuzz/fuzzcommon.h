// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// Shared by the harnesses: quiet start-up, the failure check that libFuzzer
// records, and a scratch folder that lives as long as the process.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace Morvane::Fuzz {

// Silences Qt's logging (the library's debug category included) and creates
// the application object the mailbox's timer wants. Call once, from
// LLVMFuzzerInitialize.
void initialize(int *argc, char ***argv);

// A folder removed when the process ends; every harness run reuses it.
QString scratchDir();

// Replaces the contents of `fileName` with `bytes`; aborts if it cannot,
// since a half-written file would be reported as a library bug.
void writeFile(const QString &fileName, const QByteArray &bytes);
QByteArray readFile(const QString &fileName);

// The first bytes of `bytes` in C escapes, for failure messages.
QByteArray escaped(const QByteArray &bytes, qsizetype limit = 400);

// Prints `what` with both sides and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const QByteArray &what, const QByteArray &expected,
                       const QByteArray &actual);

} // namespace Morvane::Fuzz

// A mismatch between the library and its model is a finding like a crash.
#define FUZZ_CHECK(condition, what, expected, actual)                                              \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::Morvane::Fuzz::fail(what, expected, actual);                                         \
    } while (false)
