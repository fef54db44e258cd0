// The tuner's periodic check: does the system clock still run where the
// calibration says it does? It tells a clock that was set (off the grid of
// values it shows between sets) from one outside the bounds the calibration
// allows (a step, or a rate error beyond what a round corrects, which only a
// round can tell apart). It only looks; the tuner decides what follows.
#pragma once

#include <cstdint>

#include "../../counter_value.hpp"
#include "../../file_time.hpp"
#include "../numeric.hpp"
#include "../publication/time_data.hpp"

namespace zel {
namespace internal {

enum class clock_check { holds, off_grid, out_of_bounds };

// The check comes about this often, and a timer may wake it this late beside
// a tick edge (see check_schedule).
constexpr int check_interval_ms = 100;
constexpr double check_wake_margin_seconds = 200e-6;

// Algorithm: the system file time S is read between two counter readings,
// whose times under the calibration td are t0 <= t1. The system clock only
// ever lags true time, by less than one tick, and never leads it; the
// calibration is within the tolerance of true time. So, unless the clock
// was set,
//     t0 - tolerance - tick < S <= t1 + tolerance:
// S further below t0 than a tick and the tolerance means the clock was set
// back, S above t1 by more than the tolerance that it was set ahead. A wider
// bracket (the thread was preempted between the reads) only widens the
// range, so it cannot raise a false alarm.
//
// The lag hides a step under a tick from these bounds most of the time. But
// the clock adds the same step at every tick, so between two sets it only
// shows values on the grid that starts at the reference sync point:
// S = reference + k * step. A clock set to any other value is off that grid,
// whatever the size of the step. (Linux moves the tick edges instead: its
// system file time is the real-time clock cut to a grid, so there only the
// bounds see a step, and the kernel announces every set anyway.)
inline clock_check check_tick_clock(const time_data& td, counter_value before, std::uint64_t system,
                                    counter_value after, const sync_point& reference,
                                    double tolerance_seconds) noexcept {
    std::uint64_t earliest = 0;
    std::uint64_t latest = 0;
    if (!file_time_at(td, before, &earliest) || !file_time_at(td, after, &latest)) {
        return clock_check::off_grid;
    }
    const std::uint64_t step = reference.tick_increment();
    if (step != 0 && (system - reference.filetime()) % step != 0) return clock_check::off_grid;
    const double tolerance = tolerance_seconds * static_cast<double>(file_time_units_per_second);
    const auto ahead = static_cast<double>(static_cast<std::int64_t>(earliest - system));
    const auto behind = static_cast<double>(static_cast<std::int64_t>(system - latest));
    if (ahead > static_cast<double>(step) + tolerance || behind > tolerance) {
        return clock_check::out_of_bounds;
    }
    return clock_check::holds;
}

// The same bounds against the system's precise time, which has no lag: the
// calibration may be off it by the tolerance either way, and by the one unit
// that cutting both to 100 ns may add.
inline clock_check check_precise_clock(const time_data& td, counter_value before,
                                       std::uint64_t system, counter_value after,
                                       double tolerance_seconds) noexcept {
    std::uint64_t earliest = 0;
    std::uint64_t latest = 0;
    if (!file_time_at(td, before, &earliest) || !file_time_at(td, after, &latest)) {
        return clock_check::off_grid;
    }
    const double tolerance =
        tolerance_seconds * static_cast<double>(file_time_units_per_second) + 1.0;
    const auto ahead = static_cast<double>(static_cast<std::int64_t>(earliest - system));
    const auto behind = static_cast<double>(static_cast<std::int64_t>(system - latest));
    if (ahead > tolerance || behind > tolerance) return clock_check::out_of_bounds;
    return clock_check::holds;
}

// Algorithm: two sync points are each accurate to their bracket, a fraction
// of a microsecond, so between them the drift a correct clock shows is what
// the tuner tolerates plus what the rate error builds up. A rate error a
// round corrects is at most `max_rate_correction`, so more than
//     tolerance + max_rate_correction * elapsed + both brackets
// new drift over `elapsed` seconds is a step of the system clock. The tick,
// which the check's bounds need for the system file time's lag, has no
// place here: a sync point is taken at the tick's edge.
inline double step_threshold(double tolerance_seconds, double max_rate_correction, double elapsed,
                             double brackets_seconds) noexcept {
    return tolerance_seconds + max_rate_correction * elapsed + brackets_seconds;
}

// Algorithm: once a round has measured the rate since the reference, the
// drift of the next one is predicted: the same rate over its interval. A
// rate that wanders does so by well under a part per million a minute, so
// new drift off the prediction by more than half the tolerance, both
// brackets and 1 ppm of the interval came all at once: a step, down to
// steps well under the bound above, which allows for any rate a round may
// still have to correct. (A rate error the prediction missed shows again
// in the next round at a like rate, and is corrected then.)
constexpr double largest_rate_wander = 1e-6;

inline double surprise_threshold(double tolerance_seconds, double elapsed,
                                 double brackets_seconds) noexcept {
    return 0.5 * tolerance_seconds + largest_rate_wander * elapsed + brackets_seconds;
}

// Algorithm: between two ticks the system file time shows the value of the
// last edge, and that lag of up to a tick hides a step under a tick from the
// check's bounds, unless the clock is read next to an edge. A step ahead
// moves the edges earlier: read just before the edge the calibration
// expects, the clock already shows it. A step back moves them later: read
// just after that edge, it does not show it yet. So each check reads about
// a check period after the last, next to an edge, alternately before and
// after it by the tolerance and a margin for a late wake-up: a step beyond
// that is seen at once. (On Windows the timers fire on the clock's own ticks
// anyway.)
class check_schedule {
public:
    // The delay from `now` (a file time under the calibration) to the next
    // check; the grid of tick values starts at the reference sync point.
    double next_delay(std::uint64_t now, bool now_known, const sync_point& reference,
                      double tolerance_seconds) noexcept {
        const double period = ms_to_seconds(check_interval_ms);
        const std::uint64_t step = reference.tick_increment();
        const std::uint64_t grid = reference.filetime();
        if (step == 0 || !now_known || now < grid) return period;
        const double units = static_cast<double>(file_time_units_per_second);
        const std::uint64_t target = now + static_cast<std::uint64_t>(period * units);
        const std::uint64_t edge = grid + ((target - grid) / step + 1) * step;
        const double beside = (tolerance_seconds + check_wake_margin_seconds) * units;
        m_before_edge = !m_before_edge;
        const double delay =
            (static_cast<double>(edge - now) + (m_before_edge ? -beside : beside)) / units;
        return delay > 0.0 ? delay : period;
    }

private:
    bool m_before_edge = false;  // the next check reads before its tick edge
};

}  // namespace internal
}  // namespace zel
