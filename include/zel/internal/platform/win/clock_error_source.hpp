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

// assumed_bound_seconds: the bound the settings give; none gives unknown.
inline clock_error_reading read_system_clock_error(double assumed_bound_seconds) noexcept {
    return assumed_clock_error(assumed_bound_seconds);
}

}  // namespace native
}  // namespace internal
}  // namespace zel
