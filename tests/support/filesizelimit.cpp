// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "filesizelimit.h"

#include <csignal>

namespace TestUtil {

// Changes the soft limit and keeps the hard one, so that the destructor may raise the soft limit
// again without privileges.
bool lowerFileSizeLimit(rlim_t limit)
{
    rlimit current{};
    if (getrlimit(RLIMIT_FSIZE, &current) != 0)
        return false;
    current.rlim_cur = limit;
    return setrlimit(RLIMIT_FSIZE, &current) == 0;
}

FileSizeLimit::FileSizeLimit(rlim_t limit)
{
    // Ignored before the limit drops, so that no write meets the new limit with the old handler.
    m_handler = std::signal(SIGXFSZ, SIG_IGN);
    m_ok = getrlimit(RLIMIT_FSIZE, &m_saved) == 0 && lowerFileSizeLimit(limit);
}

FileSizeLimit::~FileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_handler);
}

} // namespace TestUtil
