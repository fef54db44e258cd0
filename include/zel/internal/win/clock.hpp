// The clocks on Windows: the system's own performance counter, file time,
// time adjustment and calendar.
#pragma once

#include <cstdint>

#include "../platform_types.hpp"
#include "../records.hpp"
#include "windows.hpp"

namespace zel {
namespace internal {
namespace native {

// QueryPerformanceCounter orders its read as the system's clocks do; its
// success flag is not examined, as it cannot fail on any supported system.
inline std::int64_t counter() noexcept {
    LARGE_INTEGER reading;
    reading.QuadPart = 0;
    QueryPerformanceCounter(&reading);
    return reading.QuadPart;
}

inline std::int64_t counter_frequency() noexcept {
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

inline std::uint64_t system_file_time() noexcept {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<std::uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

// A failed query leaves the outputs as they were preset: no increment, and
// the adjustment disabled.
inline time_adjustment system_time_adjustment() noexcept {
    DWORD adjustment = 0;
    DWORD increment = 0;
    BOOL disabled = TRUE;
    const BOOL known = GetSystemTimeAdjustment(&adjustment, &increment, &disabled);
    return time_adjustment{known != FALSE, disabled != FALSE, adjustment, increment};
}

inline bool calendar_from_file_time(std::uint64_t units, SYSTEMTIME* system_time) noexcept {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(units >> 32);
    return FileTimeToSystemTime(&ft, system_time) != FALSE;
}

}  // namespace native
}  // namespace internal
}  // namespace zel
