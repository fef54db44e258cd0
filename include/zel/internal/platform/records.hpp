// The two Win32 records that zel's public signatures take: a file time and a
// calendar time. On Windows, header-only, they are the system's own.
#pragma once

#include <cstdint>

#include "../config.hpp"
#include "backend.hpp"

namespace zel {
namespace internal {

// The largest file time: from 2^63 up, Windows takes a file time as negative
// and gives it no calendar form.
constexpr std::uint64_t max_file_time = 0x7FFFFFFFFFFFFFFFull;

}  // namespace internal
}  // namespace zel

// The system's records, where zel takes them for its own
// (ZEL_SYSTEM_RECORDS), or where zel's calls take them besides its own
// (ZEL_SYSTEM_RECORDS_APART).
#include ZEL_NATIVE_RECORDS

#if !defined(ZEL_SYSTEM_RECORDS)

// Elsewhere zel defines them itself, with the Windows layout and field names.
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
