#pragma once

#include <QtGlobal>

// QUARLO_CORE_EXPORT marks what crosses the application library's boundary. The static core
// (quarlo-cli, the core's tests, the fuzzers) defines it away; the library that carries the core
// exports it; everything that uses that library imports it. Data such as a class's
// staticMetaObject reaches a user of a Windows DLL only through an import declaration, so the
// last branch matters as much as the second.
#if defined(QUARLO_CORE_STATIC_DEFINE)
#define QUARLO_CORE_EXPORT
#elif defined(QUARLO_CORE_BUILDING)
#define QUARLO_CORE_EXPORT Q_DECL_EXPORT
#else
#define QUARLO_CORE_EXPORT Q_DECL_IMPORT
#endif
