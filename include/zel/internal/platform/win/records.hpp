// The records on Windows. Header-only, zel's are the system's own. The
// compiled mode keeps the Windows header out of a program's files, and the
// system's records cannot be declared apart from it (mingw-w64 defines
// FILETIME without a guard): zel defines its own, the same bytes, and its
// calls take the system's, declared here, as well.
#pragma once

#if defined(ZEL_HEADER_ONLY)

#include "windows.hpp"

#define ZEL_SYSTEM_RECORDS 1

namespace zel {
using ::FILETIME;
using ::SYSTEMTIME;
}  // namespace zel

#else

#define ZEL_SYSTEM_RECORDS_APART 1

struct _FILETIME;
struct _SYSTEMTIME;

#endif
