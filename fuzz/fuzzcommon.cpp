// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "fuzzcommon.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace Morvane::Fuzz {

namespace {

// Both are left to the end of the process on purpose: libFuzzer leaves
// through exit(), after which Qt's own globals may already be gone, so a
// destructor running then would crash and be recorded as a finding.
QCoreApplication *application = nullptr;
QTemporaryDir *scratch = nullptr;

// Millions of runs would otherwise print the library's debug lines and
// Qt's warnings about broken input into the fuzzer's log.
void discardMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

void initialize(int *argc, char ***argv)
{
    qputenv("QT_LOGGING_RULES", "*=false");
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    qInstallMessageHandler(discardMessage);
    application = new QCoreApplication(*argc, *argv);
}

QString scratchDir()
{
    if (!scratch) {
        scratch = new QTemporaryDir();
        if (!scratch->isValid()) {
            std::fprintf(stderr, "fuzz: cannot create a temporary folder\n");
            std::abort();
        }
        // Registered after Qt's globals exist, so it runs before they go.
        std::atexit([] { scratch->remove(); });
    }
    return scratch->path();
}

void writeFile(const QString &fileName, const QByteArray &bytes)
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        std::fprintf(stderr, "fuzz: cannot write %s\n", qPrintable(fileName));
        std::abort();
    }
}

QByteArray readFile(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", qPrintable(fileName));
        std::abort();
    }
    return file.readAll();
}

QByteArray escaped(const QByteArray &bytes, qsizetype limit)
{
    QByteArray text = "\"";
    for (qsizetype i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes.at(i));
        if (c == '\n')
            text += "\\n";
        else if (c == '\\' || c == '"')
            text += '\\' + QByteArray(1, char(c));
        else if (c >= 0x20 && c < 0x7f)
            text += char(c);
        else
            text += "\\x" + QByteArray::number(c, 16).rightJustified(2, '0');
    }
    text += '"';
    if (bytes.size() > limit)
        text += "... (" + QByteArray::number(bytes.size()) + " bytes)";
    return text;
}

void fail(const QByteArray &what, const QByteArray &expected, const QByteArray &actual)
{
    std::fprintf(stderr, "MISMATCH: %s\n  expected: %s\n  actual:   %s\n", what.constData(),
                 escaped(expected).constData(), escaped(actual).constData());
    std::fflush(stderr);
    std::abort();
}

} // namespace Morvane::Fuzz
