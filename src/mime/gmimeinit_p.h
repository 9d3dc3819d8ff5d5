// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// GMime needs g_mime_init() before its first use. Every function of Parvex
// that calls GMime goes through parserOptions(), which initialises it once,
// from whichever thread comes first.

#include <gmime/gmime.h>

namespace Parvex::Internal {

// Initialises GMime on the first call (thread-safe) and returns the parser
// options every Parvex call uses, which live until the process ends; never
// null.
GMimeParserOptions *parserOptions();

} // namespace Parvex::Internal
