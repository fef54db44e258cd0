// The policy that turns a source's reading into lines: what the half-width
// is made of, which status each reading gives, how the lines age, and the
// clamp that keeps earliest from going back.
#include <gtest/gtest.h>

#include <cstdint>

#include "zel/internal/bound/bound_reckoning.hpp"

namespace {

using zel::bound_status;
using zel::internal::bound_at;
using zel::internal::bound_inputs;
using zel::internal::bound_terms;
using zel::internal::clock_error_reading;
using zel::internal::clock_error_source;
using zel::internal::clock_error_status;
using zel::internal::reckon_bound;

constexpr std::int64_t rate = 1'000'000'000;  // counts per second
constexpr std::uint64_t start_units = 130000000000000000ull;

struct reckoning : ::testing::Test {
    zel::error_bound_settings settings;
    bound_inputs in;

    reckoning() {
        in.calibration.point = zel::internal::sync_point(0, start_units, 0, 156250);
        in.calibration.set_frequency(static_cast<double>(rate));
        in.reading.status = clock_error_status::synchronised;
        in.reading.source = clock_error_source::chrony;
        in.reading.bound_seconds = 100e-6;
        in.reading.since_update_seconds = 2.0;
        in.own_error = 0.5e-6;
        in.now = 10 * rate;              // zel's time: start + 10 s
        in.read_at = in.now - rate / 2;  // read half a second ago
    }

    double half_width(const bound_terms& t, std::int64_t at) const {
        return zel::internal::half_width_seconds(bound_at(t, at));
    }
};

TEST_F(reckoning, HalfWidthIsTheSourcesBoundGrownSinceItsReadPlusZelsOwnError) {
    const bound_terms t = reckon_bound(in, settings, nullptr);
    ASSERT_EQ(t.status, bound_status::synchronised);
    EXPECT_EQ(t.source, zel::bound_source::chrony);
    // 100 us + 15 ppm of 0.5 s + 0.5 us, and a unit of rounding at most.
    EXPECT_NEAR(half_width(t, in.now), 108e-6, 0.1e-6);
    const auto b = bound_at(t, in.now);
    EXPECT_LE(b.earliest, start_units + 10 * 10'000'000ull);
    EXPECT_GE(b.latest, start_units + 10 * 10'000'000ull);
    // Ten seconds on it has grown by 15 ppm of them, and by zel's own error
    // once a second (the horizon the tuner keeps it within).
    const double spread = 15e-6 + in.own_error / zel::internal::own_error_horizon_seconds;
    EXPECT_NEAR(half_width(t, in.now + 10 * rate), 108e-6 + 10 * spread, 0.2e-6);
    EXPECT_NEAR(t.source_age, 2.5, 1e-9);
}

TEST_F(reckoning, EachReadingGivesItsStatus) {
    struct reading_case {
        clock_error_status source_says;
        bool clock_was_set;
        bound_status gives;
    } cases[] = {
        {clock_error_status::synchronised, false, bound_status::synchronised},
        {clock_error_status::assumed, false, bound_status::assumed},
        {clock_error_status::unknown, false, bound_status::unknown},
        {clock_error_status::disrupted, false, bound_status::disrupted},
        {clock_error_status::synchronised, true, bound_status::disrupted},
        {clock_error_status::unknown, true, bound_status::disrupted},
    };
    for (const auto& c : cases) {
        in.reading.status = c.source_says;
        in.disrupted = c.clock_was_set;
        const bound_terms t = reckon_bound(in, settings, nullptr);
        EXPECT_EQ(t.status, c.gives) << static_cast<int>(c.source_says) << " " << c.clock_was_set;
        if (!zel::bound_holds(t.status)) {
            EXPECT_EQ(bound_at(t, in.now).earliest, 0u);
        }
    }
}

TEST_F(reckoning, FiguresThatCannotBeTrustedGiveNone) {
    struct bad_case {
        const char* what;
        double bound;
        double own_error;
        double frequency;
    } cases[] = {
        {"a negative bound", -1e-6, 0.5e-6, 1e9},
        {"a NaN bound", 0.0 / 0.0, 0.5e-6, 1e9},
        {"a NaN own error", 1e-6, 0.0 / 0.0, 1e9},
        {"no calibration yet", 1e-6, 0.5e-6, 0.0},
    };
    for (const auto& c : cases) {
        in.reading.bound_seconds = c.bound;
        in.own_error = c.own_error;
        in.calibration.set_frequency(c.frequency);
        EXPECT_EQ(reckon_bound(in, settings, nullptr).status, bound_status::unknown) << c.what;
    }
}

TEST_F(reckoning, StaleFiguresHoldOverAndThenAreNoLongerTrusted) {
    settings.stale_after_seconds = 10;
    settings.holdover_seconds = 20;
    struct age_case {
        double since_update;
        double seconds_later;
        bound_status seen;
    } cases[] = {
        {2.0, 0.0, bound_status::synchronised},
        // Republished terms go stale within a few seconds by themselves.
        {2.0, zel::internal::republish_limit_seconds + 0.1, bound_status::holdover},
        {9.0, 1.0, bound_status::holdover},  // 10.5 s old by then
        {12.0, 0.0, bound_status::holdover},
        {12.0, 18.0, bound_status::unknown},  // 30.5 s: past stale + holdover
        {40.0, 0.0, bound_status::unknown},
    };
    for (const auto& c : cases) {
        in.reading.since_update_seconds = c.since_update;
        const bound_terms t = reckon_bound(in, settings, nullptr);
        const auto at = in.now + static_cast<std::int64_t>(c.seconds_later * rate);
        EXPECT_EQ(bound_at(t, at).status, c.seen)
            << "figure " << c.since_update << " s old, " << c.seconds_later << " s later";
    }
}

TEST_F(reckoning, AWiderFigureNeverMovesEarliestBackNorLatestOn) {
    const bound_terms first = reckon_bound(in, settings, nullptr);
    const auto later = in.now + rate;
    const auto before = bound_at(first, later);

    // A second later the daemon's figure is ten times as wide.
    in.now = later;
    in.read_at = later;
    in.reading.bound_seconds = 1e-3;
    const bound_terms second = reckon_bound(in, settings, &first);
    const auto after = bound_at(second, later);
    EXPECT_GE(after.earliest, before.earliest);
    EXPECT_LE(after.latest, before.latest);

    // A narrower one narrows the interval at once.
    in.reading.bound_seconds = 10e-6;
    const bound_terms third = reckon_bound(in, settings, &second);
    EXPECT_LT(half_width(third, later), 11e-6 + 1e-6);
}

TEST_F(reckoning, LinesThatCrossLetTheFreshFigureStandAlone) {
    const bound_terms first = reckon_bound(in, settings, nullptr);
    // zel's time now a whole millisecond from the last lines, with a 10 us
    // figure: the last lines' assumption failed.
    in.calibration.point = zel::internal::sync_point(0, start_units + 10'000, 0, 156250);
    in.reading.bound_seconds = 10e-6;
    const bound_terms second = reckon_bound(in, settings, &first);
    const auto b = bound_at(second, in.now);
    EXPECT_EQ(b.status, bound_status::synchronised);
    EXPECT_GE(b.latest, start_units + 10 * 10'000'000ull + 10'000);
    EXPECT_LE(b.earliest, start_units + 10 * 10'000'000ull + 10'000);
}

}  // namespace
