// Steps of the system clock, announced or not (a lost message, a watch that
// could not be set): the time follows the system clock again within a
// second, the rate is left alone, and the time a reader sees never goes back
// by more than the step. Steps under a tick matter most: the system file
// time hides them behind its own lag of up to a tick.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "fake_synchronizer.hpp"
#include "named_case.hpp"
#include "sample_log.hpp"
#include "simulated_loop.hpp"
#include "time_constants.hpp"

namespace {

using zel_test::fake_machine;
using zel_test::simulated_loop;
using probe = zel_test::fake_synchronizer;
using zel_test::current;

constexpr std::int64_t tick = zel_test::default_tick_increment;

struct step_case : zel_test::named_case<step_case> {
    std::int64_t step_units;
    bool announced;
    bool moves_edges = false;  // Linux's system file time
};

class clock_step : public ::testing::TestWithParam<step_case> {};

// The calibration's time minus the system clock's, in seconds, right now.
double provider_error(const probe& sync, const fake_machine& os) {
    std::uint64_t ft = 0;
    EXPECT_TRUE(
        zel::internal::file_time_at(current(sync), zel::counter_value(os.true_counter()), &ft));
    return static_cast<double>(static_cast<std::int64_t>(ft - os.system_filetime())) / 1e7;
}

std::int64_t provider_time(const probe& sync, const fake_machine& os) {
    std::uint64_t ft = 0;
    zel::internal::file_time_at(current(sync), zel::counter_value(os.true_counter()), &ft);
    return static_cast<std::int64_t>(ft);
}

TEST_P(clock_step, the_time_follows_the_system_clock_and_the_rate_stays) {
    const step_case& c = GetParam();
    fake_machine os;
    os.clock.counter_skew = 5e-6;
    os.clock.steps_move_edges = c.moves_edges;
    probe sync{zel::settings()};
    simulated_loop loop(os);

    constexpr double step_at = 120.0;  // well after the rate has converged
    double frequency_before = 0.0;
    double worst_after = 0.0;  // largest |error| from a second after the step
    double worst_drop = 0.0;   // largest backward jump a reader sees, in seconds
    double wrong_until = step_at;
    double frequency_change = 0.0;
    bool stepped = false;
    std::int64_t last_time = 0;
    loop.run(150.0, [&](double now) {
        const std::int64_t time = provider_time(sync, os);
        if (last_time != 0) {
            worst_drop = std::max(worst_drop, static_cast<double>(last_time - time) / 1e7);
        }
        if (!stepped && now >= step_at) {
            frequency_before = sync.current_frequency();
            os.clock.step_units += c.step_units;
            if (c.announced) os.time_change_pending = true;
            stepped = true;
        } else if (stepped) {
            const double error = std::fabs(provider_error(sync, os));
            if (error >= zel_test::working_tolerance()) wrong_until = now;
            if (now >= step_at + 1.0) worst_after = std::max(worst_after, error);
            frequency_change = std::max(
                frequency_change, std::fabs(sync.current_frequency() / frequency_before - 1.0));
        }
        last_time = provider_time(sync, os);
    });

    ASSERT_TRUE(stepped);
    std::cout << "[ step ] " << c.name << ": wrong for " << wrong_until - step_at
              << " s, worst from 1 s after " << worst_after * 1e6 << " us, frequency moved "
              << frequency_change * 1e6 << " ppm, largest backward jump " << worst_drop << " s\n";
    EXPECT_LT(worst_after, zel_test::working_tolerance())
        << "the time follows the stepped clock within 1 s";
    EXPECT_LT(frequency_change, 1e-7) << "a step is no rate error";
    const double step_back = c.step_units < 0 ? static_cast<double>(-c.step_units) / 1e7 : 0.0;
    EXPECT_LE(worst_drop, step_back + zel_test::working_tolerance())
        << "reads go back by the step at most";
}

constexpr std::int64_t ms = 10000;  // in 100 ns units

INSTANTIATE_TEST_SUITE_P(synchronizer, clock_step,
                         ::testing::Values(step_case{"one_ms_ahead", ms, false},
                                           step_case{"one_ms_ahead_announced", ms, true},
                                           step_case{"one_ms_behind", -ms, false},
                                           step_case{"one_ms_behind_announced", -ms, true},
                                           step_case{"ten_ms_ahead", 10 * ms, false},
                                           step_case{"ten_ms_ahead_announced", 10 * ms, true},
                                           step_case{"ten_ms_behind", -10 * ms, false},
                                           step_case{"ten_ms_behind_announced", -10 * ms, true},
                                           step_case{"twenty_ms_ahead", 20 * ms, false},
                                           step_case{"twenty_ms_ahead_announced", 20 * ms, true},
                                           step_case{"twenty_ms_behind", -20 * ms, false},
                                           step_case{"twenty_ms_behind_announced", -20 * ms, true},
                                           step_case{"five_seconds_ahead", 5000 * ms, false},
                                           step_case{"five_seconds_ahead_announced", 5000 * ms,
                                                     true},
                                           step_case{"twenty_seconds_behind", -20000 * ms, false},
                                           step_case{"three_ticks_behind", -3 * tick, false}),
                         zel_test::case_name());

// The same steps where the values keep to their grid and the edges move.
INSTANTIATE_TEST_SUITE_P(edges_move, clock_step,
                         ::testing::Values(step_case{"one_ms_ahead", ms, false, true},
                                           step_case{"one_ms_behind", -ms, false, true},
                                           step_case{"ten_ms_ahead", 10 * ms, false, true},
                                           step_case{"ten_ms_behind", -10 * ms, false, true},
                                           step_case{"twenty_ms_ahead", 20 * ms, false, true},
                                           step_case{"twenty_ms_behind", -20 * ms, false, true},
                                           step_case{"five_seconds_ahead", 5000 * ms, false, true}),
                         zel_test::case_name());

// The round itself knows a step when it sees one: even without the periodic
// check, a clock that went back (whose elapsed time would wrap) or jumped
// further than any rate error explains re-anchors with the rate unchanged
// and reports no round.
TEST(clock_step_in_a_round, is_taken_for_a_step_not_for_a_rate_error) {
    for (const std::int64_t step : {std::int64_t{-200000000}, std::int64_t{10000000}}) {
        SCOPED_TRACE(step);
        fake_machine os;
        probe sync{zel::settings()};
        zel_test::monitor_log log;
        sync.get_statistics().add_monitor_callback(&zel_test::monitor_log::callback, &log);
        const double f = sync.current_frequency();
        os.advance(2.0);
        os.clock.step_units += step;
        EXPECT_EQ(sync.tune(), sync.default_delay());
        EXPECT_EQ(sync.current_frequency(), f);
        EXPECT_TRUE(log.samples.empty());
        EXPECT_LT(std::fabs(provider_error(sync, os)), 1e-5);
    }
}

// ---- The periodic check ----

// The check's verdict on one reading of the system clock between two counter
// readings 2 units apart, under a calibration of one count per nanosecond
// whose reference starts the grid of tick values. The calibration shows
// `shown` units past the tenth tick at the first reading.
struct reading_case : zel_test::named_case<reading_case> {
    std::int64_t shown;         // units past the tenth tick
    std::int64_t system_ticks;  // the system clock's value, in ticks past the reference
    std::int64_t system_off;    // ... and units off that grid
    zel::internal::clock_check expected;
};

class tick_clock_reading : public ::testing::TestWithParam<reading_case> {};

TEST_P(tick_clock_reading, tells_a_set_clock_from_one_that_holds) {
    const reading_case& c = GetParam();
    constexpr double tolerance = 50e-6;  // 500 units
    constexpr std::uint64_t base = 134100000000000000ull + 777;
    const zel::internal::sync_point reference(1000000000, base, 40, tick);
    zel::internal::time_data td;
    td.point = reference;
    td.set_frequency(1e9);
    const std::int64_t before = reference.counter() + (10 * tick + c.shown) * 100;
    const std::uint64_t system =
        base + static_cast<std::uint64_t>(c.system_ticks * tick + c.system_off);
    EXPECT_EQ(
        zel::internal::check_tick_clock(td, zel::counter_value(before), system,
                                        zel::counter_value(before + 200), reference, tolerance),
        c.expected);
}

using zel::internal::clock_check;

INSTANTIATE_TEST_SUITE_P(
    check_tick_clock, tick_clock_reading,
    ::testing::Values(
        reading_case{"mid_tick_shows_the_last_edge", tick / 2, 10, 0, clock_check::holds},
        reading_case{"right_after_the_edge", 1, 10, 0, clock_check::holds},
        // The clock is ahead by 300 units, within the tolerance, and shows
        // the next edge already.
        reading_case{"ahead_within_the_tolerance", tick - 300, 11, 0, clock_check::holds},
        reading_case{"one_unit_off_the_grid", tick / 2, 10, 1, clock_check::off_grid},
        reading_case{"one_unit_back_off_the_grid", tick / 2, 10, -1, clock_check::off_grid},
        reading_case{"half_a_tick_off_the_grid", tick / 2, 10, tick / 2, clock_check::off_grid},
        reading_case{"a_tick_ahead", tick / 2, 11, 0, clock_check::out_of_bounds},
        reading_case{"ahead_beyond_the_tolerance_at_the_edge", tick - 600, 11, 0,
                     clock_check::out_of_bounds},
        reading_case{"lagging_more_than_a_tick_and_the_tolerance", 600, 9, 0,
                     clock_check::out_of_bounds},
        reading_case{"lagging_a_tick_and_less_than_the_tolerance", 400, 9, 0, clock_check::holds}),
    zel_test::case_name());

// The precise clock has no lag: the calibration may be off it by the
// tolerance and one unit either way.
TEST(check_precise_clock, allows_the_tolerance_and_a_unit_either_way) {
    constexpr double tolerance = 50e-6;  // 500 units
    const zel::internal::sync_point reference(1000000000, 134100000000000000ull, 40, tick);
    zel::internal::time_data td;
    td.point = reference;
    td.set_frequency(1e9);
    const zel::counter_value before(reference.counter() + 100000);  // 1000 units on
    const zel::counter_value after(reference.counter() + 100200);
    struct precise_case {
        std::int64_t system;  // units past the reference
        clock_check expected;
    };
    for (const precise_case& c :
         {precise_case{1001, clock_check::holds}, precise_case{1000 - 501, clock_check::holds},
          precise_case{1002 + 501, clock_check::holds},
          precise_case{1000 - 502, clock_check::out_of_bounds},
          precise_case{1002 + 502, clock_check::out_of_bounds}}) {
        SCOPED_TRACE(c.system);
        EXPECT_EQ(zel::internal::check_precise_clock(
                      td, before, reference.filetime() + static_cast<std::uint64_t>(c.system),
                      after, tolerance),
                  c.expected);
    }
}

// The synchronizer's check stays quiet while the calibration holds. A clock
// set off the grid of its ticks re-synchronises at once, and the round comes
// after the default delay; one set by whole ticks beyond the bounds brings
// the round forward to now, which tells a step from a rate error.
TEST(clock_step_check, is_quiet_while_the_calibration_holds_and_answers_a_step) {
    struct check_case {
        std::int64_t step;
        bool resynchronised;
        double round_delay;  // below 0: the round is not armed
    };
    for (const check_case& c :
         {check_case{0, false, -1.0}, check_case{1, true, 0.5}, check_case{-1, true, 0.5},
          check_case{tick / 2, true, 0.5}, check_case{2 * tick, false, 0.0},
          check_case{-3 * tick, false, 0.0}}) {
        SCOPED_TRACE(c.step);
        fake_machine os;
        probe sync{zel::settings()};
        for (int i = 0; i < 50; ++i) {
            os.advance(0.1);
            sync.check();
        }
        EXPECT_TRUE(os.armings.empty()) << "no round armed while the calibration holds";
        const zel::internal::sync_point before = sync.reference();
        os.clock.step_units += c.step;
        sync.check();
        EXPECT_EQ(sync.reference() != before, c.resynchronised);
        const fake_machine::arming* round = os.last_arming("round");
        if (c.round_delay < 0.0) {
            EXPECT_EQ(round, nullptr);
        } else {
            ASSERT_NE(round, nullptr);
            EXPECT_EQ(round->delay, c.round_delay);
        }
    }
}

}  // namespace
