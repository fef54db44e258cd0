// The two Win32 records that zel's public signatures take: a file time and a
// calendar time. On Windows they are <windows.h>'s own; elsewhere zel defines
// them with the same layout and field names, in namespace zel only.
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

#elif defined(_WIN32)

// Compiled, zel keeps <windows.h> out of its public headers: the records are
// declared as <windows.h> declares them, and complete wherever a program
// includes it. zel itself only ever copies their bytes.
struct _FILETIME;
struct _SYSTEMTIME;
typedef struct _FILETIME FILETIME;
typedef struct _SYSTEMTIME SYSTEMTIME;

namespace zel {
using ::FILETIME;
using ::SYSTEMTIME;
}  // namespace zel

#else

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
