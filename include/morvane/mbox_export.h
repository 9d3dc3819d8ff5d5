// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// The export macro of the mailbox library.

#include <QtCore/qglobal.h>

/// \def MORVANE_MBOX_EXPORT
/// Marks a class or function as part of the mailbox library's interface.
/// Exports it while the library is built (MORVANE_MBOX_BUILDING), imports it
/// in the library's users, and expands to nothing for a static build
/// (MORVANE_MBOX_STATIC).
#if defined(MORVANE_MBOX_STATIC)
#define MORVANE_MBOX_EXPORT
#elif defined(MORVANE_MBOX_BUILDING)
#define MORVANE_MBOX_EXPORT Q_DECL_EXPORT
#else
#define MORVANE_MBOX_EXPORT Q_DECL_IMPORT
#endif
