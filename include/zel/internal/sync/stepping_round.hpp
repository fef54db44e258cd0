// The tuning round that corrects the rate in steps: it measures the drift
// of the counter-based clock since the reference, filters it, and either
// corrects the rate and moves the reference to the fresh point (the time
// may step back by the drift), or predicts when to look again.
#pragma once

#include <cstddef>
#include <memory>

#include "../../file_time.hpp"
#include "../config.hpp"
#include "../numeric.hpp"
#include "clock_check.hpp"
#include "filters.hpp"
#include "fitted_line.hpp"
#include "round_policy.hpp"

namespace zel {
namespace internal {

// The largest rate error one round corrects.
constexpr double max_rate_correction = 1e-5;

// The correction a round makes for a rate error: none below the smallest
// one corrected, at most max_rate_correction either way.
inline double rate_correction(double error, double min_rate_error) noexcept {
    double abs_error = absolute(error);
    if (min_rate_error > abs_error) return 0.0;
    abs_error = smaller(abs_error, max_rate_correction);
    return error < 0 ? -abs_error : abs_error;
}

// A drift on or outside the tolerance either way is corrected.
inline bool out_of_tolerance(double drift, double tolerance) noexcept {
    return !strictly_between(-tolerance, drift, tolerance);
}

struct stepping_limits {
    double tolerance;        // the working tolerance, s
    double given_tolerance;  // the tolerance given, s
    double min_rate_error;   // the smallest rate error corrected
    double min_interval;     // s
    double max_interval;     // s
    double default_delay;    // s
    bool fitted;             // the rate from a fit over recent points
    double nominal_units_per_count;
};

// The drift filter of the stepping rounds: a median of three rounds drops a
// single wild one, and the exponential smoother, giving the old value 0.6,
// damps what is left.
constexpr std::size_t drift_median_window = 3;
constexpr double drift_smoothing_old_weight = 0.6;

class stepping_round final : public round_policy {
public:
    static std::unique_ptr<round_policy> make(const policy_inputs& in) {
        return std::unique_ptr<round_policy>(new stepping_round(
            in.filter, stepping_limits{in.tolerance, in.given_tolerance, in.min_rate_error,
                                       in.min_interval, in.max_interval, in.default_delay,
                                       in.fitted, in.nominal_units_per_count}));
    }

    // The filter chain is the synchronizer's, which resets it at every
    // publication.
    stepping_round(multi_filter& filter, const stepping_limits& limits) noexcept
        : m_filter(filter), m_limits(limits), m_fit(limits.fitted ? fit_capacity : 2) {}

    double first_delay() const noexcept override { return m_limits.default_delay; }

    void published(const sync_point& reference, bool resynced) noexcept override {
        m_last_round.valid = false;
        if (resynced) m_fit.restart(reference);
    }

    // Algorithm: with a fresh sync point p and the reference r,
    //   elapsed  = p.filetime - r.filetime           (system time, seconds)
    //   raw_diff = (p.counter - r.counter) / f - elapsed
    // where f is the published frequency; raw_diff > 0 means the counter
    // clock ran ahead, i.e. f is too low. Drift since the last round (or,
    // in the first one, since r) beyond the step bound (step_threshold) is
    // a step of the system clock, not a rate error: re-anchor at p, rate
    // unchanged; unless the last round went beyond it at a like rate, which
    // makes it a rate error: correct f by it, clipped to +-10 ppm as below,
    // and publish p. Otherwise the filter chain (median of 3, then
    // exponential) gives d, and the rate error e = d / elapsed.
    //   |d| >= tolerance: publish p with f * (1 + e), e clipped to +-10 ppm
    //                     and 0 below min_rate_error; look again in 0.5 s.
    //   |d| <  tolerance: keep the reference; look again when the raw or the
    //                     filtered drift, growing at its present rate, would
    //                     reach the tolerance, within [min, max] interval.
    // A changed tick increment, an announced time change, a system time that
    // went back and a counter behind the reference re-anchor as well.
    ZEL_COLD round_decision decide(const round_input& in) override {
        const sync_point& p = in.fresh;
        const sync_point& r = in.reference;
        const double f = in.current.frequency;
        const double delay = m_limits.default_delay;
        // The system time went back since the reference: it was set without
        // an announcement, and the elapsed time below would wrap.
        if (in.clock_set || p.filetime() < r.filetime()) return resync(delay);

        const double counter_elapsed =
            static_cast<double>(counter_difference(p.counter(), r.counter())) / f;
        const double elapsed = static_cast<double>(p.filetime() - r.filetime()) /
                               static_cast<double>(file_time_units_per_second);
        if (counter_elapsed < 0.0) {
            m_fit.restart(p);
            return publish(f, p, delay);
        }

        // Positive when the counter-based clock ran ahead: f is too low.
        const double raw_diff = counter_elapsed - elapsed;
        // A step shows as drift that came all at once: it is looked for in
        // the drift since the last round under this reference, which grew at
        // the rate error only, however old the reference is.
        const double new_drift = m_last_round.valid ? raw_diff - m_last_round.raw_diff : raw_diff;
        const double new_elapsed = m_last_round.valid ? elapsed - m_last_round.elapsed : elapsed;
        const double new_rate = new_drift / new_elapsed;
        const double brackets = static_cast<double>(p.accuracy() + r.accuracy()) / f;
        round_record record;
        record.elapsed = elapsed;
        record.raw_diff = raw_diff;
        record.frequency = f;
        record.offset = raw_diff;
        record.accuracy = brackets;
        // Beyond the step bound: a step of the system clock, or a rate error
        // larger than a round corrects (a nominal rate far off). A step is a
        // one-off, a rate error comes back in the next round at about the
        // same rate. So such a round re-anchors and keeps the rate, which a
        // step says nothing about; one that follows it at a like rate
        // corrects the rate instead, by what a round may.
        if (absolute(new_drift) > step_threshold(m_limits.given_tolerance, max_rate_correction,
                                                 new_elapsed, brackets) ||
            (m_last_round.valid &&
             absolute(new_drift - predicted_drift(new_elapsed)) >
                 surprise_threshold(m_limits.given_tolerance, new_elapsed, brackets))) {
            const bool like_the_last =
                m_beyond_rate != 0.0 && (new_rate < 0) == (m_beyond_rate < 0) &&
                absolute(new_rate - m_beyond_rate) <= 0.5 * absolute(m_beyond_rate);
            m_beyond_rate = new_rate;
            if (!like_the_last) return resync(delay);
            record.filtered_diff = raw_diff;
            record.error = new_rate;
            m_fit.restart(p);
            return reported(publish(corrected(new_rate, f), p, delay), record);
        }
        m_beyond_rate = 0.0;
        m_last_round = last_round{true, raw_diff, elapsed};
        m_fit.add(p);

        m_filter.filter(raw_diff);
        const double filtered_diff = m_filter.value();
        const double error = filtered_diff / elapsed;
        record.filtered_diff = filtered_diff;
        record.error = error;

        if (out_of_tolerance(filtered_diff, m_limits.tolerance)) {
            return reported(publish(next_frequency(error, f), p, delay), record);
        }

        // When would the raw and the filtered drift, growing at their present
        // rates, reach the tolerance? The earlier of the two wins.
        const double tolerance = m_limits.tolerance;
        const double raw_rate = raw_diff / elapsed;
        double raw_next = (tolerance - absolute(raw_diff)) / absolute(raw_rate);
        raw_next = larger(m_limits.min_interval, raw_next);
        double next = error == 0.0 ? 0.0 : (tolerance - absolute(filtered_diff)) / absolute(error);
        next = larger(m_limits.min_interval, next);
        record.filtered_next = next;
        record.raw_next = raw_next;

        round_decision kept;
        const double worst_case_tune = smaller(raw_next, next);
        kept.delay = worst_case_tune < delay ? worst_case_tune
                                             : smaller(worst_case_tune, m_limits.max_interval);
        return reported(kept, record);
    }

private:
    static round_decision resync(double delay) noexcept {
        round_decision d;
        d.action = round_decision::resync;
        d.delay = delay;
        return d;
    }

    static round_decision publish(double frequency, const sync_point& p, double delay) noexcept {
        round_decision d;
        d.action = round_decision::publish;
        d.next.point = p;
        d.next.set_frequency(frequency);
        d.reference = p;
        d.delay = delay;
        return d;
    }

    static round_decision reported(round_decision d, round_record record) noexcept {
        record.next_round = d.delay;
        d.report = true;
        d.record = record;
        return d;
    }

    // The drift since the last round that the rate it measured since the
    // reference explains.
    double predicted_drift(double new_elapsed) const noexcept {
        if (!(m_last_round.elapsed > 0.0)) return 0.0;
        return m_last_round.raw_diff / m_last_round.elapsed * new_elapsed;
    }

    double corrected(double error, double f) const noexcept {
        return (1.0 + rate_correction(error, m_limits.min_rate_error)) * f;
    }

    // The fitted rate, when the fit has points enough, else the one-round
    // correction.
    double next_frequency(double error, double f) const noexcept {
        if (m_limits.fitted && m_fit.size() >= 2) {
            const line l =
                m_fit.fitted(0.0, m_limits.nominal_units_per_count, largest_clock_rate_error);
            if (l.slope > 0.0) return static_cast<double>(file_time_units_per_second) / l.slope;
        }
        return corrected(error, f);
    }

    multi_filter& m_filter;
    stepping_limits m_limits;
    point_fit m_fit;
    double m_beyond_rate = 0.0;  // of the last round beyond the step bound, else 0
    // The drift the last round measured against the reference, once a round
    // has since the last publication.
    struct last_round {
        bool valid;
        double raw_diff;
        double elapsed;
    } m_last_round{false, 0.0, 0.0};
};

}  // namespace internal
}  // namespace zel
