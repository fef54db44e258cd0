// The performance counter, the system file time and the tick count.
#pragma once

#include <time.h>

#include "last_error.hpp"
#include "types.hpp"

namespace zel {
namespace internal {
namespace platform {

// The step of the system file time: 15.625 ms, Windows' default clock tick.
constexpr DWORD tick_increment = 156250;

// 1970-01-01 in 100 ns units since 1601-01-01.
constexpr LONGLONG unix_epoch_file_time = 116444736000000000LL;

// The counter counts nanoseconds.
constexpr LONGLONG counter_frequency = 1000000000LL;

inline LONGLONG nanoseconds(const timespec& ts) noexcept {
    return static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The one place that reads the counter. It sits on the synchronizer's polling
// path, so it stays a single vDSO call: no lock, no allocation. The raw clock
// is not slewed by NTP, as a hardware counter is not.
inline LONGLONG read_counter() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return nanoseconds(ts);
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

inline BOOL QueryPerformanceCounter(LARGE_INTEGER* count) noexcept {
    if (count == nullptr) {
        return zel::internal::platform::fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    count->QuadPart = zel::internal::platform::read_counter();
    return TRUE;
}

inline BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) noexcept {
    if (frequency == nullptr) {
        return zel::internal::platform::fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    frequency->QuadPart = zel::internal::platform::counter_frequency;
    return TRUE;
}

// Cut down to a whole tick, so that the value moves only at tick edges and by
// exactly the tick increment, as the Windows system clock does: the
// synchronizer finds tick edges by watching for that step.
inline void GetSystemTimeAsFileTime(LPFILETIME file_time) noexcept {
    using namespace zel::internal::platform;
    if (file_time == nullptr) {
        return;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    LONGLONG units =
        unix_epoch_file_time + static_cast<LONGLONG>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
    units -= units % tick_increment;
    const ULONGLONG value = static_cast<ULONGLONG>(units);
    file_time->dwLowDateTime = static_cast<DWORD>(value);
    file_time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// No adjustment is ever in force: the clock advances by the plain increment.
inline BOOL GetSystemTimeAdjustment(PDWORD adjustment, PDWORD increment,
                                    PBOOL adjustment_disabled) noexcept {
    using namespace zel::internal::platform;
    if (adjustment == nullptr || increment == nullptr || adjustment_disabled == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    *adjustment = tick_increment;
    *increment = tick_increment;
    *adjustment_disabled = TRUE;
    return TRUE;
}

// Milliseconds since boot, time spent suspended included, as on Windows;
// wraps after 49.7 days.
inline DWORD GetTickCount() noexcept {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<DWORD>(static_cast<ULONGLONG>(ts.tv_sec) * 1000u +
                              static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u);
}
