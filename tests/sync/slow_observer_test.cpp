// An observer that takes long: it may delay the next report and the next
// round, never the calibration a round has already worked out. On the
// simulated machine a callback that takes 300 ms moves the machine's time
// on by 300 ms while it runs.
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
using synchronizer = zel::internal::basic_synchronizer<fake_platform>;

struct slow_case : zel_test::named_case<slow_case> {
    bool on_sync;       // the slow callback watches sync points, else rounds
    double callback_s;  // how long each call takes
};

class slow_observer : public ::testing::TestWithParam<slow_case> {};

struct slow_callback {
    fake_machine* os;
    double seconds;
    static void sync(zel::sync_sample*, void* self, int reason) { take(self, reason); }
    static void round(zel::monitor_sample*, void* self, int reason) { take(self, reason); }
    static void take(void* self, int reason) {
        if (reason != zel::cb_sample) return;
        auto& c = *static_cast<slow_callback*>(self);
        c.os->advance(c.seconds);
    }
};

// The provider's time against the system's precise clock, in seconds.
double error_now(const synchronizer& sync, const fake_machine& os) {
    zel::internal::time_data td;
    sync.get_time_data(td);
    std::uint64_t ft = 0;
    EXPECT_TRUE(zel::internal::file_time_at(td, zel::counter_value(os.true_counter()), &ft));
    const double shown =
        static_cast<double>(static_cast<std::int64_t>(ft - os.clock.start_filetime));
    return shown * 1e-7 - static_cast<double>(os.system_ns_since_start()) * 1e-9;
}

TEST_P(slow_observer, leaves_the_precise_time_as_close_before_and_after_a_step) {
    const slow_case& c = GetParam();
    fake_machine os;
    os.clock.read_cost_ns = 20;
    os.clock.read_jitter_ns = 20;
    os.clock.counter_skew = 5e-6;
    synchronizer sync(zel::settings::precise());
    slow_callback slow{&os, c.callback_s};
    if (c.on_sync) {
        sync.get_statistics().add_sync_callback(&slow_callback::sync, &slow);
    } else {
        sync.get_statistics().add_monitor_callback(&slow_callback::round, &slow);
    }

    constexpr double step_at = 60.0;
    double worst_before = 0.0;
    double worst_after = 0.0;
    bool stepped = false;
    zel_test::simulated_loop loop(os);
    loop.run(120.0, [&](double now) {
        // Each event comes after the callbacks of the last round are done.
        const double error = std::fabs(error_now(sync, os));
        if (now > 10.0 && now < step_at) worst_before = std::fmax(worst_before, error);
        if (now > step_at + 2.0) worst_after = std::fmax(worst_after, error);
        if (!stepped && now >= step_at) {
            os.clock.step_units += 100000;  // the system clock set 10 ms ahead
            stepped = true;
        }
    });
    EXPECT_LT(worst_before, 1e-6);
    EXPECT_LT(worst_after, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(synchronizer, slow_observer,
                         ::testing::Values(slow_case{{"sync_callback_300_ms"}, true, 0.3},
                                           slow_case{{"monitor_callback_300_ms"}, false, 0.3},
                                           slow_case{{"monitor_callback_100_ms"}, false, 0.1}),
                         zel_test::case_name());

}  // namespace
