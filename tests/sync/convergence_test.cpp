// The point of the whole system: on a counter that runs 20 ppm off its
// nominal rate, the tuning rounds find the true rate, and the time the
// calibration gives then stays within the tolerance of the system clock.
#include <cmath>
#include <cstdint>
#include <iostream>

#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "fake_synchronizer.hpp"
#include "simulated_loop.hpp"

namespace {

using zel_test::fake_machine;
using probe = zel_test::fake_synchronizer;
using zel_test::current;

// The calibration's time minus the true time, in seconds, right now.
double provider_error(const probe& sync, const fake_machine& os) {
    const zel::internal::time_data td = current(sync);
    std::uint64_t ft = 0;
    EXPECT_TRUE(zel::internal::file_time_at(td, zel::counter_value(os.true_counter()), &ft));
    return (static_cast<double>(static_cast<std::int64_t>(ft - os.true_filetime()))) / 1e7;
}

TEST(convergence, a_counter_20_ppm_fast_is_tuned_to_within_1e_7) {
    fake_machine os;
    os.clock.counter_skew = 20e-6;
    probe sync{zel::settings()};
    const double true_rate = 1e9 * (1.0 + 20e-6);
    const auto relative_error = [&] { return sync.current_frequency() / true_rate - 1.0; };

    int rounds = 0;
    double seconds = 0.0;
    int converged_after = -1;
    double converged_at = 0.0;
    double worst_error_after = 0.0;
    double delay = sync.default_delay();
    while (seconds < 3600.0) {
        os.advance(delay);
        seconds += delay;
        // Just before a round, where the drift since the last one is largest.
        if (converged_after >= 0) {
            worst_error_after = std::fmax(worst_error_after, std::fabs(provider_error(sync, os)));
        }
        delay = sync.tune();
        ++rounds;
        if (converged_after < 0) {
            if (std::fabs(relative_error()) < 1e-7) {
                converged_after = rounds;
                converged_at = seconds;
            }
        } else {
            EXPECT_LT(std::fabs(relative_error()), 1e-7) << "after round " << rounds;
        }
    }

    ASSERT_GE(converged_after, 0) << "still " << relative_error() << " off after " << rounds
                                  << " rounds";
    std::cout << "[ converged ] to " << relative_error() << " relative after " << converged_after
              << " rounds, " << converged_at << " s; " << rounds << " rounds in " << seconds
              << " s; largest |time error| afterwards " << worst_error_after * 1e6 << " us\n";
    EXPECT_LT(worst_error_after, zel_test::working_tolerance());
}

// A counter far off its nominal rate, with the whole upkeep running: the
// rounds correct the rate by what a round may, and take none of that drift
// for a step of the system clock.
class large_rate_error : public ::testing::TestWithParam<double> {};

TEST_P(large_rate_error, converges_and_is_not_taken_for_steps) {
    const double skew = GetParam();
    fake_machine os;
    os.clock.counter_skew = skew;
    probe sync{zel::settings()};
    zel_test::simulated_loop loop(os);
    const double true_rate = 1e9 * (1.0 + skew);
    double converged_at = -1.0;
    double worst_after = 0.0;
    loop.run(600.0, [&](double now) {
        const double rate_error = std::fabs(sync.current_frequency() / true_rate - 1.0);
        if (converged_at < 0.0 && rate_error < 1e-7) converged_at = now;
        if (converged_at >= 0.0 && now > converged_at + 10.0) {
            worst_after = std::fmax(worst_after, std::fabs(provider_error(sync, os)));
        }
    });
    std::cout << "[ rate ] " << skew * 1e6 << " ppm: within 1e-7 after " << converged_at
              << " s, largest |time error| from 10 s later " << worst_after * 1e6 << " us\n";
    ASSERT_GE(converged_at, 0.0) << "still " << sync.current_frequency() / true_rate - 1.0;
    EXPECT_LT(converged_at, 200.0);
    EXPECT_LT(worst_after, zel_test::working_tolerance());
}

INSTANTIATE_TEST_SUITE_P(synchronizer, large_rate_error, ::testing::Values(50e-6, 200e-6, -200e-6));

// The precise preset on a machine like this project's (reads of some tens of
// nanoseconds): it finds the rate of a counter 20 ppm off, and then keeps the
// time within its tolerance of the system clock for an hour. The tuner works
// to 0.75 of the tolerance; the filter's lag may carry the drift a little past
// that before a round re-anchors.
TEST(convergence, the_precise_preset_holds_a_counter_20_ppm_off_within_its_tolerance) {
    fake_machine os;
    os.clock.counter_skew = 20e-6;
    os.clock.read_cost_ns = 20;
    os.clock.read_jitter_ns = 20;
    // Ticks of 1 ms keep the simulation's polls few.
    os.clock.time_increment = os.clock.time_adjustment = 10000;
    const zel::settings precise = zel::settings::precise();
    probe sync(precise);
    zel_test::simulated_loop loop(os);

    constexpr double settled_after = 300.0;
    double worst = 0.0;
    double sum = 0.0;
    int samples = 0;
    loop.run(settled_after + 3600.0, [&](double now) {
        if (now < settled_after) return;
        const double error = std::fabs(provider_error(sync, os));
        worst = std::fmax(worst, error);
        sum += error;
        ++samples;
    });

    const double true_rate = 1e9 * (1.0 + 20e-6);
    std::cout << "[ precise ] over a simulated hour: largest |time error| " << worst * 1e6
              << " us, mean " << sum / samples * 1e6 << " us; rate off by "
              << sync.current_frequency() / true_rate - 1.0 << "; " << sync.figures().failed_rounds
              << " failed rounds\n";
    EXPECT_LT(worst, zel::internal::us_to_seconds(precise.tolerance_us));
}

}  // namespace
