// The published error bound: two lines over the counter, one below true UTC
// and one above it, and the counter readings at which the figure they come
// from turns stale and then too old to trust.
//
// Algorithm: the tuner, whenever it reads the source and whenever it
// publishes a calibration, takes zel's time T at a counter reading c0 and
// the half-width h there (the source's bound, grown since it was read, plus
// zel's own error against the system clock). The lower line starts at
// T - h and the upper at T + h, and from c0 on they run at the
// calibration's rate times (1 - drift) and (1 + drift): UTC cannot leave
// them faster than the counter's rate can be wrong. A query evaluates both
// lines at its counter reading: a copy, a read and two multiply-adds, with
// no look at the calibration.
//
// Each new pair of lines starts no lower, and no higher, than the last pair
// stands at that instant, while the last pair still holds: both are true
// bounds, so the tighter of the two is one too. So `earliest` never goes
// back, on any thread, as long as the interval holds.
#pragma once

#include <cstdint>

#include "../../time_bound.hpp"

namespace zel {
namespace internal {

struct bound_terms {
    bound_status status = bound_status::unknown;
    bound_source source = bound_source::none;
    // The counter reading the lines start from, and zel's time there.
    std::int64_t counter = 0;
    std::uint64_t base_units = 0;
    // The lines at `counter`, from base_units, in 100 ns units.
    double lower = 0.0;
    double upper = 0.0;
    // Their rates, units per count.
    double lower_rate = 0.0;
    double upper_rate = 0.0;
    // Counts after `counter` from which the status reads holdover, and from
    // which it reads unknown; negative for never.
    std::int64_t holdover_after = -1;
    std::int64_t unknown_after = -1;
    // How long before `counter` the source last measured the clock, in
    // seconds; negative where it does not say.
    double source_age = -1.0;
};

// The status the terms give at counter reading `now`.
inline bound_status bound_status_at(const bound_terms& t, std::int64_t now) noexcept {
    if (!bound_holds(t.status)) return t.status;
    const std::int64_t since = now - t.counter;
    if (t.unknown_after >= 0 && since >= t.unknown_after) return bound_status::unknown;
    if (t.status == bound_status::synchronised && t.holdover_after >= 0 &&
        since >= t.holdover_after) {
        return bound_status::holdover;
    }
    return t.status;
}

struct bound_at_counter {
    bound_status status = bound_status::unknown;
    std::uint64_t earliest = 0;
    std::uint64_t latest = 0;
};

// The interval at counter reading `now`: whole 100 ns units, the lower line
// rounded down and the upper one up. None, with a status that says why,
// where the status gives none or the lines are no file times.
inline bound_at_counter bound_at(const bound_terms& t, std::int64_t now) noexcept {
    bound_at_counter b;
    b.status = bound_status_at(t, now);
    if (!bound_holds(b.status)) return b;
    const double since = static_cast<double>(now - t.counter);
    const double low = t.lower + since * t.lower_rate;
    const double high = t.upper + since * t.upper_rate;
    const double base = static_cast<double>(t.base_units);
    // NaN fails every comparison.
    if (!(low > -base && high >= low && high < 0x1p62)) {
        b.status = bound_status::unknown;
        return b;
    }
    // Rounded outward by hand: std::floor is a call of the library where
    // the processor has no rounding instruction (x86-64 before SSE4.1).
    std::int64_t earliest = static_cast<std::int64_t>(low);
    if (static_cast<double>(earliest) > low) --earliest;
    std::int64_t latest = static_cast<std::int64_t>(high);
    if (static_cast<double>(latest) < high) ++latest;
    b.earliest = t.base_units + static_cast<std::uint64_t>(earliest);
    b.latest = t.base_units + static_cast<std::uint64_t>(latest);
    return b;
}

// The half-width at `now`, in seconds: half of latest minus earliest.
inline double half_width_seconds(const bound_at_counter& b) noexcept {
    return bound_holds(b.status) ? static_cast<double>(b.latest - b.earliest) * 0.5e-7 : 0.0;
}

// What status() shows of the bound at counter reading `now`.
template <class Status>
void show_bound(Status& s, const bound_terms& t, std::int64_t now) noexcept {
    const bound_at_counter b = bound_at(t, now);
    s.bound = b.status;
    s.bound_seconds = half_width_seconds(b);
    s.bound_from = t.status == bound_status::unknown ? bound_source::none : t.source;
    const double seconds_per_count = (t.lower_rate + t.upper_rate) * 0.5e-7;
    s.bound_age_seconds =
        t.source_age >= 0 && seconds_per_count > 0
            ? t.source_age + static_cast<double>(now - t.counter) * seconds_per_count
            : -1.0;
}

}  // namespace internal
}  // namespace zel
