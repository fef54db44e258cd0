// The calendar and the time adjustment on Windows: the system's own
// FileTimeToSystemTime and GetSystemTimeAdjustment.
#pragma once

#include "../records.hpp"
#include "clock.hpp"
#include "windows.hpp"

namespace zel {
namespace internal {
namespace native {

// zel's records are <windows.h>'s in the header-only mode and the same bytes
// in the compiled one: the system calls get <windows.h>'s.
ZEL_INLINE bool calendar_from_file_time(std::uint64_t units, SYSTEMTIME* system_time) noexcept {
    ::FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(units >> 32);
    return FileTimeToSystemTime(&ft, reinterpret_cast<::SYSTEMTIME*>(system_time)) != FALSE;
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

using precise_time_function = void(WINAPI*)(LPFILETIME);

// Looked up once; kernel32 is loaded in every process and stays.
inline precise_time_function find_precise_time() noexcept {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return nullptr;
    return reinterpret_cast<precise_time_function>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime")));
}

ZEL_INLINE bool precise_time(precise_instant* now) noexcept {
    static const precise_time_function read = find_precise_time();
    if (!read) return false;
    ::FILETIME ft;
    read(&ft);
    now->file_time = static_cast<std::uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
    now->extra_ns = 0;
    return true;
}

}  // namespace native
}  // namespace internal
}  // namespace zel
