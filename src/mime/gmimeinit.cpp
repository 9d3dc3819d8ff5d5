// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "gmimeinit_p.h"

#include <mutex>

namespace Parvex::Internal {

GMimeParserOptions *parserOptions()
{
    static std::once_flag once;
    // g_mime_init() counts its calls, so an application that initialises GMime
    // itself is not disturbed. There is no matching g_mime_shutdown(): the
    // tables GMime builds live until the process ends, as GMime intends.
    std::call_once(once, [] { g_mime_init(); });
    return g_mime_parser_options_get_default();
}

} // namespace Parvex::Internal
