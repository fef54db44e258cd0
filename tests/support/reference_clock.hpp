// A clock to check the provider against: the system time at full
// resolution, as a file time (100 ns units since 1601).
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#include "time_constants.hpp"

namespace zel_test {

#if defined(_WIN32)

namespace detail {

// A function of a system DLL, or null where it has none.
template <class Function>
Function look_up(const char* module, const char* name) {
    const HMODULE handle = GetModuleHandleA(module);
    if (!handle) return nullptr;
    // Through void(*)(), the one cast between function types GCC accepts.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(handle, name)));
}

// Under Wine on Linux the tick clock truncates every Win32 clock, the
// precise one included, so the host's CLOCK_REALTIME is read with a system
// call of the kernel itself, beneath the C library that the tick clock
// replaces.
inline bool under_wine_on_linux() {
    using host_version_fn = void(CDECL*)(const char** sysname, const char** release);
    const auto host_version = look_up<host_version_fn>("ntdll.dll", "wine_get_host_version");
    if (!host_version) return false;
    const char* sysname = nullptr;
    const char* release = nullptr;
    host_version(&sysname, &release);
    return sysname && lstrcmpA(sysname, "Linux") == 0;
}

#if defined(__i386__) && defined(__GNUC__)
inline long linux_syscall(long number, long first, long second) {
    long result;
    __asm__ volatile("int $0x80" : "=a"(result) : "0"(number), "b"(first), "c"(second) : "memory");
    return result;
}

inline bool linux_realtime(std::uint64_t* units) {
    constexpr long clock_gettime64_call = 403;  // since Linux 5.1
    constexpr long clock_gettime_call = 265;
    constexpr long realtime = 0;
    constexpr long no_such_call = -38;
    struct {
        std::int64_t seconds;
        std::int64_t nanoseconds;
    } ts64 = {0, 0};
    long result = linux_syscall(clock_gettime64_call, realtime, reinterpret_cast<long>(&ts64));
    if (result == no_such_call) {
        struct {
            std::int32_t seconds;
            std::int32_t nanoseconds;
        } ts32 = {0, 0};
        result = linux_syscall(clock_gettime_call, realtime, reinterpret_cast<long>(&ts32));
        ts64.seconds = ts32.seconds;
        ts64.nanoseconds = ts32.nanoseconds;
    }
    if (result != 0) return false;
    *units = unix_epoch_file_time + static_cast<std::uint64_t>(ts64.seconds) * 10000000u +
             static_cast<std::uint64_t>(ts64.nanoseconds) / 100u;
    return true;
}
#else
inline bool linux_realtime(std::uint64_t*) {
    return false;
}
#endif

}  // namespace detail

// False where there is no such clock: Windows before 8, or Wine on a host
// whose clock cannot be reached from this build.
inline bool precise_system_time(std::uint64_t* units) {
    static const bool wine = detail::under_wine_on_linux();
    if (wine) return detail::linux_realtime(units);
    using precise_fn = void(WINAPI*)(FILETIME*);
    static const auto precise =
        detail::look_up<precise_fn>("kernel32.dll", "GetSystemTimePreciseAsFileTime");
    if (!precise) return false;
    FILETIME ft;
    precise(&ft);
    *units = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return true;
}

#else

// zel's Linux layer makes the system file time tick-based; CLOCK_REALTIME
// itself is not.
inline bool precise_system_time(std::uint64_t* units) {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
    *units = unix_epoch_file_time + static_cast<std::uint64_t>(ts.tv_sec) * 10000000u +
             static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
    return true;
}

#endif

}  // namespace zel_test
