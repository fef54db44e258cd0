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

// First expiry one interval after arming, then every interval.
template <class Api = os_api>
bool arm_periodic_timer(HANDLE timer, double interval) noexcept {
    assert(NULL != timer);
    LARGE_INTEGER due;
    due.QuadPart = to_due_time(interval);
    return Api::SetWaitableTimer(timer, &due, to_period_ms(interval), NULL, NULL, FALSE) != FALSE;
}

template <class Api = os_api>
bool arm_one_shot_timer(HANDLE timer, double delay) noexcept {
    assert(NULL != timer);
    LARGE_INTEGER due;
    due.QuadPart = to_due_time(delay);
    return Api::SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE) != FALSE;
}

}  // namespace internal
}  // namespace zel
