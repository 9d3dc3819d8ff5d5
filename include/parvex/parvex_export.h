// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

/// \file
/// The export macro of the Parvex MIME component.

#include <QtCore/qglobal.h>

/// \def PARVEX_EXPORT
/// Marks a class or function as part of the Parvex interface. Exports it
/// while Parvex is built (PARVEX_BUILDING), imports it in Parvex's users, and
/// expands to nothing for a static build (PARVEX_STATIC).
#if defined(PARVEX_STATIC)
#define PARVEX_EXPORT
#elif defined(PARVEX_BUILDING)
#define PARVEX_EXPORT Q_DECL_EXPORT
#else
#define PARVEX_EXPORT Q_DECL_IMPORT
#endif
