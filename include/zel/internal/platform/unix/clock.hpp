// The clocks on Linux: the processor's own counter (the time-stamp counter
// on x86, the generic timer's virtual count on 64-bit ARM) where it can be
// trusted, CLOCK_MONOTONIC_RAW elsewhere, and CLOCK_REALTIME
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

enum counter_kind : int {
    counter_unchosen = 0,
    counter_tsc = 1,
    counter_raw_clock = 2,
    counter_cntvct = 3
};

// Constant-initialised, so that reading it costs no guard.
inline std::atomic<int>& chosen_counter() noexcept {
    static std::atomic<int> kind{counter_unchosen};
    return kind;
}

// The first reading of the process chooses the counter, once for good:
// the processor's where it can be trusted, else CLOCK_MONOTONIC_RAW.
ZEL_API int counter_for_this_machine() noexcept;
// Cold: the one call that chooses stays out of every query that reads.
ZEL_API ZEL_COLD int choose_counter() noexcept;

#if defined(__x86_64__) || defined(__i386__)
constexpr int processor_counter = counter_tsc;

// rdtsc may execute before the loads that precede it, and a stalled virtual
// processor keeps that early value: a time handed over from another thread
// could then read later than the one taken after it. lfence lets it start
// only once every earlier load has completed.
inline std::int64_t ordered_processor_count() noexcept {
    __builtin_ia32_lfence();
    return static_cast<std::int64_t>(__builtin_ia32_rdtsc());
}
#elif defined(__aarch64__)
constexpr int processor_counter = counter_cntvct;

// The generic timer's virtual count may be read speculatively, ahead of the
// instructions before it, as rdtsc may; the isb makes the read wait for
// them, as the kernel's own vDSO does.
inline std::int64_t ordered_processor_count() noexcept {
    std::uint64_t count;
    __asm__ __volatile__("isb\n\tmrs %0, cntvct_el0" : "=r"(count) : : "memory");
    return static_cast<std::int64_t>(count);
}
#else
// No counter of the processor's own here: the raw clock is the only one.
constexpr int processor_counter = counter_raw_clock;

inline std::int64_t ordered_processor_count() noexcept {
    return raw_clock_now();
}
#endif

// The ARM timer is trusted where the rate it states is the one it keeps
// against CLOCK_MONOTONIC_RAW to 0.1 %, the bound the tests hold any stated
// rate to: enough to catch firmware that programs CNTFRQ_EL0 wrongly, or not at
// all (0), and a counter that does not move (it measures 0), while a
// crystal's error of a few ppm passes.
constexpr double largest_timer_rate_error = 1e-3;

inline bool timer_rate_is_trusted(std::int64_t stated_hz, double measured_hz) noexcept {
    if (stated_hz <= 0) return false;
    const double departure = measured_hz / static_cast<double>(stated_hz) - 1.0;
    // NaN fails both comparisons.
    return departure >= -largest_timer_rate_error && departure <= largest_timer_rate_error;
}

// ... and where it moves in steps no coarser than this. A 100 ns file time
// unit needs a counter finer than it: qemu-user's emulated timer steps by
// whole microseconds of the host's clock, which the tuner takes for a clock
// that was set, and its time then steps back. Real timers step by 1 to 52 ns.
constexpr double coarsest_timer_step_ns = 100.0;

inline bool timer_step_is_fine(std::int64_t stated_hz, std::int64_t smallest_step) noexcept {
    if (stated_hz <= 0 || smallest_step <= 0) return false;
    return static_cast<double>(smallest_step) * 1e9 / static_cast<double>(stated_hz) <=
           coarsest_timer_step_ns;
}

// The one place that reads the counter: on every time query and in the
// measurement's polling loop. No lock, no allocation, no system call where
// the counter is the processor's; clock_gettime orders its own read.
ZEL_ALWAYS_INLINE std::int64_t counter() noexcept {
    int kind = chosen_counter().load(std::memory_order_relaxed);
    if (kind == counter_unchosen) kind = choose_counter();
    if (kind == processor_counter) return ordered_processor_count();
    return raw_clock_now();
}

// The name of the counter this process reads: "tsc", "cntvct" or
// "monotonic_raw".
ZEL_API const char* counter_name() noexcept;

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
