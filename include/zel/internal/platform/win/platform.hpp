// The platform on Windows: the system's own calls, exactly as the
// synchronizer was designed around them.
#pragma once

#include <cstdint>

#include "../native.hpp"
#include "../platform_types.hpp"
#include "../telling.hpp"
#include "clock_error_source.hpp"
#include "recursive_lock.hpp"
#include "tuner_thread.hpp"
#include "windows.hpp"

namespace zel {
namespace internal {
namespace native {

struct platform : clock_source {
    static int thread_priority() noexcept { return GetThreadPriority(GetCurrentThread()); }
    static bool set_thread_priority(int priority) noexcept {
        return SetThreadPriority(GetCurrentThread(), priority) != FALSE;
    }
    static std::uint32_t priority_class() noexcept { return GetPriorityClass(GetCurrentProcess()); }
    static bool set_priority_class(std::uint32_t priority_class) noexcept {
        return SetPriorityClass(GetCurrentProcess(), priority_class) != FALSE;
    }
    static bool process_affinity(std::uintptr_t* mask) noexcept {
        DWORD_PTR process_mask = 0;
        DWORD_PTR system_mask = 0;
        const BOOL known = GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
        *mask = process_mask;
        return known != FALSE;
    }
    static std::uintptr_t set_thread_affinity(std::uintptr_t mask) noexcept {
        return SetThreadAffinityMask(GetCurrentThread(), static_cast<DWORD_PTR>(mask));
    }
    static void tell_user(const char* text) noexcept { native::tell_user(text); }
    // Sleep() keeps the timer's 15.6 ms unless the process asked for finer,
    // which is not zel's to ask: the caller spins instead.
    static void pause_for(double) noexcept {}
    // The system clock's error against UTC, from the best source there is.
    static clock_error_reading read_clock_error(const clock_error_request& q) noexcept {
        return native::read_system_clock_error(q);
    }

    using tuner_thread = native::tuner_thread;
};

}  // namespace native
}  // namespace internal
}  // namespace zel
