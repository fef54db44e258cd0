// The stepping round: its decisions as values (predict, correct, re-anchor)
// from sync points and a calibration, and one round of the synchronizer on
// scripted sync points: what it publishes, reports and returns.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "fake_synchronizer.hpp"
#include "named_case.hpp"
#include "sample_log.hpp"
#include "time_constants.hpp"

namespace {

using zel::internal::monitor_sample;
using zel::internal::round_decision;
using zel::internal::sync_point;
using zel::internal::time_data;
using zel_test::current;
using zel_test::fake_machine;

constexpr double f = 1e9;  // one count per nanosecond keeps the points exact
constexpr std::uint64_t inc = zel_test::default_tick_increment;
constexpr std::int64_t ref_counter = 5000000000;
constexpr std::uint64_t ref_filetime = 134100000000000000ull;

// A point `elapsed` seconds of system time after the reference, with the
// counter `raw_diff` seconds ahead of that.
sync_point point_after(double elapsed, double raw_diff, std::uint64_t step = inc) {
    const std::uint64_t filetime =
        ref_filetime + static_cast<std::uint64_t>(std::llround(elapsed * 1e7));
    const std::int64_t counter = ref_counter + std::llround((elapsed + raw_diff) * f);
    return sync_point(counter, filetime, 1, step);
}

::testing::AssertionResult close_to(double actual, double expected) {
    if (actual == expected || std::fabs(actual - expected) <= 1e-9 * std::fabs(expected) + 1e-18) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actual << " is not " << expected;
}

// ---- The stepping round as a value ----

// The default settings' limits: 37.5 us worked to of 50 us, rates corrected
// from 1e-7, rounds 10 ms to 10 s apart, 0.5 s after a publication.
zel::internal::stepping_limits default_limits() {
    return zel::internal::stepping_limits{37.5e-6, 50e-6, 1e-7, 0.01, 10.0, 0.5, false, 1e7 / f};
}

// A stepping round with the synchronizer's filter chain (a median of three,
// then an exponential smoother keeping 0.6 of the old value), deciding
// against the calibration `f` at the reference.
struct stepping_policy {
    explicit stepping_policy(const zel::internal::stepping_limits& limits = default_limits())
        : filter(new zel::internal::median_filter(3)), round(filter, limits) {
        filter.add_filter(
            std::unique_ptr<zel::internal::abstract_filter>(new zel::internal::iir_filter(0.6)));
        calibration.point = reference;
        calibration.set_frequency(f);
        round.published(reference, true);
    }

    // The chain outputs `filtered` for the round's raw difference when
    // primed with two equal values v: median(v, v, raw) = v, and the
    // exponential smoother then gives 0.24 v + 0.4 v.
    void prime_filter(double filtered) {
        const double v = filtered / 0.64;
        filter.filter(v);
        filter.filter(v);
    }

    // A round `elapsed` seconds after the reference that follows one at a
    // quarter of it with a quarter of the drift, at the same rate, as rounds
    // of a steady counter do; the chain is primed to give `filtered`.
    round_decision decide_steady(double elapsed, double raw_diff, double filtered) {
        decide(point_after(elapsed / 4, raw_diff / 4));
        filter.reset();
        prime_filter(filtered);
        return decide(point_after(elapsed, raw_diff));
    }

    round_decision decide(const sync_point& fresh, bool clock_set = false) {
        return round.decide(zel::internal::round_input{fresh, calibration, reference,
                                                       fresh.counter() + 1000, clock_set});
    }

    // What the tuner does after a decision: publish it, or re-anchor.
    void apply(const round_decision& d, const sync_point& fresh) {
        if (d.action == round_decision::publish) {
            filter.reset();
            calibration = d.next;
            reference = d.reference;
            round.published(d.reference, false);
        } else if (d.action == round_decision::resync) {
            filter.reset();
            calibration.point = fresh;
            reference = fresh;
            round.published(fresh, true);
        }
    }

    zel::internal::multi_filter filter;
    zel::internal::stepping_round round;
    sync_point reference{ref_counter, ref_filetime, 40, inc};
    time_data calibration;
};

class stepping : public ::testing::Test, public stepping_policy {};

// Predictions: the reference stays, the delay follows the drift.
struct prediction_case : zel_test::named_case<prediction_case> {
    double elapsed, raw_diff, filtered_diff;
    double error, filtered_next, raw_next, delay;
};

class prediction : public stepping, public ::testing::WithParamInterface<prediction_case> {};

TEST_P(prediction, keeps_the_reference_and_predicts_the_earlier_delay) {
    const prediction_case& c = GetParam();
    const round_decision d = decide_steady(c.elapsed, c.raw_diff, c.filtered_diff);

    EXPECT_EQ(d.action, round_decision::keep);
    EXPECT_TRUE(close_to(d.delay, c.delay));
    EXPECT_GE(d.delay, 0.01);
    EXPECT_LE(d.delay, 10.0);
    ASSERT_TRUE(d.report);
    const zel::internal::round_record& r = d.record;
    EXPECT_TRUE(close_to(r.elapsed, c.elapsed));
    EXPECT_TRUE(close_to(r.raw_diff, c.raw_diff));
    EXPECT_TRUE(close_to(r.filtered_diff, c.filtered_diff));
    EXPECT_TRUE(close_to(r.error, c.error));
    EXPECT_EQ(r.frequency, f);
    EXPECT_TRUE(close_to(r.filtered_next, c.filtered_next));
    EXPECT_TRUE(close_to(r.raw_next, c.raw_next));
    EXPECT_EQ(r.next_round, d.delay) << "the sample says when the next round comes";
}

INSTANTIATE_TEST_SUITE_P(
    stepping_round, prediction,
    ::testing::Values(
        // 25 us to go at 6.25 us/s raw, 30 us at 3.75 us/s filtered.
        prediction_case{"raw_drift_reaches_the_tolerance_first", 2, 12.5e-6, 7.5e-6, 3.75e-6, 8, 4,
                        4},
        prediction_case{"slow_drift_waits_the_longest_interval", 2, 1e-6, 1e-6, 0.5e-6, 73, 73, 10},
        prediction_case{"raw_drift_already_past_the_tolerance", 2, 50e-6, 20e-6, 10e-6, 1.75, 0.01,
                        0.01},
        prediction_case{"negative_drift_counts_by_its_size", 2, -12.5e-6, -7.5e-6, -3.75e-6, 8, 4,
                        4},
        // A raw difference of exactly zero predicts never (a sample
        // shows 0 for it).
        prediction_case{"raw_diff_zero_follows_the_filtered_drift", 2, 0.0, 7.5e-6, 3.75e-6, 8,
                        std::numeric_limits<double>::infinity(), 8}),
    zel_test::case_name());

// Corrections: the filtered drift reached the tolerance.
struct correction_case : zel_test::named_case<correction_case> {
    double elapsed, filtered_diff;
    double new_frequency;
};

class correction : public stepping, public ::testing::WithParamInterface<correction_case> {};

TEST_P(correction, publishes_the_corrected_frequency_at_the_fresh_point) {
    const correction_case& c = GetParam();
    const sync_point fresh = point_after(c.elapsed, c.filtered_diff);
    const round_decision d = decide_steady(c.elapsed, c.filtered_diff, c.filtered_diff);

    EXPECT_EQ(d.action, round_decision::publish);
    EXPECT_EQ(d.delay, 0.5);
    EXPECT_TRUE(close_to(d.next.frequency, c.new_frequency));
    EXPECT_LE(std::fabs(d.next.frequency / f - 1.0), 1e-5 + 1e-12) << "within 10 ppm";
    EXPECT_EQ(d.next.point, fresh);
    EXPECT_EQ(d.reference, fresh) << "the fresh point is the new reference";
    EXPECT_FALSE(d.continuing) << "the time may step back by the drift";
    ASSERT_TRUE(d.report);
    EXPECT_TRUE(close_to(d.record.filtered_diff, c.filtered_diff));
    EXPECT_EQ(d.record.frequency, f) << "the frequency the interval was measured with";
    EXPECT_EQ(d.record.filtered_next, 0.0);
    EXPECT_EQ(d.record.raw_next, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    stepping_round, correction,
    ::testing::Values(correction_case{"capped_at_ten_ppm", 4, 80e-6, f*(1 + 1e-5)},
                      correction_case{"counter_behind_lowers_the_frequency", 10, -50e-6,
                                      f*(1 - 5e-6)},
                      correction_case{"just_past_the_tolerance", 10, 38e-6, f*(1 + 3.8e-6)},
                      // 4e-8 is below the smallest corrected error: same
                      // frequency, but still a new reference.
                      correction_case{"small_rate_error_only_moves_the_reference", 1000, 40e-6, f}),
    zel_test::case_name());

// The filter chain at work: a reset chain gives 0 first, and the median
// drops one wild round that the smoother alone would follow.
TEST_F(stepping, a_restarted_chain_gives_nothing_first_and_the_median_drops_a_wild_round) {
    struct round_case {
        double elapsed, raw_diff, filtered;
    };
    // median(0, 0, 1) = 0; median(0, 1, 12) = 1, smoothed 0.4;
    // median(1, 12, 3) = 3, smoothed 0.6 * 0.4 + 0.4 * 3.
    for (const round_case& c :
         {round_case{1, 1e-6, 0.0}, round_case{2, 12e-6, 0.4e-6}, round_case{3, 3e-6, 1.44e-6}}) {
        SCOPED_TRACE(c.elapsed);
        const round_decision d = decide(point_after(c.elapsed, c.raw_diff));
        EXPECT_EQ(d.action, round_decision::keep);
        EXPECT_TRUE(close_to(d.record.filtered_diff, c.filtered));
    }
}

TEST_F(stepping, the_first_round_after_a_publication_comes_back_soon) {
    const round_decision d = decide(point_after(0.5, 3e-6));
    EXPECT_EQ(d.action, round_decision::keep);
    EXPECT_EQ(d.delay, 0.01);
    EXPECT_EQ(d.record.filtered_diff, 0.0) << "a reset chain yields 0 first";
    EXPECT_EQ(d.record.error, 0.0);
    EXPECT_EQ(d.record.filtered_next, 0.01);
}

// Rounds that re-anchor, and a like-rate follow-up that corrects instead.
TEST_F(stepping, a_set_clock_or_a_time_gone_back_re_anchors_without_a_report) {
    prime_filter(20e-6);
    for (const round_decision& d :
         {decide(point_after(2, 30e-6), true), decide(point_after(-1, 0.0))}) {
        EXPECT_EQ(d.action, round_decision::resync);
        EXPECT_EQ(d.delay, 0.5);
        EXPECT_FALSE(d.report);
    }
}

TEST_F(stepping, a_counter_behind_the_reference_republishes_the_rate_unchanged) {
    const sync_point fresh(ref_counter - 1000, ref_filetime + 5000000, 1, inc);
    const round_decision d = decide(fresh);
    EXPECT_EQ(d.action, round_decision::publish);
    EXPECT_EQ(d.next.frequency, f);
    EXPECT_EQ(d.reference, fresh);
    EXPECT_EQ(d.delay, 0.5);
    EXPECT_FALSE(d.report);
}

// Beyond the step bound (the tolerance, 10 ppm of the interval and the
// brackets) a round re-anchors with the rate kept. The next one tells a
// step (a one-off) from a rate error beyond what a round corrects (it comes
// back at a like rate): only a like rate is corrected, by 10 ppm.
struct beyond_case : zel_test::named_case<beyond_case> {
    double first_rate;   // of the drift in the first round
    double second_rate;  // ... and in the one after it
    round_decision::kind second_action;
    double new_frequency;  // after the second round
};

class beyond_the_bound : public stepping, public ::testing::WithParamInterface<beyond_case> {};

TEST_P(beyond_the_bound, re_anchors_and_corrects_only_a_rate_that_comes_back) {
    const beyond_case& c = GetParam();
    const sync_point first = point_after(2, 2 * c.first_rate);
    const round_decision d1 = decide(first);
    EXPECT_EQ(d1.action, round_decision::resync);
    EXPECT_FALSE(d1.report);
    apply(d1, first);

    // Two seconds on from the re-anchored point.
    const sync_point second(first.counter() + std::llround((2.0 + 2 * c.second_rate) * f),
                            first.filetime() + 20000000, 1, inc);
    const round_decision d2 = decide(second);
    EXPECT_EQ(d2.action, c.second_action);
    apply(d2, second);
    EXPECT_TRUE(close_to(calibration.frequency, c.new_frequency));
    EXPECT_LE(std::fabs(calibration.frequency / f - 1.0), 1e-5 + 1e-12);
    if (c.second_action == round_decision::publish) {
        ASSERT_TRUE(d2.report);
        EXPECT_TRUE(close_to(d2.record.error, c.second_rate));
        EXPECT_EQ(reference, second);
    }
}

INSTANTIATE_TEST_SUITE_P(
    stepping_round, beyond_the_bound,
    ::testing::Values(
        beyond_case{"a_like_rate_is_corrected_by_ten_ppm", 100e-6, 100e-6, round_decision::publish,
                    f*(1 + 1e-5)},
        beyond_case{"a_like_negative_rate_too", -100e-6, -80e-6, round_decision::publish,
                    f*(1 - 1e-5)},
        beyond_case{"a_step_back_after_a_step_ahead_is_a_step", 100e-6, -100e-6,
                    round_decision::resync, f},
        beyond_case{"a_rate_far_off_the_last_is_a_step", 100e-6, 300e-6, round_decision::resync, f},
        // Within the bound the next round measures a drift as usual.
        beyond_case{"a_quiet_round_after_a_step", 100e-6, 1e-6, round_decision::keep, f}),
    zel_test::case_name());

// A longest interval below the default delay bounds only delays of half a
// second and more.
TEST(stepping_round_limits, a_short_longest_interval_bounds_only_the_longer_delays) {
    zel::internal::stepping_limits limits = default_limits();
    limits.max_interval = 0.2;
    struct delay_case {
        double raw;
        double delay;
    };
    // Raw and filtered drift both reach 37.5 us about 0.3 s later; a drift
    // that would wait 73 s waits 0.2 s.
    for (const delay_case& c :
         {delay_case{32.6e-6, (37.5e-6 - 32.6e-6) / (32.6e-6 / 2)}, delay_case{1e-6, 0.2}}) {
        SCOPED_TRACE(c.raw);
        stepping_policy s(limits);
        EXPECT_TRUE(close_to(s.decide_steady(2, c.raw, c.raw).delay, c.delay));
    }
}

// The bounds of a correction, as free functions of the drift and the rate
// error.
TEST(stepping_round_bounds, the_tolerance_is_out_of_it_and_the_correction_is_clipped) {
    const double t = zel_test::working_tolerance();
    ASSERT_DOUBLE_EQ(t, 37.5e-6);
    using zel::internal::out_of_tolerance;
    EXPECT_TRUE(out_of_tolerance(t, t));
    EXPECT_TRUE(out_of_tolerance(-t, t));
    EXPECT_FALSE(out_of_tolerance(std::nextafter(t, 0.0), t));
    EXPECT_FALSE(out_of_tolerance(std::nextafter(-t, 0.0), t));
    EXPECT_TRUE(out_of_tolerance(std::numeric_limits<double>::quiet_NaN(), t));

    using zel::internal::rate_correction;
    EXPECT_EQ(rate_correction(1e-7, 1e-7), 1e-7) << "exactly the smallest error is corrected";
    EXPECT_EQ(rate_correction(0.99e-7, 1e-7), 0.0);
    EXPECT_EQ(rate_correction(-3e-5, 1e-7), -1e-5);
    EXPECT_EQ(rate_correction(3e-5, 1e-7), 1e-5);
    EXPECT_EQ(rate_correction(0.0, 0.0), 0.0);
}

// ---- One round of the synchronizer ----

class tuning_round : public ::testing::Test {
protected:
    tuning_round() {
        sync.get_statistics().add_monitor_callback(&zel_test::monitor_log::callback, &monitor);
        sync.publish(f, reference);
    }

    // Scripts the round's sync point (one accepted attempt, bracket 2 wide,
    // centred on its counter) and the counter reading after it.
    sync_point script(const sync_point& p) {
        os.scripted = true;
        os.counter_script = {p.counter() - 1, p.counter() + 1, p.counter() + 2};
        os.filetime_script = {p.filetime() - p.tick_increment(), p.filetime()};
        return p;
    }

    // The rounds above; returns the last one's point.
    sync_point correcting_rounds() {
        for (const double elapsed : {0.5, 1.0, 12.0}) {
            script(point_after(elapsed, elapsed * 10e-6));
            sync.tune();
        }
        const sync_point fourth = script(point_after(24, 240e-6));
        EXPECT_EQ(sync.tune(), 0.5);
        return fourth;
    }

    fake_machine os;
    zel_test::fake_synchronizer sync{zel::settings()};
    zel_test::monitor_log monitor;
    const sync_point reference{ref_counter, ref_filetime, 40, inc};
};

TEST_F(tuning_round, a_round_that_keeps_the_reference_reports_and_returns_its_delay) {
    script(point_after(0.5, 3e-6));
    EXPECT_EQ(sync.tune(), 0.01);
    EXPECT_EQ(sync.reference(), reference);
    EXPECT_EQ(current(sync).point, reference);
    ASSERT_EQ(monitor.samples.size(), 1u);
    const monitor_sample& s = monitor.samples[0];
    EXPECT_TRUE(close_to(s.elapsed, 0.5));
    EXPECT_TRUE(close_to(s.raw_diff, 3e-6));
    EXPECT_EQ(s.filtered_diff, 0.0);
    EXPECT_EQ(s.frequency, f);
    EXPECT_EQ(s.next_round, 0.01);
}

// A counter 10 ppm fast, in rounds at 0.5, 1, 12 and 24 s: the fourth
// round's filtered drift, median(10, 120, 240) us smoothed onto 5.2 us,
// reaches the tolerance, and the synchronizer publishes the rate it gives
// at that round's point, which becomes the reference.
TEST_F(tuning_round, a_correcting_round_publishes_at_its_point) {
    const sync_point fourth = correcting_rounds();
    ASSERT_EQ(monitor.samples.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_LT(monitor.samples[i].filtered_diff, 37.5e-6) << "round " << i << " kept";
    }
    const double filtered = 0.6 * 5.2e-6 + 0.4 * 120e-6;
    const double corrected = f * (1 + filtered / 24);
    EXPECT_TRUE(close_to(sync.current_frequency(), corrected));
    EXPECT_TRUE(close_to(current(sync).frequency, corrected));
    EXPECT_EQ(current(sync).point, fourth);
    EXPECT_EQ(sync.reference(), fourth);
    EXPECT_TRUE(close_to(monitor.samples[3].filtered_diff, filtered));
    EXPECT_EQ(monitor.samples[3].frequency, f);
    EXPECT_EQ(monitor.samples[3].next_round, 0.5);
}

TEST_F(tuning_round, a_counter_behind_the_reference_republishes_unchanged) {
    const sync_point fresh = script(sync_point(ref_counter - 1000, ref_filetime + 5000000, 1, inc));
    EXPECT_EQ(sync.tune(), 0.5);
    EXPECT_EQ(sync.reference(), fresh);
    EXPECT_EQ(current(sync).frequency, f);
    EXPECT_TRUE(monitor.samples.empty());
}

TEST_F(tuning_round, a_pending_time_change_resynchronises_and_leaves_the_quit_pending) {
    const sync_point fresh = script(point_after(2, 30e-6));
    os.time_change_pending = true;
    os.quit_pending = true;

    EXPECT_EQ(sync.tune(), 0.5);
    EXPECT_EQ(sync.reference(), fresh);
    EXPECT_EQ(current(sync).point, fresh);
    EXPECT_EQ(current(sync).frequency, f);
    EXPECT_TRUE(monitor.samples.empty());
    EXPECT_FALSE(os.time_change_pending) << "taken by the round";
    EXPECT_TRUE(os.quit_pending) << "left for the loop";
}

TEST_F(tuning_round, a_changed_tick_increment_resynchronises_with_the_rescaled_frequency) {
    os.clock.time_increment = 100000;
    const sync_point fresh = script(point_after(2, 30e-6, 100000));
    EXPECT_EQ(sync.tune(), 0.5);
    EXPECT_EQ(sync.reference(), fresh);
    EXPECT_EQ(current(sync).frequency, f * (static_cast<double>(inc) / 100000.0));
    EXPECT_TRUE(monitor.samples.empty());
}

TEST_F(tuning_round, a_quit_during_the_round_lets_the_round_go_on_and_stays_pending) {
    os.quit_pending = true;
    script(point_after(2, 1e-6));
    sync.tune();
    EXPECT_EQ(monitor.samples.size(), 1u);
    EXPECT_TRUE(os.quit_pending);
}

// The observers hear of a round only once it has published: a callback that
// reads the calibration sees the one the round made, never the one before.
TEST_F(tuning_round, observers_hear_of_a_round_after_its_publication) {
    struct reader {
        const zel_test::fake_synchronizer* sync;
        std::vector<time_data> at_sync;
        std::vector<time_data> at_round;
        static void on_sync(zel::internal::sync_sample*, void* pv, int reason) {
            auto& self = *static_cast<reader*>(pv);
            if (reason == zel::internal::cb_sample) self.at_sync.push_back(current(*self.sync));
        }
        static void on_round(monitor_sample*, void* pv, int reason) {
            auto& self = *static_cast<reader*>(pv);
            if (reason == zel::internal::cb_sample) self.at_round.push_back(current(*self.sync));
        }
    } r{&sync, {}, {}};
    sync.get_statistics().add_sync_callback(&reader::on_sync, &r);
    sync.get_statistics().add_monitor_callback(&reader::on_round, &r);

    // Three rounds that keep, the fourth corrects.
    const sync_point fourth = correcting_rounds();

    ASSERT_EQ(r.at_sync.size(), 4u);
    ASSERT_EQ(r.at_round.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.at_sync[i].point, reference);
        EXPECT_EQ(r.at_round[i].point, reference);
    }
    for (const time_data& seen : {r.at_sync[3], r.at_round[3]}) {
        EXPECT_EQ(seen.point, fourth) << "the round's own publication";
        EXPECT_EQ(seen.frequency, sync.current_frequency());
        EXPECT_NE(seen.frequency, f);
    }

    // A re-anchoring at a set clock, likewise.
    const sync_point fresh = script(point_after(30, 300e-6));
    os.time_change_pending = true;
    sync.tune();
    ASSERT_EQ(r.at_sync.size(), 5u);
    EXPECT_EQ(r.at_sync[4].point, fresh);
}

}  // namespace
