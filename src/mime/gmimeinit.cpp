// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "gmimeinit_p.h"

#include <mutex>

namespace Parvex::Internal {

GMimeParserOptions *parserOptions()
{
    static std::once_flag once;
    static GMimeParserOptions *options = nullptr;
    // g_mime_init() counts its calls, so an application that initialises GMime
    // itself is not disturbed. There is no matching g_mime_shutdown(): the
    // tables GMime builds live until the process ends, as GMime intends.
    std::call_once(once, [] {
        g_mime_init();
        // Our own options, so that an application that changes GMime's
        // defaults does not change what we read. Raw 8-bit header text is
        // tried as UTF-8 first, then as windows-1252, the superset of
        // Latin-1 that mislabelled Western mail is written in; GMime's
        // default would follow the process's locale instead.
        options = g_mime_parser_options_new();
        static const char *fallback[] = {"UTF-8", "windows-1252", nullptr};
        g_mime_parser_options_set_fallback_charsets(options, fallback);
    });
    return options;
}

} // namespace Parvex::Internal
