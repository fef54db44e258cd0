// The platform on Linux: the clocks, the calling thread's processors, and the
// tuner thread with one poll over what wakes it.
//
// Thread priorities and the process priority class are not mapped onto
// Linux scheduling: raising them needs privileges a timing library cannot
// count on, and a thread that lowered its own priority could not raise it
// again. The calls succeed and change nothing, so the calibration runs at
// the priority its thread has. Processor affinity is real.
#pragma once

#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "../native.hpp"
#include "../platform_types.hpp"
#include "../telling.hpp"
#include "recursive_lock.hpp"
#include "system_clock_error.hpp"
#include "tuner_thread.hpp"

namespace zel {
namespace internal {
namespace native {

// A Windows affinity mask holds one bit per processor; processors beyond its
// width are left out.
constexpr unsigned affinity_mask_bits = sizeof(std::uintptr_t) * 8;

inline std::uintptr_t mask_from_cpu_set(const cpu_set_t& set) noexcept {
    std::uintptr_t mask = 0;
    for (unsigned cpu = 0; cpu < affinity_mask_bits && cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) mask |= std::uintptr_t{1} << cpu;
    }
    return mask;
}

// The process's processors are the main thread's (its tid is the pid), not
// the calling thread's: a thread that narrowed itself must not narrow what
// the process may use.
inline bool process_affinity(std::uintptr_t* mask) noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof set, &set) != 0) return false;
    *mask = mask_from_cpu_set(set);
    return *mask != 0;
}

inline std::uintptr_t set_thread_affinity(std::uintptr_t mask) noexcept {
    std::uintptr_t process = 0;
    cpu_set_t before;
    CPU_ZERO(&before);
    if (!process_affinity(&process) || sched_getaffinity(0, sizeof before, &before) != 0) return 0;
    const std::uintptr_t wanted = mask & process;
    if (wanted == 0) return 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu = 0; cpu < affinity_mask_bits; ++cpu) {
        if (wanted & (std::uintptr_t{1} << cpu)) CPU_SET(cpu, &set);
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) return 0;
    const std::uintptr_t previous = mask_from_cpu_set(before);
    return previous != 0 ? previous : process;
}

struct platform : clock_source {
    static int thread_priority() noexcept { return priority_normal; }
    static bool set_thread_priority(int) noexcept { return true; }
    static std::uint32_t priority_class() noexcept { return normal_priority_class; }
    static bool set_priority_class(std::uint32_t) noexcept { return true; }
    static bool process_affinity(std::uintptr_t* mask) noexcept {
        return native::process_affinity(mask);
    }
    static std::uintptr_t set_thread_affinity(std::uintptr_t mask) noexcept {
        return native::set_thread_affinity(mask);
    }
    static void tell_user(const char* text) noexcept { native::tell_user(text); }
    // Sleeps for about `seconds`, later by the kernel's timer slack (50 us
    // for a thread of normal priority); the caller spins for what must be
    // exact.
    static void pause_for(double seconds) noexcept {
        if (!(seconds > 0.0 && seconds < 1.0)) return;
        timespec ts{0, static_cast<long>(seconds * 1e9)};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    // The system clock's error against UTC, from the best source there is.
    static clock_error_reading read_clock_error(const clock_error_request& q) noexcept {
        return native::read_system_clock_error(q);
    }

    using tuner_thread = native::tuner_thread;
};

}  // namespace native
}  // namespace internal
}  // namespace zel
