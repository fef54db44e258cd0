// The clocks on Linux: the processor's time-stamp counter where the kernel
// itself keeps time with it, CLOCK_MONOTONIC_RAW elsewhere, and CLOCK_REALTIME
// cut down to the whole ticks of Windows' default clock, so that the system
// file time steps exactly as the one the synchronizer was designed for.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "../../config.hpp"
#include "../platform_types.hpp"

namespace zel {
namespace internal {
namespace native {

// The step of the system file time: 15.625 ms, Windows' default clock tick.
constexpr std::uint32_t tick_increment = 156250;

// 1970-01-01 in 100 ns units since 1601-01-01.
constexpr std::uint64_t unix_epoch_file_time = 116444736000000000ull;

// CLOCK_MONOTONIC_RAW counts nanoseconds.
constexpr std::int64_t raw_clock_frequency = 1000000000;

inline std::int64_t raw_clock_now() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CLOCK_REALTIME as a file time at its full 100 ns resolution.
inline std::uint64_t realtime_file_time() noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return unix_epoch_file_time + static_cast<std::uint64_t>(ts.tv_sec) * 10000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
}

enum counter_kind : int { counter_unchosen = 0, counter_tsc = 1, counter_raw_clock = 2 };

// Constant-initialised, so that reading it costs no guard.
inline std::atomic<int>& chosen_counter() noexcept {
    static std::atomic<int> kind{counter_unchosen};
    return kind;
}

// The first reading of the process chooses the counter, once for good: the
// TSC where it is invariant and the kernel keeps time with it too.
ZEL_API int counter_for_this_machine() noexcept;
ZEL_API int choose_counter() noexcept;

#if defined(__x86_64__) || defined(__i386__)
// rdtsc may execute before the loads that precede it, and a stalled virtual
// processor keeps that early value: a time handed over from another thread
// could then read later than the one taken after it. lfence lets it start
// only once every earlier load has completed.
inline std::int64_t ordered_tsc() noexcept {
    __builtin_ia32_lfence();
    return static_cast<std::int64_t>(__builtin_ia32_rdtsc());
}
#endif

// The one place that reads the counter: on every time query and in the
// measurement's polling loop. No lock, no allocation, no system call where
// the counter is the TSC; clock_gettime orders its own read.
inline std::int64_t counter() noexcept {
    int kind = chosen_counter().load(std::memory_order_relaxed);
    if (kind == counter_unchosen) kind = choose_counter();
#if defined(__x86_64__) || defined(__i386__)
    if (kind == counter_tsc) return ordered_tsc();
#endif
    return raw_clock_now();
}

ZEL_API std::int64_t counter_frequency() noexcept;

inline std::uint64_t system_file_time() noexcept {
    const std::uint64_t units = realtime_file_time();
    return units - units % tick_increment;
}

// CLOCK_REALTIME uncut, which Linux always has.
inline bool precise_time(precise_instant* now) noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const auto ns = static_cast<std::uint32_t>(ts.tv_nsec);
    now->file_time =
        unix_epoch_file_time + static_cast<std::uint64_t>(ts.tv_sec) * 10000000u + ns / 100u;
    now->extra_ns = ns % 100u;
    return true;
}

// No adjustment is ever in force: the clock advances by the plain increment.
inline time_adjustment system_time_adjustment() noexcept {
    return time_adjustment{true, true, tick_increment, tick_increment};
}

}  // namespace native
}  // namespace internal
}  // namespace zel

#if defined(ZEL_HEADER_ONLY)
#include "clock-inl.hpp"
#endif
