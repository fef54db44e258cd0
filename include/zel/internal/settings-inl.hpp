// Which settings can work.
#pragma once

#include <stdexcept>
#include <string>

#include "../settings.hpp"

namespace zel {
namespace internal {

[[noreturn]] inline void refuse_setting(const char* name, const char* rule) {
    throw std::invalid_argument(std::string("zel::settings: ") + name + " " + rule);
}

}  // namespace internal

ZEL_INLINE void settings::validate() const {
    using internal::refuse_setting;
    if (tolerance_us <= 0 || tolerance_us > largest_tolerance_us) {
        refuse_setting("tolerance_us", "must be from 1 to 15625 (one tick of the system clock)");
    }
    // NaN fails the first comparison.
    if (!(min_rate_error >= 0.0 && min_rate_error < largest_rate_correction)) {
        refuse_setting("min_rate_error",
                       "must be 0 or more and below 1e-5, the largest correction of a round");
    }
    if (min_interval_ms < shortest_interval_ms) {
        refuse_setting("min_interval_ms", "must be 10 or more, the shortest delay the tuner keeps");
    }
    if (max_interval_ms < min_interval_ms) {
        refuse_setting("max_interval_ms", "must not be below min_interval_ms");
    }
}

}  // namespace zel
