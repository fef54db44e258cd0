// Arming the tuner thread's waitable timers with delays in seconds.
#pragma once

#include <cassert>
#include <cstdint>

#include "../file_time.hpp"
#include "numeric.hpp"
#include "platform/os_api.hpp"

namespace zel {
namespace internal {

// A relative due time: negative, in 100-ns units, rounded half up.
inline std::int64_t to_due_time(const double& seconds) noexcept {
    return -round_to_int64(static_cast<double>(file_time_units_per_second) * seconds);
}

inline std::int32_t to_period_ms(const double& seconds) noexcept {
    return round_to_int32(seconds * 1000.0);
}

// Arms `timer` to expire `delay` seconds from now, then every `period_ms`
// (never again for 0).
template <class Api = os_api>
bool arm_timer(HANDLE timer, double delay, std::int32_t period_ms) noexcept {
    assert(NULL != timer);
    LARGE_INTEGER due;
    due.QuadPart = to_due_time(delay);
    return Api::SetWaitableTimer(timer, &due, period_ms, NULL, NULL, FALSE) != FALSE;
}

// First expiry one interval after arming, then every interval.
template <class Api = os_api>
bool arm_periodic_timer(HANDLE timer, double interval) noexcept {
    return arm_timer<Api>(timer, interval, to_period_ms(interval));
}

template <class Api = os_api>
bool arm_one_shot_timer(HANDLE timer, double delay) noexcept {
    return arm_timer<Api>(timer, delay, 0);
}

}  // namespace internal
}  // namespace zel
