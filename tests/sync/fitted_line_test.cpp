// The line fitted to recent sync points, as a value: its slope through points
// on a line, what a full fit drops, and the fallbacks where no rate the
// system clock could run at is found.
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include <zel/internal/sync/fitted_line.hpp>

#include "named_case.hpp"
#include "time_constants.hpp"

namespace {

using zel::internal::line;
using zel::internal::point_fit;
using zel::internal::sync_point;

constexpr std::int64_t c0 = 5000000000;
constexpr std::uint64_t t0 = 134100000000000000ull;
constexpr double nominal = 0.01;  // units per count: a 1 GHz counter

// The point `k` tenths of a second (10^8 counts) on, where the system clock
// runs at `slope` units per count from (c0, t0), off it by `off` units.
sync_point on_line(int k, double slope, std::int64_t off = 0) {
    const std::int64_t counts = static_cast<std::int64_t>(k) * 100000000;
    const auto units = static_cast<std::int64_t>(std::llround(static_cast<double>(counts) * slope));
    return sync_point(c0 + counts, t0 + static_cast<std::uint64_t>(units + off), 10,
                      zel_test::default_tick_increment);
}

struct slope_case : zel_test::named_case<slope_case> {
    double rate_offset;  // of the points' line from the nominal rate
    bool fitted;         // else the fallback
};

class fit_through_a_line : public ::testing::TestWithParam<slope_case> {};

TEST_P(fit_through_a_line, gives_its_slope_or_falls_back_beyond_the_rate_bound) {
    const slope_case& c = GetParam();
    const double slope = nominal * (1.0 + c.rate_offset);
    point_fit fit;
    fit.restart(on_line(0, slope));
    for (int k = 1; k < 8; ++k) fit.add(on_line(k, slope));
    const double fallback = nominal * (1.0 + 3e-6);
    const line l = fit.fitted(fallback, nominal, 1e-2);

    EXPECT_EQ(l.counter, c0) << "from the oldest point";
    EXPECT_EQ(l.filetime, t0);
    if (c.fitted) {
        EXPECT_NEAR(l.slope / slope - 1.0, 0.0, 1e-12);
        // Through every point, to a small fraction of a unit.
        for (int k = 0; k < 8; ++k) {
            const sync_point p = on_line(k, slope);
            EXPECT_NEAR(l.at(p.counter(), p.filetime()), 0.0, 1e-3) << "point " << k;
        }
    } else {
        EXPECT_EQ(l.slope, fallback);
        EXPECT_EQ(l.intercept, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(point_fit, fit_through_a_line,
                         ::testing::Values(slope_case{"nominal", 0.0, true},
                                           slope_case{"twenty_ppm_fast", 20e-6, true},
                                           slope_case{"a_slew_of_minus_500_ppm", -500e-6, true},
                                           slope_case{"just_within_one_percent", 0.0099, true},
                                           slope_case{"just_beyond_one_percent", 0.0101, false},
                                           slope_case{"two_percent_slow", -0.02, false}),
                         zel_test::case_name());

TEST(point_fit, a_full_fit_drops_its_oldest_point) {
    const double slope = nominal * (1.0 + 20e-6);
    point_fit fit(3);
    // A point far off the line, then three on it: once it is dropped the fit
    // is exact again.
    fit.restart(on_line(0, slope, 5000));
    fit.add(on_line(1, slope));
    fit.add(on_line(2, slope));
    EXPECT_EQ(fit.size(), 3);
    EXPECT_GT(std::fabs(fit.fitted(nominal, nominal, 1e-2).slope / slope - 1.0), 1e-6);

    fit.add(on_line(3, slope));
    EXPECT_EQ(fit.size(), 3);
    EXPECT_EQ(fit.oldest(), on_line(1, slope));
    EXPECT_EQ(fit.newest(), on_line(3, slope));
    EXPECT_NEAR(fit.fitted(nominal, nominal, 1e-2).slope / slope - 1.0, 0.0, 1e-12);
}

TEST(point_fit, fewer_than_two_points_or_one_counter_give_the_fallback_through_the_oldest) {
    point_fit fit;
    fit.restart(on_line(2, nominal));
    EXPECT_EQ(fit.size(), 1);
    EXPECT_EQ(fit.oldest(), fit.newest());
    line l = fit.fitted(0.02, nominal, 1e-2);
    EXPECT_EQ(l.slope, 0.02) << "whatever the fallback, with no point to contradict it";
    EXPECT_EQ(l.counter, on_line(2, nominal).counter());
    EXPECT_EQ(l.intercept, 0.0);

    // Two readings at one counter give no slope at all.
    const sync_point p = on_line(2, nominal);
    fit.add(sync_point(p.counter(), p.filetime() + 7, 10, p.tick_increment()));
    l = fit.fitted(nominal, nominal, 1e-2);
    EXPECT_EQ(l.slope, nominal);
    EXPECT_EQ(l.intercept, 0.0);

    fit.add(on_line(3, nominal));
    fit.restart(on_line(5, nominal));
    EXPECT_EQ(fit.size(), 1) << "a restart forgets every point";
    EXPECT_EQ(fit.oldest(), on_line(5, nominal));
}

TEST(point_fit, its_capacity_is_kept_within_one_and_sixteen) {
    struct capacity_case {
        int asked, kept;
    };
    for (const capacity_case& c :
         {capacity_case{0, 1}, capacity_case{1, 1}, capacity_case{2, 2}, capacity_case{100, 16}}) {
        SCOPED_TRACE(c.asked);
        point_fit fit(c.asked);
        fit.restart(on_line(0, nominal));
        for (int k = 1; k < 40; ++k) fit.add(on_line(k, nominal));
        EXPECT_EQ(fit.size(), c.kept);
        EXPECT_EQ(fit.newest(), on_line(39, nominal));
        EXPECT_EQ(fit.oldest(), on_line(40 - c.kept, nominal));
    }
}

// How far the fit may be off, from its points' brackets: a point's own at a
// lone point, theirs at the points, and far more beyond a short fit than
// within it. Two points a millisecond apart, 25 and 75 counts: 20 ms past
// the newer, the line moves by 20 times the older's error and 21 times the
// newer's.
TEST(point_fit, is_as_accurate_as_its_points_near_them_and_less_beyond) {
    point_fit fit;
    const sync_point first(c0, t0, 25, zel_test::default_tick_increment);
    fit.restart(first);
    EXPECT_EQ(fit.accuracy_at(c0 + 50000000), 25.0) << "one point: its own";
    fit.add(sync_point(c0 + 1000000, t0 + 10000, 75, zel_test::default_tick_increment));
    struct at_case {
        std::int64_t counts;  // past the first point
        double accuracy;
    };
    for (const at_case& c : {at_case{0, 25.0}, at_case{1000000, 75.0}, at_case{500000, 50.0},
                             at_case{21000000, 20 * 25.0 + 21 * 75.0}}) {
        SCOPED_TRACE(c.counts);
        EXPECT_NEAR(fit.accuracy_at(c0 + c.counts), c.accuracy, 1e-9);
    }
}

// The line's value is relative to any origin, so that file times of today
// lose no precision in a double.
TEST(fitted_line, its_value_is_taken_from_an_origin) {
    const line l{c0, t0 + 1000, 0.25, 0.01};
    EXPECT_EQ(l.at(c0, t0), 1000.25);
    EXPECT_EQ(l.at(c0 + 100, t0 + 1000), 1.25);
    EXPECT_EQ(l.at(c0 - 100, t0 + 1000), -0.75);
}

}  // namespace
