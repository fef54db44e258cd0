// Windows: what a user process can read of the Windows Time service gives no
// bound. Its performance counters ("Windows Time Service\Computed Time
// Offset", Windows 10 1607 and Server 2016 on) give an offset estimate with
// no dispersion beside it, and GetSystemTimeAdjustment says only whether the
// service steers the clock. So the bound on Windows is a setting, and the
// reading says that it is assumed.
#pragma once

#include "../../clock_error/clock_error_reading.hpp"

namespace zel {
namespace internal {
namespace native {

// The bound the settings give; none gives unknown.
inline clock_error_reading read_system_clock_error(const clock_error_request& q) noexcept {
    const clock_error_reading assumed = assumed_clock_error(q.assumed_seconds);
    return assumed.has_bound() ? assumed : unknown_clock_error(clock_error_source::none);
}

}  // namespace native
}  // namespace internal
}  // namespace zel
