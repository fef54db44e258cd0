// The error bound as the tuner keeps it: its lines against true time, where
// the system clock runs off true time and zel's calibration off the system
// clock, and where the system clock is set or slewed.
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>
#include <zel/internal/bound/bound_reckoning.hpp>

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

}  // namespace
