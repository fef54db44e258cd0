// The calendar and the time adjustment on Windows: the system's own
// FileTimeToSystemTime and GetSystemTimeAdjustment.
#pragma once

#include "../records.hpp"
#include "clock.hpp"
#include "windows.hpp"

namespace zel {
namespace internal {
namespace native {

ZEL_INLINE bool calendar_from_file_time(std::uint64_t units, SYSTEMTIME* system_time) noexcept {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(units >> 32);
    return FileTimeToSystemTime(&ft, system_time) != FALSE;
}

// A failed query leaves the outputs as they were preset: no increment, and
// the adjustment disabled.
ZEL_INLINE time_adjustment system_time_adjustment() noexcept {
    DWORD adjustment = 0;
    DWORD increment = 0;
    BOOL disabled = TRUE;
    const BOOL known = GetSystemTimeAdjustment(&adjustment, &increment, &disabled);
    return time_adjustment{known != FALSE, disabled != FALSE, adjustment, increment};
}

}  // namespace native
}  // namespace internal
}  // namespace zel
