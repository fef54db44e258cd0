// The two Win32 records that zel's public signatures take: a file time and a
// calendar time. On Windows, header-only, they are <windows.h>'s own.
#pragma once

#include <cstdint>

#include "../config.hpp"

namespace zel {
namespace internal {

// The largest file time: from 2^63 up, Windows takes a file time as negative
// and gives it no calendar form.
constexpr std::uint64_t max_file_time = 0x7FFFFFFFFFFFFFFFull;

}  // namespace internal
}  // namespace zel

#if defined(_WIN32) && defined(ZEL_HEADER_ONLY)

#include "win/windows.hpp"

namespace zel {
using ::FILETIME;
using ::SYSTEMTIME;
}  // namespace zel

#else

// Elsewhere, and in the compiled mode on Windows, zel defines them itself with
// <windows.h>'s layout and field names. The compiled mode keeps <windows.h>
// out of a program's files, and its records cannot be declared apart from it
// (mingw-w64 defines FILETIME without a guard): zel's calls take both
// <windows.h>'s records, declared here, and zel's, which are the same bytes.
#if defined(_WIN32)
struct _FILETIME;
struct _SYSTEMTIME;
#endif

namespace zel {

// 100 ns units since 1601-01-01 00:00 UTC, low half first.
struct FILETIME {
    std::uint32_t dwLowDateTime;
    std::uint32_t dwHighDateTime;
};

// A calendar time; wDayOfWeek 0 is Sunday.
struct SYSTEMTIME {
    std::uint16_t wYear;
    std::uint16_t wMonth;
    std::uint16_t wDayOfWeek;
    std::uint16_t wDay;
    std::uint16_t wHour;
    std::uint16_t wMinute;
    std::uint16_t wSecond;
    std::uint16_t wMilliseconds;
};

}  // namespace zel

#endif
