// Thread priorities, the process priority class and processor affinity.
//
// Priorities and the priority class are bookkeeping only: they are not mapped
// onto Linux scheduling, which would need privileges that a timing library
// cannot count on, and a refusal must not make the calls fail. Affinity is
// real.
#pragma once

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "last_error.hpp"
#include "types.hpp"

namespace zel {
namespace internal {
namespace platform {

inline HANDLE current_process_pseudo_handle() noexcept {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

inline HANDLE current_thread_pseudo_handle() noexcept {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

inline int& thread_priority_slot() noexcept {
    thread_local int priority = THREAD_PRIORITY_NORMAL;
    return priority;
}

inline std::atomic<DWORD>& priority_class_slot() noexcept {
    static std::atomic<DWORD>* priority_class = new std::atomic<DWORD>(NORMAL_PRIORITY_CLASS);
    return *priority_class;
}

constexpr bool is_standard_priority(int priority) noexcept {
    return priority == THREAD_PRIORITY_IDLE ||
           (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
           priority == THREAD_PRIORITY_TIME_CRITICAL;
}

// Windows offers these only to threads of a realtime-class process.
constexpr bool is_realtime_priority(int priority) noexcept {
    return (priority >= -7 && priority <= -3) || (priority >= 3 && priority <= 6);
}

constexpr bool is_priority_class(DWORD priority_class) noexcept {
    return priority_class == IDLE_PRIORITY_CLASS || priority_class == BELOW_NORMAL_PRIORITY_CLASS ||
           priority_class == NORMAL_PRIORITY_CLASS ||
           priority_class == ABOVE_NORMAL_PRIORITY_CLASS || priority_class == HIGH_PRIORITY_CLASS ||
           priority_class == REALTIME_PRIORITY_CLASS;
}

// A Windows affinity mask holds one bit per CPU; CPUs beyond its width are
// left out.
constexpr unsigned affinity_mask_bits = sizeof(DWORD_PTR) * 8;

inline DWORD_PTR mask_from_cpu_set(const cpu_set_t& set) noexcept {
    DWORD_PTR mask = 0;
    for (unsigned cpu = 0; cpu < affinity_mask_bits && cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            mask |= DWORD_PTR{1} << cpu;
        }
    }
    return mask;
}

inline cpu_set_t cpu_set_from_mask(DWORD_PTR mask) noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu = 0; cpu < affinity_mask_bits && cpu < CPU_SETSIZE; ++cpu) {
        if (mask & (DWORD_PTR{1} << cpu)) {
            CPU_SET(cpu, &set);
        }
    }
    return set;
}

inline DWORD error_from_errno(int error) noexcept {
    switch (error) {
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ESRCH:
            return ERROR_INVALID_HANDLE;
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

struct cpu_masks {
    DWORD_PTR process;
    DWORD_PTR system;
};

// The process mask is the main thread's affinity (the thread whose tid is
// the pid), not the calling thread's: a thread that has narrowed itself must
// not narrow what the process may use. The kernel keeps the main thread's
// mask readable even after that thread has exited.
inline cpu_masks read_cpu_masks() noexcept {
    cpu_masks masks{0, 0};
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof set, &set) == 0) {
        masks.process = mask_from_cpu_set(set);
    }
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    if (configured >= static_cast<long>(affinity_mask_bits)) {
        masks.system = ~DWORD_PTR{0};
    } else if (configured > 0) {
        masks.system = (DWORD_PTR{1} << configured) - 1;
    }
    // CPU numbers need not be dense; the process's CPUs belong to the system.
    masks.system |= masks.process;
    return masks;
}

// Read once, at the first use, and kept for the life of the process.
inline const cpu_masks& process_cpu_masks() noexcept {
    static const cpu_masks masks = read_cpu_masks();
    return masks;
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

inline HANDLE GetCurrentProcess() noexcept {
    return zel::internal::platform::current_process_pseudo_handle();
}

inline HANDLE GetCurrentThread() noexcept {
    return zel::internal::platform::current_thread_pseudo_handle();
}

inline int GetThreadPriority(HANDLE thread) noexcept {
    using namespace zel::internal::platform;
    if (thread != current_thread_pseudo_handle()) {
        return fail(ERROR_INVALID_HANDLE, THREAD_PRIORITY_ERROR_RETURN);
    }
    return thread_priority_slot();
}

inline BOOL SetThreadPriority(HANDLE thread, int priority) noexcept {
    using namespace zel::internal::platform;
    if (thread != current_thread_pseudo_handle()) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    const bool accepted =
        is_standard_priority(priority) ||
        (is_realtime_priority(priority) && priority_class_slot().load() == REALTIME_PRIORITY_CLASS);
    if (!accepted) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    thread_priority_slot() = priority;
    return TRUE;
}

inline DWORD GetPriorityClass(HANDLE process) noexcept {
    using namespace zel::internal::platform;
    if (process != current_process_pseudo_handle()) {
        return fail(ERROR_INVALID_HANDLE, DWORD{0});
    }
    return priority_class_slot().load();
}

inline BOOL SetPriorityClass(HANDLE process, DWORD priority_class) noexcept {
    using namespace zel::internal::platform;
    if (process != current_process_pseudo_handle()) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (!is_priority_class(priority_class)) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    priority_class_slot().store(priority_class);
    return TRUE;
}

inline BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR process_mask,
                                   PDWORD_PTR system_mask) noexcept {
    using namespace zel::internal::platform;
    if (process != current_process_pseudo_handle()) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (process_mask == nullptr || system_mask == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    const cpu_masks& masks = process_cpu_masks();
    *process_mask = masks.process;
    *system_mask = masks.system;
    return TRUE;
}

// CPUs outside the process mask are dropped rather than refused, so a caller
// may ask for "these CPUs, where the process has them".
inline DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) noexcept {
    using namespace zel::internal::platform;
    if (thread != current_thread_pseudo_handle()) {
        return fail(ERROR_INVALID_HANDLE, DWORD_PTR{0});
    }
    const DWORD_PTR allowed = mask & process_cpu_masks().process;
    if (allowed == 0) {
        return fail(ERROR_INVALID_PARAMETER, DWORD_PTR{0});
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return fail(error_from_errno(errno), DWORD_PTR{0});
    }
    const DWORD_PTR previous = mask_from_cpu_set(set);
    set = cpu_set_from_mask(allowed);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        return fail(error_from_errno(errno), DWORD_PTR{0});
    }
    return previous;
}

}  // namespace win32
}  // namespace zel
