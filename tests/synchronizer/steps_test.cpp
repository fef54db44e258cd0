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
#include "named_case.hpp"
#include "sample_log.hpp"
#include "simulated_loop.hpp"
#include "synchronizer_probe.hpp"
#include "time_constants.hpp"

namespace {

using zel_test::fake_machine;
using zel_test::simulated_loop;
using probe = zel_test::synchronizer_probe<>;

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
        zel::internal::file_time_at(sync.current(), zel::counter_value(os.true_counter()), &ft));
    return static_cast<double>(static_cast<std::int64_t>(ft - os.system_filetime())) / 1e7;
}

std::int64_t provider_time(const probe& sync, const fake_machine& os) {
    std::uint64_t ft = 0;
    zel::internal::file_time_at(sync.current(), zel::counter_value(os.true_counter()), &ft);
    return static_cast<std::int64_t>(ft);
}

TEST_P(clock_step, the_time_follows_the_system_clock_and_the_rate_stays) {
    const step_case& c = GetParam();
    fake_machine os;
    os.clock.counter_skew = 5e-6;
    os.clock.steps_move_edges = c.moves_edges;
    probe sync;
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
            if (error >= sync.m_tolerance) wrong_until = now;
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
    EXPECT_LT(worst_after, sync.m_tolerance) << "the time follows the stepped clock within 1 s";
    EXPECT_LT(frequency_change, 1e-7) << "a step is no rate error";
    const double step_back = c.step_units < 0 ? static_cast<double>(-c.step_units) / 1e7 : 0.0;
    EXPECT_LE(worst_drop, step_back + sync.m_tolerance) << "reads go back by the step at most";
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
        probe sync;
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

// The periodic check stays quiet while the calibration holds. A clock set
// to a value off the grid of its ticks shows it at once, whatever the step;
// one set by whole ticks shows it beyond the bounds: behind by more than a
// tick and the tolerance, or ahead by more than the tolerance.
TEST(clock_step_check, is_quiet_while_the_calibration_holds_and_answers_a_step) {
    using zel::internal::clock_check;
    struct check_case {
        std::int64_t step;
        clock_check expected;
    };
    for (const check_case& c :
         {check_case{0, clock_check::holds}, check_case{1, clock_check::off_grid},
          check_case{-1, clock_check::off_grid}, check_case{tick / 2, clock_check::off_grid},
          check_case{2 * tick, clock_check::out_of_bounds},
          check_case{-3 * tick, clock_check::out_of_bounds}}) {
        SCOPED_TRACE(c.step);
        fake_machine os;
        probe sync;
        for (int i = 0; i < 50; ++i) {
            os.advance(0.1);
            EXPECT_EQ(sync.check_system_time(), clock_check::holds) << "check " << i;
        }
        os.clock.step_units += c.step;
        EXPECT_EQ(sync.check_system_time(), c.expected);
    }
}

}  // namespace
