// What the statistics registry hands to its observers: the samples, the
// reasons for a call and the callback types.
#pragma once

#include <cstdint>

#include "../../file_time.hpp"
#include "../platform/native.hpp"
#include "../publication/sync_point.hpp"
#include "round_fields.hpp"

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

namespace internal {
// What every sample starts with.
struct sample_stamp {
    FILETIME stamp;  // system time when the sample was built
};
}  // namespace internal

// One tuning round: when it was reported, then the round's figures, in the
// order, types and units that round_fields.hpp lists them with.
struct monitor_sample : internal::sample_stamp, internal::round_figures {
    // The empty sample that comes with cb_added and cb_removed: every figure 0.
    monitor_sample() : monitor_sample(internal::round_figures{}) {}

    explicit monitor_sample(const internal::round_figures& round)
        : internal::sample_stamp{file_time(internal::native::system_file_time()).filetime()},
          internal::round_figures(round) {}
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
// A whole number always is finite.
inline std::int32_t value_or_zero(std::int32_t x) {
    return x;
}

}  // namespace internal
}  // namespace zel
