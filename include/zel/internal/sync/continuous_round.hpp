// The round that never steps: it adds each fresh sync point to a line
// fitted to the recent ones and steers the calibration onto that line over
// the interval to the next round, so that the time follows a slewing system
// clock without ever going back. Only a step of the system clock itself
// re-anchors at once.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "../../file_time.hpp"
#include "../numeric.hpp"
#include "fitted_line.hpp"
#include "round_policy.hpp"

namespace zel {
namespace internal {

// The rounds come at a steady pace (within the settings' shortest and
// longest interval), each adding a sync point to the fit. With the precise
// source a point costs a few microseconds, but every wake-up of the tuner
// costs tens of microseconds of a virtual machine's processor, so the round
// itself is the check for steps and slews: ten a second see a slew of
// 500 ppm before it has moved the clock 50 us. Over tick edges a point costs
// half a tick of polling on average, so the rounds are further apart.
constexpr double precise_round_seconds = 0.1;
constexpr double tick_round_seconds = 4.0;
// After the system clock's rate changed, rounds come this soon, until the
// fit has points enough on the new line.
constexpr double rate_change_round_seconds = 0.02;
// With the precise source, the second point on a new line is taken this long
// after the first.
constexpr double rate_change_baseline_seconds = 0.001;
// A round cannot know how long after its last counter reading a reader's
// counter reading is converted with the calibration it publishes; its new
// calibration starts this much ahead of the old one's line times the change
// of rate, so that for readers held up by less than this, no reading is
// earlier than one taken before it.
constexpr double reader_delay_covered_seconds = 0.01;
// ... but never by more than this share of the tolerance.
constexpr double largest_lead_share = 0.5;
// A round may steer over up to this many planned intervals, when the rounds
// came that much later than planned.
constexpr double late_round_factor = 10.0;
// Half a 100 ns unit, which the calibration is ahead of the line it steers
// to, so that the truncating conversion rounds to nearest.
constexpr double half_unit = 0.5;

struct continuous_limits {
    double given_tolerance;  // s
    double min_interval;     // s
    double max_interval;     // s
    bool fitted;             // a fit over recent points, else a line through the last two
    bool precise;            // points from the precise time: cheap, whenever wanted
    double nominal_units_per_count;
};

// The pace of the rounds.
inline double steady_round_delay(const continuous_limits& limits) noexcept {
    const double pace = limits.precise ? precise_round_seconds : tick_round_seconds;
    return larger(limits.min_interval, smaller(pace, limits.max_interval));
}

// The first calibration of a precise start: half a unit ahead of p, as every
// continuous calibration is.
inline sync_point half_unit_ahead(const sync_point& p, double frequency) noexcept {
    return sync_point(
        p.counter() - static_cast<std::int64_t>(half_unit * frequency /
                                                static_cast<double>(file_time_units_per_second)),
        p.filetime(), p.accuracy(), p.tick_increment());
}

class continuous_round final : public round_policy {
public:
    explicit continuous_round(const continuous_limits& limits) noexcept
        : m_limits(limits), m_fit(limits.fitted ? fit_capacity : 2) {}

    // A young fit over the precise time (a start, whose rate comes from two
    // points 5 ms apart, or a successor's one point) gets its next points
    // soon, as after a change of rate: left to the steady pace, a start's
    // rate error would build a few tenths of a microsecond by the first
    // round.
    double first_delay() const noexcept override {
        if (m_limits.precise && m_fit.size() < 4) {
            return larger(m_limits.min_interval, rate_change_round_seconds);
        }
        return steady_round_delay(m_limits);
    }

    void published(const sync_point& reference, bool resynced) noexcept override {
        if (resynced) m_fit.restart(reference);
    }

    static std::unique_ptr<round_policy> make(const policy_inputs& in) {
        return std::unique_ptr<round_policy>(new continuous_round(
            continuous_limits{in.given_tolerance, in.min_interval, in.max_interval, in.fitted,
                              in.precise, in.nominal_units_per_count}));
    }

    // A precise start: its calibration half a unit ahead, as every continuous
    // one is, and a fit that begins with both points.
    sync_point start_anchor(const sync_point& second, double frequency) const noexcept override {
        return half_unit_ahead(second, frequency);
    }
    void started(const sync_point& first, const sync_point& second) noexcept override {
        m_fit.restart(first);
        m_fit.add(second);
    }

    // Algorithm: the fit L is a least-squares line of the system file time
    // over the counter, through the last fit_capacity sync points. With a
    // fresh point p, its residual r = p.filetime - L(p.counter) says which
    // of three things happened since the last point q:
    //   |r| > tolerance + 1 % * (p - q) + brackets: the system clock was
    //       set (it cannot slew that fast): re-anchor at p at once, which
    //       the record says (stepped);
    //   |r| beyond the noise of a fit (four brackets, a quarter of the
    //       tolerance and what L may be off at p): the clock's rate
    //       changed (a slew began or ended), or it was set by less than the
    //       bound above: the fit restarts from q and p (with the precise
    //       source, from p and a second point p2 a millisecond later), and
    //       rounds come soon until it has points on the new line again;
    //   otherwise p joins the fit.
    // A slew that began or ended at some instant between q and p, changing
    // the rate by d, left p off L by d times the time from that instant to
    // p: between 0 and d * (p - q), with d's sign. p2 gives d, to within
    // the two brackets over the millisecond; d beyond 1 % is no slew, and
    // counts as 1 %. An r outside that range, by more than the tolerance,
    // the brackets and what L itself may be off at p, is a clock that was
    // set: it re-anchors at p2 at once (stepped), whatever the size.
    // The calibration steers onto L + 0.5 units: the conversion truncates to
    // whole 100 ns units, which then round to the nearest one.
    // Then, at the counter reading c now, the current calibration shows
    // T(c). The new one starts there, T'(c) = T(c) + delta, and runs at the
    // rate that reaches L at c + D, D being the delay to the next round
    // (stretched by the ratio of the last interval to the one planned for
    // it, when the last round came late):
    //     u' = (L(c + D) - T(c)) / D       (units per count)
    // kept within 1 % of L's own slope. Readers that still use the old one
    // after c see T, which a slower u' leaves below; delta = |u' - u| times
    // 10 ms covers that for readers up to 10 ms late, and costs picoseconds
    // at the rates a round changes by. While the clock catches up with a
    // slew (u' off u by up to 1 %) delta is held to half the tolerance.
    round_decision decide(const round_input& in) override {
        const sync_point& p = in.fresh;
        if (m_awaiting_second_point) {
            // The second point on a new line: it joins the restarted fit,
            // unless the two tell that the clock was set.
            m_awaiting_second_point = false;
            double drift = 0.0;
            if (set_since_last_round(in, drift)) {
                return stepped(drift / static_cast<double>(file_time_units_per_second),
                               m_off_line.since_last, in.current.frequency);
            }
            return steer(in, m_fit.newest(), 0.0, true);
        }
        const sync_point q = m_fit.newest();
        const double u = 1.0 / in.current.counts_per_100ns;
        const double units = static_cast<double>(file_time_units_per_second);
        const line published_line{in.current.point.counter(), in.current.point.filetime(), 0.0, u};
        if (in.clock_set || p.filetime() < in.reference.filetime()) {
            return stepped(published_line.at(p.counter(), p.filetime()) / units, 0.0,
                           in.current.frequency);
        }
        const double since_last =
            static_cast<double>(counter_difference(p.counter(), q.counter())) * u / units;
        const double brackets = static_cast<double>(p.accuracy() + q.accuracy()) * u;
        const double tolerance = m_limits.given_tolerance * units;
        const line before =
            m_fit.fitted(u, m_limits.nominal_units_per_count, largest_clock_rate_error);
        const double residual = -before.at(p.counter(), p.filetime());
        // The published calibration is a line too; its time at p, against
        // the system's.
        const double drift = published_line.at(p.counter(), p.filetime());
        const double step_bound =
            tolerance + largest_clock_rate_error * since_last * units + brackets + 1.0;
        if (absolute(residual) > step_bound && absolute(drift) > step_bound) {
            return stepped(drift / units, since_last, in.current.frequency);
        }
        // What the fit itself may be off at p counts too: a young fit, two
        // points a millisecond apart, is off by a tenth of a microsecond
        // 10 ms on, and would else restart on its own noise at every round
        // a check brings forward.
        const double noise =
            4.0 * brackets + 0.25 * tolerance + 1.0 + m_fit.accuracy_at(p.counter()) * u;
        if (m_limits.fitted && m_fit.size() >= 2 && absolute(residual) > noise) {
            if (m_limits.precise) {
                // The rate changed at some instant since q, so a line through
                // q mixes the two rates; a second point a millisecond after p
                // gives the new one at once, and costs no tick.
                m_off_line = off_line_point{residual, since_last, before.slope,
                                            m_fit.accuracy_at(p.counter()) * u};
                m_fit.restart(p);
                m_awaiting_second_point = true;
                round_decision wait;
                wait.remeasure_after = rate_change_baseline_seconds;
                return wait;
            }
            m_fit.restart(q);
        }
        m_fit.add(p);
        return steer(in, p, residual, false);
    }

private:
    // A point off the fit by more than its noise, which the next point
    // tells a slew from a set clock with.
    struct off_line_point {
        double residual = 0.0;      // units
        double since_last = 0.0;    // s, from the point before it
        double slope = 0.0;         // of the fit it is off, units per count
        double fit_accuracy = 0.0;  // how far that fit may be off at it, units
    };

    // Whether the first point on the new line is off the fit by more than
    // a slew since the point before it explains, given the fresh one, the
    // second; and then whether the calibration is off the clock by more
    // than the margin too (`drift`, in units, at the fresh point).
    bool set_since_last_round(const round_input& in, double& drift) const noexcept {
        const sync_point& first = m_fit.newest();
        const sync_point& p = in.fresh;
        const double counts = static_cast<double>(counter_difference(p.counter(), first.counter()));
        if (!(counts > 0.0) || !(m_off_line.slope > 0.0)) return false;
        const double u = 1.0 / in.current.counts_per_100ns;
        const double units = static_cast<double>(file_time_units_per_second);
        const double new_slope =
            static_cast<double>(static_cast<std::int64_t>(p.filetime() - first.filetime())) /
            counts;
        const double rate_change =
            larger(-largest_clock_rate_error,
                   smaller(new_slope / m_off_line.slope - 1.0, largest_clock_rate_error));
        const double rate_uncertainty =
            static_cast<double>(first.accuracy() + p.accuracy()) / counts;
        const double lever = m_off_line.since_last * units;
        const double explained = rate_change * lever;
        const double margin = m_limits.given_tolerance * units + rate_uncertainty * lever +
                              m_off_line.fit_accuracy +
                              static_cast<double>(first.accuracy() + p.accuracy()) * u + 1.0;
        const double r = m_off_line.residual;
        if (r >= smaller(0.0, explained) - margin && r <= larger(0.0, explained) + margin) {
            return false;
        }
        const line published_line{in.current.point.counter(), in.current.point.filetime(), 0.0, u};
        drift = published_line.at(p.counter(), p.filetime());
        return absolute(drift) > margin;
    }

    static round_decision stepped(double offset, double since_last, double frequency) noexcept {
        round_decision d;
        d.action = round_decision::resync;
        d.delay = rate_change_round_seconds;
        d.report = true;
        d.record.elapsed = since_last;
        d.record.raw_diff = offset;
        d.record.offset = offset;
        d.record.frequency = frequency;
        d.record.stepped = true;
        d.record.next_round = d.delay;
        return d;
    }

    // Publishes the calibration that steers from where the current one is
    // now onto the fit; `first` is the point the round began with.
    round_decision steer(const round_input& in, const sync_point& first, double residual,
                         bool second_point) {
        const sync_point& p = in.fresh;
        if (second_point) m_fit.add(p);
        const double u = 1.0 / in.current.counts_per_100ns;
        const double units = static_cast<double>(file_time_units_per_second);
        const double tolerance = m_limits.given_tolerance * units;
        const line published_line{in.current.point.counter(), in.current.point.filetime(), 0.0, u};
        line l = m_fit.fitted(u, m_limits.nominal_units_per_count, largest_clock_rate_error);
        // The conversion cuts to whole 100 ns units; half a unit above the
        // system's line, the cut rounds to the nearest unit instead.
        l.intercept += half_unit;

        const std::int64_t now = in.now;
        const double shown = published_line.at(now, p.filetime());
        // Soon while the fit is young, and with the precise source while the
        // calibration is still more than the tolerance off the line: a rate
        // held within 1 % of the line's catches up 200 us in 20 ms, and left
        // to the steady pace the rest would take another 0.1 s. (Over tick
        // edges each round polls for an edge; there the steady pace steers
        // the rest.)
        const bool catching_up =
            m_limits.precise && absolute(l.at(now, p.filetime()) - shown) > tolerance;
        const double delay = m_fit.size() < 4 || catching_up
                                 ? larger(m_limits.min_interval, rate_change_round_seconds)
                                 : steady_round_delay(m_limits);
        // The calibration reaches the line when the next round is due; a
        // round that comes later (its observers took long, the machine was
        // busy) would find it run on past the line at the rate that caught
        // up. So it steers over its own delay stretched by as much as the
        // last one was overrun, up to ten times. (Against the last interval
        // itself, the first round after a change of rate would steer over
        // the steady pace's 0.1 s where it plans 20 ms, and lag for longer.)
        double horizon = delay;
        if (m_steered && m_last_delay > 0.0) {
            const double interval =
                static_cast<double>(counter_difference(now, m_last_now)) * u / units;
            horizon = delay * larger(1.0, smaller(interval / m_last_delay, late_round_factor));
        }
        m_steered = true;
        m_last_now = now;
        m_last_delay = delay;
        const double ahead = horizon * units / l.slope;  // D, in counts
        const std::int64_t target_counter = now + static_cast<std::int64_t>(ahead);
        double next_u = (l.at(target_counter, p.filetime()) - shown) / ahead;
        next_u = larger(l.slope * (1.0 - largest_clock_rate_error),
                        smaller(next_u, l.slope * (1.0 + largest_clock_rate_error)));
        const double delta =
            smaller(absolute(next_u - u) * reader_delay_covered_seconds * units / l.slope,
                    largest_lead_share * tolerance);
        // The new reference: a whole file time and the counter reading at
        // which the new calibration shows it, no later than it should.
        const double start = shown + delta;
        const double whole = std::floor(start);
        const auto back = static_cast<std::int64_t>(std::ceil((start - whole) / next_u));
        round_decision d;
        d.action = round_decision::publish;
        d.next.point = sync_point(
            now - back, p.filetime() + static_cast<std::uint64_t>(static_cast<std::int64_t>(whole)),
            p.accuracy(), p.tick_increment());
        d.next.set_frequency(units / next_u);
        d.reference = p;
        d.continuing = true;
        d.delay = delay;
        d.report = true;
        const double drift = published_line.at(first.counter(), first.filetime());
        round_record& r = d.record;
        r.elapsed = static_cast<double>(p.filetime() - in.reference.filetime()) / units;
        r.raw_diff = drift / units;
        r.error = next_u / u - 1.0;
        r.frequency = in.current.frequency;
        r.offset = drift / units;
        r.residual = residual / units;
        r.fitted_frequency = units / (l.slope > 0.0 ? l.slope : u);
        r.span = static_cast<double>(counter_difference(p.counter(), m_fit.oldest().counter())) *
                 u / units;
        r.next_round = delay;
        r.accuracy = static_cast<double>(p.accuracy() + first.accuracy()) * u / units;
        return d;
    }

    continuous_limits m_limits;
    point_fit m_fit;
    bool m_awaiting_second_point = false;
    off_line_point m_off_line;    // the first point on the new line, while awaiting the second
    bool m_steered = false;       // a calibration was steered before
    std::int64_t m_last_now = 0;  // the counter when it was
    double m_last_delay = 0.0;    // s, to the round after it, as planned
};

}  // namespace internal
}  // namespace zel
