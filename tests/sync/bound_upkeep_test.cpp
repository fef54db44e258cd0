// The error bound as the tuner keeps it: its lines against true time, where
// the system clock runs off true time and zel's calibration off the system
// clock, and where the system clock is set or slewed.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <gtest/gtest.h>
#include <zel/internal/bound/bound_reckoning.hpp>

#include "fake_platform.hpp"
#include "fake_synchronizer.hpp"
#include "named_case.hpp"
#include "simulated_loop.hpp"

namespace {

using zel::bound_status;
using zel::internal::bound_at;
using zel::internal::bound_inputs;
using zel::internal::bound_terms;
using zel::internal::clock_error_source;
using zel::internal::clock_error_status;
using zel::internal::reckon_bound;

// A counter of 1 GHz, true time in ns from its zero; the system clock runs
// 10 ppm slow and starts 250 us behind (a daemon keeps it within its
// figure, and the figure is exact); zel re-anchors on the system clock
// every second, with a rate 6 ppm off the system clock's, inside what the
// tolerance lets it. Each republish clamps to the lines before, so a line
// may be carried on for long: it must not build up that rate error.
TEST(bound_lines, carried_lines_hold_true_time_when_the_calibration_rate_is_off) {
    constexpr double f = 1e9;
    constexpr std::uint64_t base = 134100000000000000ull;
    const auto system_ns = [](double true_ns) { return true_ns * (1 - 10e-6) - 250e3; };
    zel::error_bound_settings s;
    bound_terms held;
    bool has_held = false;
    int outside = 0;
    for (int second = 1; second <= 60; ++second) {
        const auto c = static_cast<std::int64_t>(second * f);
        bound_inputs in;
        in.calibration.point = zel::internal::sync_point(
            c, base + static_cast<std::uint64_t>(system_ns(c) / 100), 0, 0);
        in.calibration.set_frequency(f / (1 - 10e-6) * (1 + 6e-6));
        in.now = c;
        in.read_at = c;
        in.reading.status = clock_error_status::synchronised;
        in.reading.source = clock_error_source::chrony;
        in.reading.bound_seconds = std::fabs(static_cast<double>(c) - system_ns(c)) * 1e-9;
        in.reading.since_update_seconds = 0;
        in.own_error = 2e-6;
        held = reckon_bound(in, s, has_held ? &held : nullptr);
        ASSERT_EQ(held.status, bound_status::synchronised);
        has_held = true;
        // True time at ten instants up to the next republish.
        for (int tenth = 0; tenth < 10; ++tenth) {
            const double at = c + tenth * f / 10;
            const auto b = bound_at(held, static_cast<std::int64_t>(at));
            const double truth = static_cast<double>(base) + at / 100;
            if (truth < static_cast<double>(b.earliest) || truth > static_cast<double>(b.latest))
                ++outside;
        }
    }
    EXPECT_EQ(outside, 0);
}

// A daemon that measures the system clock once a second, exactly, and
// reports |UTC - system clock| as it was then, a microsecond wider; the
// system clock is set 2 ms ahead (unannounced, as a set the daemon has not
// measured yet), or slewed back toward UTC at the kernel's 500 ppm, as a
// daemon slews, or both, the one after the other. A slew keeps the
// interval; a set makes it disrupted until a figure measured after it;
// true time is inside every interval given.
enum class move { set, slew, set_then_slew };

struct move_case : zel_test::named_case<move_case> {
    zel::settings chosen;
    move kind;
};

class bound_through_moves : public ::testing::TestWithParam<move_case> {};

TEST_P(bound_through_moves, a_set_disrupts_a_slew_does_not_and_the_truth_holds) {
    const move_case& c = GetParam();
    zel_test::fake_machine os;
    os.clock.read_cost_ns = 20;
    os.clock.read_jitter_ns = 20;
    os.clock.time_increment = os.clock.time_adjustment = 10000;
    const bool sets = c.kind != move::slew;
    const bool slews = c.kind != move::set;
    // The clock starts 2 ms ahead when it is only to slew back.
    if (!sets) os.clock.step_units = 20000;
    zel_test::fake_synchronizer sync(c.chosen);
    sync.bound().want();
    const auto offset_ns = [&] {  // system clock - true time
        return static_cast<double>(os.system_ns_since_start() - os.true_ns);
    };
    double measured_at = -1;
    int outside = 0, disrupted = 0, intervals = 0;
    bool set = false, slewing = false;
    const double slew_at = sets ? 26.0 : 20.0;
    zel_test::simulated_loop loop(os);
    loop.run(40.0, [&](double now) {
        if (sets && now >= 20.0 && !set) {
            set = true;
            os.clock.step_units += 20000;
        }
        if (slews && now >= slew_at && !slewing) {
            slewing = true;
            os.slew_rate = -500e-6;
            os.slew_from_ns = os.true_ns;
        }
        if (slewing && offset_ns() <= 0) {
            os.clock.step_units = 0;  // reached: the slew ends there
            os.slew_rate = 0;
        }
        if (now - measured_at >= 1.0) {
            measured_at = now;
            os.clock_error.status = clock_error_status::synchronised;
            os.clock_error.source = clock_error_source::chrony;
            os.clock_error.bound_seconds = std::fabs(offset_ns()) * 1e-9 + 1e-6;
            os.clock_error.since_update_seconds = 0;
        }
        const std::int64_t at = os.true_counter();
        const auto b = bound_at(sync.bound().read(), at);
        if (now >= 20.0 && b.status == bound_status::disrupted) ++disrupted;
        if (!zel::bound_holds(b.status)) return;
        ++intervals;
        const double truth =
            static_cast<double>(os.clock.start_filetime) + static_cast<double>(os.true_ns) / 100;
        if (truth < static_cast<double>(b.earliest) - 1 ||
            truth > static_cast<double>(b.latest) + 1)
            ++outside;
    });
    EXPECT_GT(intervals, 20);
    EXPECT_EQ(outside, 0);
    if (sets) {
        EXPECT_GT(disrupted, 0) << "the set went unseen";
    } else {
        EXPECT_EQ(disrupted, 0) << "a slew is no set";
    }
}

zel::settings stepping_over_precise_time() {
    zel::settings s = zel::settings::precise();
    s.mode = zel::tracking_mode::stepping;
    s.fitted_rate = false;
    s.tolerance_ns = 0;
    s.tolerance_us = 50;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    bound, bound_through_moves,
    ::testing::Values(
        move_case{{"set_stepping"}, stepping_over_precise_time(), move::set},
        move_case{{"slew_stepping"}, stepping_over_precise_time(), move::slew},
        move_case{{"set_then_slew_stepping"}, stepping_over_precise_time(), move::set_then_slew},
        move_case{{"set_precise"}, zel::settings::precise(), move::set},
        move_case{{"slew_precise"}, zel::settings::precise(), move::slew},
        move_case{{"set_then_slew_precise"}, zel::settings::precise(), move::set_then_slew}),
    zel_test::case_name());

}  // namespace
