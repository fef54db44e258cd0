// Steps of the system clock a little beyond the tolerance, unannounced, on a
// clock whose edges move with the step (as Linux's cut real-time clock does),
// where the periodic check cannot see them: the round that follows sees them
// as drift that came all at once, re-anchors, and leaves the rate alone.
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>
#include <zel/internal/sync/synchronizer.hpp>

#include "fake_platform.hpp"
#include "named_case.hpp"
#include "simulated_loop.hpp"

namespace {

using zel_test::fake_machine;
using zel_test::fake_platform;

struct small_step : zel_test::named_case<small_step> {
    double step_us;
};

class small_steps : public ::testing::TestWithParam<small_step> {};

TEST_P(small_steps, are_seen_by_the_next_round_and_leave_the_rate) {
    fake_machine os;
    os.clock.counter_skew = 5e-6;
    os.clock.steps_move_edges = true;
    zel::internal::basic_synchronizer<fake_platform> sync{zel::settings()};
    zel_test::simulated_loop loop(os);

    constexpr double step_at = 120.0;  // well after the rate has converged
    zel::provider_status before;
    bool stepped = false;
    loop.run(200.0, [&](double now) {
        if (!stepped && now >= step_at) {
            sync.status(before);
            os.clock.step_units += static_cast<std::int64_t>(GetParam().step_us * 10.0);
            stepped = true;
        }
    });
    zel::provider_status after;
    sync.status(after);
    EXPECT_EQ(after.steps_seen, before.steps_seen + 1);
    EXPECT_LE(std::fabs(after.rate_offset_ppm - before.rate_offset_ppm), 0.1);
}

INSTANTIATE_TEST_SUITE_P(synchronizer, small_steps,
                         ::testing::Values(small_step{{"plus_60_us"}, 60.0},
                                           small_step{{"minus_60_us"}, -60.0},
                                           small_step{{"plus_100_us"}, 100.0},
                                           small_step{{"minus_100_us"}, -100.0}),
                         zel_test::case_name());

}  // namespace
