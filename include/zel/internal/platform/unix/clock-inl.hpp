// Choosing the counter and finding its rate, once a process, off the query
// path; and the calendar, which is portable arithmetic here.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "../../calendar/calendar.hpp"
#include "clock.hpp"

namespace zel {
namespace internal {
namespace native {

#if defined(__x86_64__) || defined(__i386__)

// CPUID's word for a TSC that runs at one rate through frequency changes and
// deep sleep states: the invariant TSC bit, leaf 0x80000007, EDX bit 8.
inline bool tsc_is_invariant() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000007u) return false;
    __cpuid(0x80000007u, a, b, c, d);
    return (d & (1u << 8)) != 0;
}

// Whether the kernel has given up on the TSC as its clock (say, found it out
// of step between processors). Asked only when a descriptor is free; without
// one, CPUID alone decides, so that a process short of descriptors gets the
// same counter as any other.
inline bool kernel_refuses_tsc() noexcept {
    const int fd = open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                        O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char name[64] = {};
    const ssize_t got = read(fd, name, sizeof name - 1);
    close(fd);
    if (got <= 0) return false;
    return !(std::strncmp(name, "tsc", 3) == 0 && (name[3] == '\n' || name[3] == '\0'));
}

#endif

// The processor's counter measured against CLOCK_MONOTONIC_RAW. Each end of
// the interval is the mean of the narrower half of 64 brackets of a counter
// read between two raw clock reads: the narrow half leaves out reads that
// were interrupted, and the mean sees through the counter's own granularity,
// which on some virtual machines is several nanoseconds and would otherwise
// put the rate off by parts in 10^7.
struct clock_pair {
    double raw_ns;
    double counts;
};

inline clock_pair sample_clock_pair() noexcept {
    constexpr int samples = 64;
    std::int64_t width[samples], middle[samples], counts[samples], sorted[samples];
    for (int i = 0; i < samples; ++i) {
        const std::int64_t before = raw_clock_now();
        counts[i] = ordered_processor_count();
        const std::int64_t after = raw_clock_now();
        width[i] = sorted[i] = after - before;
        middle[i] = before + (after - before) / 2;
    }
    // The median width, by a partial selection sort of the lower half.
    for (int i = 0; i <= samples / 2; ++i) {
        for (int j = i + 1; j < samples; ++j) {
            if (sorted[j] < sorted[i]) {
                const std::int64_t t = sorted[i];
                sorted[i] = sorted[j];
                sorted[j] = t;
            }
        }
    }
    const std::int64_t widest_kept = sorted[samples / 2];
    // Offsets from the first sample keep the sums exact in a double.
    double raw_sum = 0, count_sum = 0;
    int kept = 0;
    for (int i = 0; i < samples && kept < samples / 2; ++i) {
        if (width[i] > widest_kept) continue;
        raw_sum += static_cast<double>(middle[i] - middle[0]);
        count_sum += static_cast<double>(counts[i] - counts[0]);
        ++kept;
    }
    return clock_pair{static_cast<double>(middle[0]) + raw_sum / kept,
                      static_cast<double>(counts[0]) + count_sum / kept};
}

// Counts per second over an interval of about `interval_ns`; 0 where the
// counter did not move forward.
inline double processor_counter_rate(long interval_ns) noexcept {
    const clock_pair start = sample_clock_pair();
    timespec pause = {0, interval_ns};
    while (nanosleep(&pause, &pause) != 0) {
    }
    const clock_pair end = sample_clock_pair();
    if (end.raw_ns <= start.raw_ns || end.counts <= start.counts) return 0.0;
    return (end.counts - start.counts) * 1e9 / (end.raw_ns - start.raw_ns);
}

#if defined(__aarch64__)

// Long enough that the brackets' widths (a microsecond or so under an
// emulator) put the measured rate off by no more than parts in 10^4.
constexpr long timer_check_ns = 10000000;

// CNTFRQ_EL0: the rate the firmware states for the system counter; its
// upper half is reserved.
inline std::int64_t stated_timer_frequency() noexcept {
    std::uint64_t hz;
    __asm__ __volatile__("mrs %0, cntfrq_el0" : "=r"(hz));
    return static_cast<std::int64_t>(hz & 0xFFFFFFFFu);
}

// The smallest step the timer is seen to take between two reads back to
// back, in counts; 0 where it did not move in all of them.
inline std::int64_t smallest_timer_step() noexcept {
    constexpr int reads = 20000;
    std::int64_t smallest = 0;
    std::int64_t last = ordered_processor_count();
    for (int i = 0; i < reads; ++i) {
        const std::int64_t now = ordered_processor_count();
        const std::int64_t step = now - last;
        if (step > 0 && (smallest == 0 || step < smallest)) smallest = step;
        if (smallest == 1) break;
        last = now;
    }
    return smallest;
}

#endif

ZEL_INLINE int counter_for_this_machine() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (tsc_is_invariant() && !kernel_refuses_tsc()) return counter_tsc;
#elif defined(__aarch64__)
    const std::int64_t stated = stated_timer_frequency();
    if (timer_step_is_fine(stated, smallest_timer_step()) &&
        timer_rate_is_trusted(stated, processor_counter_rate(timer_check_ns))) {
        return counter_cntvct;
    }
#endif
    return counter_raw_clock;
}

ZEL_INLINE int choose_counter() noexcept {
    int kind = counter_for_this_machine();
    // Two first readings at once agree on the first choice stored.
    int expected = counter_unchosen;
    if (!chosen_counter().compare_exchange_strong(expected, kind)) kind = expected;
    return kind;
}

#if defined(__x86_64__) || defined(__i386__)

// The nominal rate from CPUID where the processor states it: leaf 0x15 gives
// the TSC as a ratio of the crystal clock, leaf 0x16 the base frequency.
inline std::int64_t tsc_frequency_from_cpuid() noexcept {
    // clang declares it int, GCC unsigned.
    const unsigned max_leaf = static_cast<unsigned>(__get_cpuid_max(0, nullptr));
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (max_leaf >= 0x15) {
        __cpuid(0x15, a, b, c, d);
        if (a != 0 && b != 0 && c != 0) {
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(c) * b / a);
        }
    }
    if (max_leaf >= 0x16) {
        __cpuid(0x16, a, b, c, d);
        if ((a & 0xFFFF) != 0) return static_cast<std::int64_t>(a & 0xFFFF) * 1000000;
    }
    return 0;
}

#endif

ZEL_INLINE std::int64_t counter_frequency() noexcept {
    static const std::int64_t frequency = [] {
        std::int64_t hz = raw_clock_frequency;
        int kind = chosen_counter().load();
        if (kind == counter_unchosen) kind = choose_counter();
#if defined(__x86_64__) || defined(__i386__)
        // Otherwise measured once, over 50 ms.
        if (kind == counter_tsc) {
            hz = tsc_frequency_from_cpuid();
            if (hz == 0) {
                hz = static_cast<std::int64_t>(processor_counter_rate(50000000) + 0.5);
            }
        }
#elif defined(__aarch64__)
        if (kind == counter_cntvct) hz = stated_timer_frequency();
#endif
        static_cast<void>(kind);
        return hz;
    }();
    return frequency;
}

ZEL_INLINE const char* counter_name() noexcept {
    int kind = chosen_counter().load(std::memory_order_relaxed);
    if (kind == counter_unchosen) kind = choose_counter();
    switch (kind) {
        case counter_tsc:
            return "tsc";
        case counter_cntvct:
            return "cntvct";
        default:
            return "monotonic_raw";
    }
}

ZEL_INLINE bool calendar_from_file_time(std::uint64_t units, SYSTEMTIME* system_time) noexcept {
    return internal::calendar_from_file_time(units, system_time);
}

}  // namespace native
}  // namespace internal
}  // namespace zel
