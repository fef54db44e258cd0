// One tuning round's decision, on scripted sync points: predict, correct,
// republish or re-synchronise, what it reports, and the delay it returns.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "named_case.hpp"
#include "sample_log.hpp"
#include "synchronizer_probe.hpp"
#include "time_constants.hpp"

namespace {

using zel::internal::monitor_sample;
using zel::internal::sync_point;
using zel_test::fake_machine;
using probe = zel_test::synchronizer_probe<>;

constexpr double f = 1e9;  // one count per nanosecond keeps the scripts exact
constexpr std::uint64_t inc = zel_test::default_tick_increment;
constexpr std::int64_t ref_counter = 5000000000;
constexpr std::uint64_t ref_filetime = 134100000000000000ull;

class tuning_round : public ::testing::Test {
protected:
    explicit tuning_round(int max_interval_ms = zel::settings().max_interval_ms)
        : sync(with_max_interval(max_interval_ms)) {
        sync.get_statistics().add_monitor_callback(&zel_test::monitor_log::callback, &monitor);
        sync.publish(f, reference);
    }

    static zel::settings with_max_interval(int ms) {
        zel::settings s;
        s.max_interval_ms = ms;
        return s;
    }

    // The filter chain outputs `filtered` for the round's raw difference when
    // primed with two equal values v: median(v, v, raw) = v, and the
    // exponential smoother then gives 0.24 v + 0.4 v.
    void prime_filter(double filtered) {
        const double v = filtered / 0.64;
        sync.m_filter.filter(v);
        sync.m_filter.filter(v);
    }

    // Scripts the round's sync point: `elapsed` seconds of system time after
    // the reference, with the counter `raw_diff` seconds ahead of that.
    sync_point script_round(double elapsed, double raw_diff, std::uint64_t step = inc) {
        const std::uint64_t filetime =
            ref_filetime + static_cast<std::uint64_t>(std::llround(elapsed * 1e7));
        const std::int64_t counter = ref_counter + std::llround((elapsed + raw_diff) * f);
        return script_point(counter, filetime, step);
    }

    // One accepted attempt, bracket 2 wide, centred on the given counter.
    sync_point script_point(std::int64_t counter, std::uint64_t filetime,
                            std::uint64_t step = inc) {
        os.scripted = true;
        os.counter_script = {counter - 1, counter + 1};
        os.filetime_script = {filetime - step, filetime};
        return sync_point(counter, filetime, 1, step);
    }

    fake_machine os;
    probe sync;
    zel_test::monitor_log monitor;
    const sync_point reference{ref_counter, ref_filetime, 40, inc};
};

::testing::AssertionResult close_to(double actual, double expected) {
    if (std::fabs(actual - expected) <= 1e-9 * std::fabs(expected) + 1e-18) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actual << " is not " << expected;
}

// ---- Predictions: nothing is published, the delay follows the drift ----

struct prediction_case : zel_test::named_case<prediction_case> {
    double elapsed, raw_diff, filtered_diff;
    double error, filtered_next, raw_next, delay;
};

class prediction : public tuning_round, public ::testing::WithParamInterface<prediction_case> {};

TEST_P(prediction, reports_the_round_and_returns_the_earlier_delay) {
    const prediction_case& c = GetParam();
    prime_filter(c.filtered_diff);
    script_round(c.elapsed, c.raw_diff);

    EXPECT_TRUE(close_to(sync.tune(), c.delay));

    EXPECT_EQ(sync.m_sync_point, reference) << "the reference stays";
    ASSERT_EQ(monitor.samples.size(), 1u);
    const monitor_sample& s = monitor.samples[0];
    EXPECT_TRUE(close_to(s.elapsed, c.elapsed));
    EXPECT_TRUE(close_to(s.raw_diff, c.raw_diff));
    EXPECT_TRUE(close_to(s.filtered_diff, c.filtered_diff));
    EXPECT_TRUE(close_to(s.error, c.error));
    EXPECT_EQ(s.frequency, f);
    EXPECT_TRUE(close_to(s.filtered_next, c.filtered_next));
    EXPECT_TRUE(close_to(s.raw_next, c.raw_next));
}

INSTANTIATE_TEST_SUITE_P(tune, prediction,
                         ::testing::Values(
                             // 25 us to go at 6.25 us/s raw, 30 us at 3.75 us/s filtered.
                             prediction_case{"raw_drift_reaches_the_tolerance_first", 2, 12.5e-6,
                                             7.5e-6, 3.75e-6, 8, 4, 4},
                             prediction_case{"slow_drift_waits_the_longest_interval", 2, 1e-6, 1e-6,
                                             0.5e-6, 73, 73, 10},
                             prediction_case{"raw_drift_already_past_the_tolerance", 2, 50e-6,
                                             20e-6, 10e-6, 1.75, 0.01, 0.01},
                             prediction_case{"negative_drift_counts_by_its_size", 2, -12.5e-6,
                                             -7.5e-6, -3.75e-6, 8, 4, 4},
                             // A raw difference of exactly zero predicts never: the sample shows 0.
                             prediction_case{"raw_diff_zero_follows_the_filtered_drift", 2, 0.0,
                                             7.5e-6, 3.75e-6, 8, 0.0, 8}),
                         zel_test::case_name());

TEST_F(tuning_round, the_first_round_after_a_publication_comes_back_soon) {
    script_round(0.5, 3e-6);
    EXPECT_EQ(sync.tune(), 0.01);
    ASSERT_EQ(monitor.samples.size(), 1u);
    EXPECT_EQ(monitor.samples[0].filtered_diff, 0.0) << "a reset chain yields 0 first";
    EXPECT_EQ(monitor.samples[0].error, 0.0);
    EXPECT_EQ(monitor.samples[0].filtered_next, 0.01);
}

// ---- Corrections: the drift reached the tolerance ----

struct correction_case : zel_test::named_case<correction_case> {
    double elapsed, filtered_diff;
    double new_frequency;
};

class correction : public tuning_round, public ::testing::WithParamInterface<correction_case> {};

TEST_P(correction, publishes_the_corrected_frequency_at_the_new_point) {
    const correction_case& c = GetParam();
    prime_filter(c.filtered_diff);
    const sync_point fresh = script_round(c.elapsed, c.filtered_diff);

    EXPECT_EQ(sync.tune(), 0.5);

    EXPECT_TRUE(close_to(sync.current().frequency, c.new_frequency));
    EXPECT_EQ(sync.m_sync_point, fresh) << "the fresh point is the new reference";
    EXPECT_EQ(sync.m_filter.value(), 0.0) << "and the chain starts again";
    ASSERT_EQ(monitor.samples.size(), 1u);
    EXPECT_TRUE(close_to(monitor.samples[0].filtered_diff, c.filtered_diff));
    EXPECT_EQ(monitor.samples[0].frequency, f) << "the frequency the interval was measured with";
    EXPECT_EQ(monitor.samples[0].filtered_next, 0.0);
    EXPECT_EQ(monitor.samples[0].raw_next, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    tune, correction,
    ::testing::Values(correction_case{"capped_at_ten_ppm", 4, 80e-6, f*(1 + 1e-5)},
                      correction_case{"counter_behind_lowers_the_frequency", 10, -50e-6,
                                      f*(1 - 5e-6)},
                      // 4e-8 is below the smallest corrected error: same
                      // frequency, but still a new reference.
                      correction_case{"small_rate_error_only_moves_the_reference", 1000, 40e-6, f}),
    zel_test::case_name());

TEST(tune, tolerance_bounds_are_out_of_tolerance) {
    fake_machine os;
    probe sync;
    const double t = sync.m_tolerance;
    ASSERT_DOUBLE_EQ(t, 37.5e-6);
    EXPECT_TRUE(sync.out_of_tolerance(t));
    EXPECT_TRUE(sync.out_of_tolerance(-t));
    EXPECT_FALSE(sync.out_of_tolerance(std::nextafter(t, 0.0)));
    EXPECT_FALSE(sync.out_of_tolerance(std::nextafter(-t, 0.0)));
    EXPECT_TRUE(sync.out_of_tolerance(std::numeric_limits<double>::quiet_NaN()));

    EXPECT_EQ(sync.rate_correction(1e-7), 1e-7) << "exactly the smallest error is corrected";
    EXPECT_EQ(sync.rate_correction(0.99e-7), 0.0);
    EXPECT_EQ(sync.rate_correction(-3e-5), -1e-5);
}

// ---- Rounds that re-anchor without a measured drift ----

TEST_F(tuning_round, a_counter_behind_the_reference_republishes_unchanged) {
    const sync_point fresh = script_point(ref_counter - 1000, ref_filetime + 5000000);
    EXPECT_EQ(sync.tune(), 0.5);
    EXPECT_EQ(sync.m_sync_point, fresh);
    EXPECT_EQ(sync.current().frequency, f);
    EXPECT_TRUE(monitor.samples.empty());
}

TEST_F(tuning_round, a_pending_time_change_resynchronises_and_leaves_the_quit_pending) {
    prime_filter(20e-6);
    const sync_point fresh = script_round(2, 30e-6);
    os.time_change_pending = true;
    os.quit_pending = true;

    EXPECT_EQ(sync.tune(), 0.5);
    EXPECT_EQ(sync.m_sync_point, fresh);
    EXPECT_EQ(sync.current().frequency, f);
    EXPECT_EQ(sync.m_filter.value(), 0.0);
    EXPECT_TRUE(monitor.samples.empty());
    EXPECT_FALSE(os.time_change_pending) << "taken by the round";
    EXPECT_TRUE(os.quit_pending) << "left for the loop";
}

TEST_F(tuning_round, a_changed_tick_increment_resynchronises_with_the_rescaled_frequency) {
    os.clock.time_increment = 100000;
    const sync_point fresh = script_round(2, 30e-6, 100000);
    EXPECT_EQ(sync.tune(), 0.5);
    EXPECT_EQ(sync.m_sync_point, fresh);
    EXPECT_EQ(sync.current().frequency, f * (static_cast<double>(inc) / 100000.0));
    EXPECT_TRUE(monitor.samples.empty());
}

TEST_F(tuning_round, a_quit_during_the_round_lets_the_round_go_on_and_stays_pending) {
    os.quit_pending = true;
    script_round(2, 1e-6);
    sync.tune();
    EXPECT_EQ(monitor.samples.size(), 1u);
    EXPECT_TRUE(os.quit_pending);
}

// ---- A longest interval below the default delay ----

class short_max_interval : public tuning_round {
protected:
    short_max_interval() : tuning_round(200) {}
};

TEST_F(short_max_interval, bounds_only_delays_of_half_a_second_and_more) {
    // Raw and filtered drift both reach 37.5 us about 0.3 s later.
    const double raw = 32.6e-6;
    prime_filter(raw);
    script_round(2, raw);
    EXPECT_TRUE(close_to(sync.tune(), (sync.m_tolerance - raw) / (raw / 2)));

    // A drift that would wait 73 s waits 0.2 s.
    sync.publish(f, reference);
    prime_filter(1e-6);
    script_round(2, 1e-6);
    EXPECT_EQ(sync.tune(), 0.2);
}

}  // namespace
