/*
 * Sets PARVEX_EXPORT to nothing, export or import, by build macros.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(PARVEX_STATIC)
#define PARVEX_EXPORT
#elif defined(PARVEX_BUILDING)
#define PARVEX_EXPORT Q_DECL_EXPORT
#else
#define PARVEX_EXPORT Q_DECL_IMPORT
#endif
