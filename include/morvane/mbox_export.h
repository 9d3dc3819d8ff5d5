#pragma once

#include <QtCore/qglobal.h>

#if defined(MORVANE_MBOX_STATIC)
#define MORVANE_MBOX_EXPORT
#elif defined(MORVANE_MBOX_BUILDING)
#define MORVANE_MBOX_EXPORT Q_DECL_EXPORT
#else
#define MORVANE_MBOX_EXPORT Q_DECL_IMPORT
#endif
