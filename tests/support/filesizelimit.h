// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// The file size limit (RLIMIT_FSIZE) as a real fault: a write beyond it
// fails with EFBIG, or the writer gets SIGXFSZ, as the kernel decides.

#include <QtGlobal>

#include <sys/resource.h>

namespace TestUtil {

// Lowers the soft limit of the calling process to `limit` bytes. Makes only
// system calls, so a child process may call it between fork and exec.
bool lowerFileSizeLimit(rlim_t limit);

// Lowers the limit for its lifetime, with SIGXFSZ ignored so that a write
// beyond it fails with EFBIG instead of killing the test; puts both back
// when it goes.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t limit);
    ~FileSizeLimit();
    Q_DISABLE_COPY_MOVE(FileSizeLimit)

    bool isValid() const { return m_ok; }

private:
    rlimit m_saved{};
    void (*m_handler)(int) = nullptr;
    bool m_ok = false;
};

} // namespace TestUtil
