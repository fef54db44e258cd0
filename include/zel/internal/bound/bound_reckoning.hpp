// The policy of the bound: from the source's last reading, zel's own error
// and the calibration in force, the terms to publish. Pure: the tuner's
// upkeep (bound_upkeep.hpp) gathers the inputs and publishes the result.
//
// Algorithm: the half-width at the counter reading c0 is
//     h = B + drift * (age of B) + e
// where B is the source's bound when the tuner read it, and e is zel's own
// error against the system clock: the last round's drift, the accuracy it
// was measured with, and the tolerance the tuner lets it reach before a
// round corrects it. From c0 on, h grows at the drift plus e per
// own_error_horizon_seconds, and at how far the calibration's rate is off
// the rate it kept lately: the lines bound UTC against the counter, and a
// slew of the system clock moves the calibration's rate, not the counter's. The lines start at
// zel's time at c0, exact to a fraction of a unit, minus and plus h, and are then clamped to the
// last lines that held (bound_terms.hpp says why that is sound and what it gives). The figure is
// stale once the source measured longer ago than stale_after_seconds, or the tuner has not
// republished for republish_limit_seconds; it is no longer trusted holdover_seconds later.
#pragma once

#include <cmath>
#include <cstdint>

#include "../../settings.hpp"
#include "../clock_error/clock_error_reading.hpp"
#include "../numeric.hpp"
#include "../publication/time_data.hpp"
#include "bound_terms.hpp"

namespace zel {
namespace internal {

// Terms that a tuner stopped republishing turn to holdover this much later:
// it republishes at every source read, a second apart, and at every round.
constexpr double republish_limit_seconds = 5.0;
// zel's own time may wander from the system clock's by its own error within
// this long (the tuner checks it ten times a second and corrects it at once
// when it goes beyond), and its rate may be wrong by as much: the lines run
// that much wider apart, on top of the drift, so that a line carried on by
// the clamp below, republish after republish, does not build up the
// calibration's rate error.
constexpr double own_error_horizon_seconds = 1.0;
// After the system clock was set, a figure counts as fresh once the source
// measured at least this long after the set: a daemon's filter may still
// mix samples from before it at first.
constexpr double disruption_settle_seconds = 2.0;

struct bound_inputs {
    // The source's last reading and the counter when it was read.
    clock_error_reading reading;
    std::int64_t read_at = 0;
    // The clock was set or the counter jumped since the source last
    // measured: no bound until a fresh figure.
    bool disrupted = false;
    // zel's own error against the system clock, seconds.
    double own_error = 0.0;
    // How far the calibration's rate is from the rate it kept over the
    // last minute, relative: a slew of the system clock that the
    // calibration follows, which the lines must not take for the counter's.
    double rate_doubt = 0.0;
    // The calibration in force and a counter reading under it.
    time_data calibration;
    std::int64_t now = 0;
};

inline bound_status status_of_reading(const clock_error_reading& r) noexcept {
    switch (r.status) {
        case clock_error_status::synchronised:
            return bound_status::synchronised;
        case clock_error_status::assumed:
            return bound_status::assumed;
        case clock_error_status::disrupted:
            return bound_status::disrupted;
        case clock_error_status::unknown:
            break;
    }
    return bound_status::unknown;
}

// The lines of `t` at counter reading `at`, as offsets from `base` units.
inline void lines_at(const bound_terms& t, std::int64_t at, std::uint64_t base, double* lower,
                     double* upper) noexcept {
    const double since = static_cast<double>(at - t.counter);
    const double shift = t.base_units >= base ? static_cast<double>(t.base_units - base)
                                              : -static_cast<double>(base - t.base_units);
    *lower = shift + t.lower + since * t.lower_rate;
    *upper = shift + t.upper + since * t.upper_rate;
}

// The terms for `in`. `last_held`, when not null, is the last terms whose
// lines held (for the clamp); bounds of a counter that jumped are no bounds
// and must not be passed.
inline bound_terms reckon_bound(const bound_inputs& in, const error_bound_settings& s,
                                const bound_terms* last_held) noexcept {
    bound_terms t;
    t.source = static_cast<bound_source>(in.reading.source);
    if (!bound_source_name(t.source)) t.source = bound_source::none;
    t.counter = in.now;
    const double frequency = in.calibration.frequency;
    const double per_100ns = in.calibration.counts_per_100ns;
    if (!(frequency > 0) || !(per_100ns > 0)) return t;

    t.status = in.disrupted ? bound_status::disrupted : status_of_reading(in.reading);
    if (!bound_holds(t.status) || !is_error_figure(in.reading.bound_seconds) ||
        !is_error_figure(in.own_error)) {
        if (t.status != bound_status::disrupted) t.status = bound_status::unknown;
        return t;
    }

    // zel's time at `now`, in whole units and a fraction.
    const double since_sync =
        static_cast<double>(in.now - in.calibration.point.counter()) / per_100ns;
    if (!(std::fabs(since_sync) < 0x1p62)) {
        t.status = bound_status::unknown;
        return t;
    }
    const double whole = std::floor(since_sync);
    t.base_units = in.calibration.point.filetime() +
                   static_cast<std::uint64_t>(static_cast<std::int64_t>(whole));
    const double fraction = since_sync - whole;

    const double drift = s.drift_ppm * 1e-6;
    const double since_read = larger(0.0, static_cast<double>(in.now - in.read_at) / frequency);
    const double half = in.reading.bound_seconds + drift * since_read + in.own_error;
    t.lower = fraction - half * 1e7;
    t.upper = fraction + half * 1e7;
    const double units_per_count = 1.0 / per_100ns;
    const double spread = drift + in.own_error / own_error_horizon_seconds + in.rate_doubt;
    t.lower_rate = units_per_count * (1.0 - spread);
    t.upper_rate = units_per_count * (1.0 + spread);

    if (last_held && last_held->lower_rate > 0) {
        double lower = 0, upper = 0;
        lines_at(*last_held, in.now, t.base_units, &lower, &upper);
        const double clamped_lower = larger(t.lower, lower);
        const double clamped_upper = smaller(t.upper, upper);
        // Lines that cross say that an assumption failed (a drift beyond the
        // setting): the fresh figure alone then stands.
        if (clamped_lower <= clamped_upper) {
            t.lower = clamped_lower;
            t.upper = clamped_upper;
        }
    }

    const double age = in.reading.since_update_seconds >= 0
                           ? in.reading.since_update_seconds + since_read
                           : since_read;
    t.source_age = in.reading.since_update_seconds >= 0 ? age : -1.0;
    const double stale_in = t.status == bound_status::synchronised
                                ? smaller(republish_limit_seconds, s.stale_after_seconds - age)
                                : republish_limit_seconds;
    const double unknown_in =
        (t.status == bound_status::synchronised ? s.stale_after_seconds - age : 0.0) +
        s.holdover_seconds;
    t.holdover_after = static_cast<std::int64_t>(larger(0.0, stale_in) * frequency);
    t.unknown_after = static_cast<std::int64_t>(larger(0.0, unknown_in) * frequency);
    return t;
}

}  // namespace internal
}  // namespace zel
