// time_provider::status(): what a program can ask of the provider without a
// callback, the same in every mode.
#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <zel/internal/sync/synchronizer.hpp>
#include <zel/status.hpp>
#include <zel/time_provider.hpp>

#include "fake_platform.hpp"
#include "named_case.hpp"
#include "simulated_loop.hpp"

namespace {

using zel_test::fake_machine;
using zel_test::fake_platform;
using zel_test::simulated_loop;

// One settings choice, and the source and mode that status() must report for it. It is filled as
// an aggregate: the inner braces give the base its name, then the fields follow in declaration
// order, so reordering them breaks the cases below.
struct mode_case : zel_test::named_case<mode_case> {
    zel::settings chosen;
    zel::sync_source source;
    zel::tracking_mode mode;
};

class status_in_every_mode : public ::testing::TestWithParam<mode_case> {};

// On the simulated machine, whose counter runs 5 ppm fast: the figures the
// tuner records as it runs, and the steps it sees.
TEST_P(status_in_every_mode, counts_what_the_tuner_did_and_measures_the_drift) {
    const mode_case& c = GetParam();
    // The machine and its clock are set up before the synchronizer, which takes its first sync
    // point while it is being constructed; the checks before the loop rely on that.
    fake_machine os;
    os.clock.counter_skew = 5e-6;
    os.clock.time_increment = os.clock.time_adjustment = 10000;  // 1 ms ticks: few polls
    zel::internal::basic_synchronizer<fake_platform> sync(c.chosen);

    zel::provider_status s;
    sync.status(s);
    EXPECT_TRUE(s.made);
    EXPECT_TRUE(s.calibrated);
    EXPECT_EQ(s.source, c.source);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.fitted_rate, c.chosen.fitted_rate);
    EXPECT_STREQ(s.counter, fake_platform::counter_name());
    EXPECT_DOUBLE_EQ(s.tolerance_seconds, static_cast<double>(c.chosen.tolerance_in_ns()) * 1e-9);
    EXPECT_GE(s.sync_points, 1u) << "the start's sync point counts";
    // The loop has not run yet, so the start's point belongs to no round.
    EXPECT_EQ(s.rounds, 0u);
    EXPECT_EQ(s.last_sync_filetime, sync.figures().last_sync);

    simulated_loop loop(os);
    bool stepped = false;
    loop.run(120.0, [&](double now) {
        // The callback runs again and again, and += would add another 100 ms each time after 90 s;
        // the flag keeps it to one step. That leaves 30 s of the run for the tuner to take it in.
        if (!stepped && now >= 90.0) {
            os.clock.step_units += 1000000;  // an unannounced step of 100 ms
            stepped = true;
        }
    });
    sync.status(s);
    EXPECT_GT(s.rounds, 0u);
    EXPECT_GE(s.sync_points, s.rounds) << "every round takes a point";
    EXPECT_EQ(s.failed_rounds, 0u);
    EXPECT_GE(s.steps_seen, 1u) << "the 100 ms step re-anchored the calibration";
    EXPECT_GE(s.last_sync_filetime, s.last_round_filetime);
    // Fails too if the field was left at zero, since the simulated start is far above it.
    EXPECT_GT(s.last_round_filetime, os.clock.start_filetime);
    // Drift can have either sign, hence fabs; the bound has one microsecond of slack.
    EXPECT_LE(std::fabs(s.drift_seconds), s.tolerance_seconds + 1e-6);
    EXPECT_GE(s.drift_accuracy_seconds, 0.0);
    // A skew of 5e-6 is 5 ppm. Had the 100 ms step been taken for rate over the 120 s, it would
    // add some 833 ppm, so this also shows the two are kept apart.
    EXPECT_NEAR(s.rate_offset_ppm, 5.0, 1.0) << "the counter's rate against the system clock";
    EXPECT_GT(s.frequency_hz, 0.0);
}

// The third case shares its source with the first and its mode with the second, so neither field
// can be derived from the other.
INSTANTIATE_TEST_SUITE_P(provider_status, status_in_every_mode,
                         ::testing::Values(mode_case{{"defaults"},
                                                     zel::settings(),
                                                     zel::sync_source::tick_edges,
                                                     zel::tracking_mode::stepping},
                                           mode_case{{"precise"},
                                                     zel::settings::precise(),
                                                     zel::sync_source::precise_time,
                                                     zel::tracking_mode::continuous},
                                           mode_case{{"continuous_ticks"},
                                                     zel::settings::continuous_ticks(),
                                                     zel::sync_source::tick_edges,
                                                     zel::tracking_mode::continuous}),
                         zel_test::case_name());

// Before the first instance() nothing is made, and asking makes nothing.
TEST(provider_status, says_not_made_before_the_first_instance_and_calibrated_after) {
    // Needs a process in which nothing has called instance() yet. The tests above don't: they
    // build their synchronizer directly.
    const zel::provider_status before = zel::time_provider::status();
    EXPECT_FALSE(before.made);
    EXPECT_FALSE(before.calibrated);
    EXPECT_EQ(before.sync_points, 0u);
    // Asked a second time, because the first call could have made a provider after filling in its
    // answer.
    EXPECT_FALSE(zel::time_provider::status().made) << "asking does not make the provider";

    zel::time_provider::configure(zel::settings::precise());
    zel::time_provider::instance();
    const zel::provider_status after = zel::time_provider::status();
    EXPECT_TRUE(after.made);
    EXPECT_TRUE(after.calibrated);
    EXPECT_GE(after.sync_points, 1u);
    EXPECT_EQ(after.role, zel::provider_role::own);
    EXPECT_EQ(after.role_reason, nullptr);
}

}  // namespace
