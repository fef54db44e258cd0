// Unnamed waitable timers. A timer keeps its schedule on the monotonic clock
// and is brought up to date whenever somebody looks at it, so no thread runs
// for it; waits sleep until the earliest due time among their objects.
#pragma once

#include "clocks.hpp"
#include "kernel_objects.hpp"
#include "last_error.hpp"
#include "types.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace zel {
namespace internal {
namespace platform {

class timer_object final : public kernel_object {
public:
    explicit timer_object(bool manual_reset) : m_manual_reset(manual_reset) {}

    bool signalled(monotonic_time now) override {
        catch_up(now);
        return m_signalled;
    }
    // A synchronization timer lets exactly one wait through per expiry.
    void satisfy() override {
        if (!m_manual_reset) m_signalled = false;
    }
    bool next_signal(monotonic_time* when) const override {
        if (!m_armed) return false;
        *when = m_due;
        return true;
    }

    void arm(monotonic_time due, std::chrono::milliseconds period) {
        m_signalled = false;
        m_armed = true;
        m_due = due;
        m_period = period;
    }
    void cancel(monotonic_time now) {
        // An expiry that nobody has looked at yet still counts.
        catch_up(now);
        m_armed = false;
    }

private:
    void catch_up(monotonic_time now) {
        if (!m_armed || now < m_due) return;
        m_signalled = true;
        if (m_period.count() == 0) {
            m_armed = false;
            return;
        }
        // Expiries that passed unobserved do not queue up; the schedule keeps its phase.
        const std::chrono::nanoseconds period = m_period;
        const auto missed = (now - m_due) / period;
        m_due += period * (missed + 1);
    }

    bool m_manual_reset;
    bool m_signalled = false;
    bool m_armed = false;
    monotonic_time m_due{};
    std::chrono::milliseconds m_period{0};
};

// A due time as SetWaitableTimer takes it: negative = relative, in 100 ns;
// otherwise an absolute UTC file time, which is converted once, on arming.
inline monotonic_time timer_due_time(LONGLONG due, monotonic_time now) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 100;
    std::int64_t units = due < 0 ? (due < -most ? most : -due) : due - realtime_file_time();
    if (units <= 0) return now;  // already past
    return monotonic_after(now, units > most ? most * 100 : units * 100);
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

// Named timers would need a namespace shared between processes; zel has none.
inline HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, LPCSTR name) {
    using namespace zel::internal::platform;
    if (name && *name) return fail(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
    return insert_handle(std::make_shared<timer_object>(manual_reset != FALSE));
}

// Completion routines are not supported: nothing here runs APCs.
inline BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due, LONG period_ms,
                             PTIMERAPCROUTINE routine, LPVOID, BOOL resume) {
    using namespace zel::internal::platform;
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        const std::shared_ptr<timer_object> object = find_object<timer_object>(timer);
        if (!object) return fail(ERROR_INVALID_HANDLE, FALSE);
        if (routine) return fail(ERROR_NOT_SUPPORTED, FALSE);
        if (!due || period_ms < 0) return fail(ERROR_INVALID_PARAMETER, FALSE);
        const monotonic_time now = monotonic_clock::now();
        object->arm(timer_due_time(due->QuadPart, now), std::chrono::milliseconds(period_ms));
    }
    // Waiters must recompute when to wake up.
    announce_change();
    // As Windows reports it where the machine cannot be woken: success, with a note.
    if (resume) SetLastError(ERROR_NOT_SUPPORTED);
    return TRUE;
}

inline BOOL CancelWaitableTimer(HANDLE timer) {
    using namespace zel::internal::platform;
    std::lock_guard<std::mutex> guard(hub().lock);
    const std::shared_ptr<timer_object> object = find_object<timer_object>(timer);
    if (!object) return fail(ERROR_INVALID_HANDLE, FALSE);
    object->cancel(monotonic_clock::now());
    return TRUE;
}

}  // namespace win32
}  // namespace zel
