// What the statistics registry hands to its observers: the samples, the
// reasons for a call and the callback types.
#pragma once

#include <cstdint>

#include "../../file_time.hpp"
#include "../platform/native.hpp"
#include "../publication/sync_point.hpp"

namespace zel {

using cb_id_type = std::int32_t;

// The third argument of every callback call.
enum cb_reason {
    cb_added = 0,    // once, right after registration, with an empty sample
    cb_sample = 1,   // once per report
    cb_removed = 2,  // once, on explicit removal, with an empty sample
};

// One synchronization taken by the synchronizer.
struct sync_sample {
    // The empty sample that comes with cb_added and cb_removed.
    sync_sample() : sync_sample(0, 0, internal::sync_point(0, 0, 0, 0)) {}

    sync_sample(std::int32_t inner, std::int32_t outer, const internal::sync_point& taken)
        : stamp(file_time(internal::native::system_file_time()).filetime()),
          inner_loops(inner),
          outer_loops(outer),
          point(taken) {}

    FILETIME stamp;            // system time when the sample was built
    std::int32_t inner_loops;  // polling iterations over all attempts
    std::int32_t outer_loops;  // attempts, the successful one included
    internal::sync_point point;
};

// One tuning round.
struct monitor_sample {
    // The empty sample that comes with cb_added and cb_removed.
    monitor_sample() : monitor_sample(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0) {}

    monitor_sample(double elapsed_s, double filtered_diff_s, double raw_diff_s, double rate_error,
                   double frequency_hz, double filtered_next_s, double raw_next_s,
                   bool stepped_clock = false)
        : stamp(file_time(internal::native::system_file_time()).filetime()),
          elapsed(elapsed_s),
          filtered_diff(filtered_diff_s),
          raw_diff(raw_diff_s),
          error(rate_error),
          frequency(frequency_hz),
          filtered_next(filtered_next_s),
          raw_next(raw_next_s),
          stepped(stepped_clock ? 1 : 0),
          offset(0.0),
          residual(0.0),
          fitted_frequency(0.0),
          span(0.0),
          next_round(0.0) {}

    FILETIME stamp;        // system time when the sample was built
    double elapsed;        // s: system time since the reference sync point
    double filtered_diff;  // s: the drift after the filters (0 where none run)
    double raw_diff;       // s: the drift as measured against the reference
    double error;          // ratio: the rate error the round acted on
    double frequency;      // Hz: the frequency in force during the round
    double filtered_next;  // s: when the filtered drift would reach the tolerance
    double raw_next;       // s: when the raw drift would (0 where not predicted)
    // 1 when the round found the system clock set and re-anchored at once
    // instead of steering (its time may then step back), else 0.
    std::int32_t stepped;
    // What a round that steers onto a fitted line has besides:
    double offset;            // s: the published time minus the system's at the point
    double residual;          // s: the point minus the fitted line
    double fitted_frequency;  // Hz: the fitted line's rate
    double span;              // s: the system time the fit spans
    double next_round;        // s: the delay until the next round
};

// Callbacks read the sample, copy what they keep and leave it unchanged; it
// lives only for the report, and every callback of one report gets the same
// one. pv is the pointer given at registration, passed back unchanged.
using sync_callback_type = void (*)(sync_sample* sample, void* pv, int reason);
using monitor_callback_type = void (*)(monitor_sample* sample, void* pv, int reason);

namespace internal {

using zel::cb_added;
using zel::cb_id_type;
using zel::cb_reason;
using zel::cb_removed;
using zel::cb_sample;
using zel::monitor_callback_type;
using zel::monitor_sample;
using zel::sync_callback_type;
using zel::sync_sample;

// A round that divides by zero must not hand observers +inf or NaN; -inf is
// passed on.
inline double value_or_zero(double x) {
    // NaN is the one value that compares unequal to itself.
    if (x != x || x > 1.7976931348623157e308) return 0.0;
    return x;
}

}  // namespace internal
}  // namespace zel
