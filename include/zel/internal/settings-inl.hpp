// Which settings can work.
#pragma once

#include <stdexcept>

#include "../settings.hpp"
#include "failure.hpp"

namespace zel {

ZEL_INLINE const char* settings::why_invalid() const noexcept {
    // A tolerance in nanoseconds replaces it, and tolerance_us is not used.
    if (tolerance_ns <= 0 && (tolerance_us <= 0 || tolerance_us > largest_tolerance_us)) {
        return "zel::settings: tolerance_us must be from 1 to 15625 (one tick of the system "
               "clock)";
    }
    if (tolerance_ns < 0 || tolerance_ns > 1000 * largest_tolerance_us) {
        return "zel::settings: tolerance_ns must be 0 (tolerance_us applies) or up to 15625000 "
               "(one tick of the system clock)";
    }
    if (source != sync_source::tick_edges && source != sync_source::precise_time) {
        return "zel::settings: source must be sync_source::tick_edges or "
               "sync_source::precise_time";
    }
    if (!tracking_mode_name(tracking())) {
        return "zel::settings: mode must be one of zel::tracking_mode's values";
    }
    // NaN fails the first comparison.
    if (!(min_rate_error >= 0.0 && min_rate_error < largest_rate_correction)) {
        return "zel::settings: min_rate_error must be 0 or more and below 1e-5, the largest "
               "correction of a round";
    }
    if (min_interval_ms < shortest_interval_ms) {
        return "zel::settings: min_interval_ms must be 10 or more, the shortest delay the tuner "
               "keeps";
    }
    if (min_interval_ms > longest_interval_ms) {
        return "zel::settings: min_interval_ms must be at most 3600000 (an hour)";
    }
    if (max_interval_ms < min_interval_ms) {
        return "zel::settings: max_interval_ms must not be below min_interval_ms";
    }
    if (max_interval_ms > longest_interval_ms) {
        return "zel::settings: max_interval_ms must be at most 3600000 (an hour)";
    }
    const error_bound_settings& b = error_bound;
    if (!(b.drift_ppm >= 0.0 && b.drift_ppm <= 1e4)) {
        return "zel::settings: error_bound.drift_ppm must be from 0 to 10000";
    }
    if (!(b.stale_after_seconds > 0.0 && b.stale_after_seconds <= 1e7)) {
        return "zel::settings: error_bound.stale_after_seconds must be above 0 and at most 1e7";
    }
    if (!(b.holdover_seconds >= 0.0 && b.holdover_seconds <= 1e7)) {
        return "zel::settings: error_bound.holdover_seconds must be from 0 to 1e7";
    }
    if (!(b.assumed_seconds >= 0.0 && b.assumed_seconds <= 1e4)) {
        return "zel::settings: error_bound.assumed_seconds must be from 0 (none) to 10000";
    }
    if (b.chrony_port < 1 || b.chrony_port > 65535) {
        return "zel::settings: error_bound.chrony_port must be from 1 to 65535";
    }
    return nullptr;
}

ZEL_INLINE void settings::validate() const {
    if (const char* why = why_invalid()) internal::fail<std::invalid_argument>(why);
}

}  // namespace zel
