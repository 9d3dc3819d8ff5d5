#include "mboxlog.h"

#include <QFileDevice>

namespace Morvane {

// Info as the default threshold hides the library's debug messages unless a
// logging rule asks for them.
Q_LOGGING_CATEGORY(mailboxLog, "org.morvane.mbox", QtInfoMsg)

void reportFileError(const char *before, const QFileDevice &file, const char *after)
{
    qCDebug(mailboxLog) << before << file.fileName() << after << file.errorString();
}

} // namespace Morvane
