// The point of the whole system: on a counter that runs 20 ppm off its
// nominal rate, the tuning rounds find the true rate, and the time the
// calibration gives then stays within the tolerance of the system clock.
#include <cmath>
#include <cstdint>
#include <iostream>

#include <gtest/gtest.h>

#include "fake_os.hpp"
#include "synchronizer_probe.hpp"

namespace {

using zel_test::fake_os;
using probe = zel_test::synchronizer_probe<>;

// The calibration's time minus the true time, in seconds, right now.
double provider_error(const probe& sync, const fake_os& os) {
    const zel::internal::time_data td = sync.current();
    std::uint64_t ft = 0;
    EXPECT_TRUE(zel::internal::file_time_at(td, zel::counter_value(os.true_counter()), &ft));
    return (static_cast<double>(static_cast<std::int64_t>(ft - os.true_filetime()))) / 1e7;
}

TEST(convergence, a_counter_20_ppm_fast_is_tuned_to_within_1e_7) {
    fake_os os;
    os.clock.counter_skew = 20e-6;
    probe sync;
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
    EXPECT_LT(worst_error_after, sync.m_tolerance);
}

}  // namespace
