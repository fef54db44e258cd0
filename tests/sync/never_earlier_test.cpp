// The continuous settings' promise on the simulated machine: no reading is
// earlier than one taken before it, however long a reader or the tuner is
// held up, while the system clock slews.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "fake_synchronizer.hpp"
#include "simulated_loop.hpp"

namespace {

using zel::internal::time_data;
using zel_test::fake_machine;
using zel_test::fake_platform;
using probe = zel_test::fake_synchronizer;
using zel_test::current;

// A machine whose next counter read can be held up, as a preempted thread
// is: `hold` runs once, before or after that read takes its value.
class holding_machine : public fake_machine {
public:
    std::function<void()> hold;
    bool hold_after_the_read = true;

    std::int64_t counter() override {
        if (!hold) return fake_machine::counter();
        std::function<void()> now = std::move(hold);
        hold = nullptr;
        if (!hold_after_the_read) now();
        const std::int64_t reading = fake_machine::counter();
        if (hold_after_the_read) now();
        return reading;
    }
};

void quick_reads(fake_machine& os) {
    os.clock.read_cost_ns = 20;
    os.clock.read_jitter_ns = 20;
}

std::uint64_t time_now(const probe& sync) {
    std::uint64_t units = 0;
    EXPECT_TRUE(zel::internal::file_time_now<fake_platform>(sync.calibration(), &units));
    return units;
}

// The system clock's rate before a reader's hold and from its middle on.
// Where the rate rises, the line of the calibrations after the hold lies
// below the one before it at the instant the hold began: a reading taken
// then and converted after the hold would be earlier than one taken before.
struct rate_change {
    const char* name;
    double before;
    double during;
};

const rate_change rate_changes[] = {
    {"a_slew_of_500_ppm_begins", 0.0, 500e-6},
    {"a_slew_of_minus_500_ppm_begins", 0.0, -500e-6},
    {"a_slew_of_500_ppm_ends", 500e-6, 0.0},
    {"a_slew_of_minus_500_ppm_ends", -500e-6, 0.0},
};

void PrintTo(const rate_change& change, std::ostream* out) {
    *out << change.name;
}

void set_slew(fake_machine& os, double rate) {
    os.clock.step_units += static_cast<std::int64_t>(
        static_cast<double>(os.true_ns - os.slew_from_ns) * os.slew_rate / 100.0);
    os.slew_rate = rate;
    os.slew_from_ns = os.true_ns;
}

// Where in its query the reader is held: right after its counter read, or
// right before it.
class held_reader : public ::testing::TestWithParam<std::tuple<rate_change, bool>> {};

// A reader held for a second in the middle of its query, while the tuner
// publishes ten calibrations that follow a change of the clock's rate,
// reads no earlier than a reading taken before its query began, and no
// later than one taken after it.
TEST_P(held_reader, reads_between_the_readings_before_and_after_it) {
    const rate_change& change = std::get<0>(GetParam());
    holding_machine os;
    quick_reads(os);
    probe sync(zel::settings::precise());
    zel_test::simulated_loop loop(os);
    loop.run(5.0);
    set_slew(os, change.before);
    loop.run(5.0);

    int published = 0;
    const zel::cb_id_type id = sync.get_statistics().add_monitor_callback(
        [](zel::monitor_sample*, void* pv, int reason) {
            if (reason == zel::cb_sample) ++*static_cast<int*>(pv);
        },
        &published);
    const std::uint64_t before = time_now(sync);
    os.hold_after_the_read = std::get<1>(GetParam());
    os.hold = [&] {
        loop.run(0.5);
        set_slew(os, change.during);
        loop.run(0.5);
    };
    const std::uint64_t held = time_now(sync);
    const std::uint64_t after = time_now(sync);
    sync.get_statistics().remove_monitor_callback(id);

    ASSERT_GE(published, 2) << "the hold spans publications";
    EXPECT_LE(before, held) << "earlier by " << static_cast<double>(before - held) * 100 << " ns";
    EXPECT_LE(held, after) << "later by " << static_cast<double>(held - after) * 100 << " ns";
}

INSTANTIATE_TEST_SUITE_P(synchronizer, held_reader,
                         ::testing::Combine(::testing::ValuesIn(rate_changes), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<rate_change, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_held_after_the_counter"
                                                             : "_held_before_the_counter");
                         });

// The tuner held for a second in every round, between computing its new
// calibration and publishing it, through the start and the end of slews:
// at each publication, the new calibration shows no earlier time than the
// one it replaces, at the counter then.
TEST(held_tuner, publishes_no_calibration_below_the_current_one) {
    holding_machine os;
    quick_reads(os);
    probe sync(zel::settings::precise());

    // A round takes its sync point, reports it, then reads the counter once
    // to place its new calibration: that read is held.
    sync.get_statistics().add_sync_callback(
        [](zel::sync_sample*, void* pv, int reason) {
            if (reason != zel::cb_sample) return;
            holding_machine& m = *static_cast<holding_machine*>(pv);
            m.hold_after_the_read = true;
            m.hold = [&m] { m.advance(1.0); };
        },
        &os);
    struct watch {
        const probe* sync;
        const fake_machine* os;
        time_data last;
        int publications = 0;
        int earlier = 0;
    } w{&sync, &os, current(sync)};
    sync.get_statistics().add_monitor_callback(
        [](zel::monitor_sample* s, void* pv, int reason) {
            if (reason != zel::cb_sample) return;
            watch& w = *static_cast<watch*>(pv);
            const time_data now = current(*w.sync);
            const zel::counter_value c(w.os->true_counter());
            std::uint64_t replaced = 0, shown = 0;
            ASSERT_TRUE(zel::internal::file_time_at(w.last, c, &replaced));
            ASSERT_TRUE(zel::internal::file_time_at(now, c, &shown));
            if (!s->stepped && shown < replaced) ++w.earlier;
            ++w.publications;
            w.last = now;
        },
        &w);

    zel_test::simulated_loop loop(os);
    loop.run(60.0, [&](double now) {
        // 500 ppm fast from 10 s, 500 ppm slow from 30 s, steady from 50 s.
        const double rate = now < 10.0 ? 0.0 : now < 30.0 ? 500e-6 : now < 50.0 ? -500e-6 : 0.0;
        if (rate != os.slew_rate) set_slew(os, rate);
    });
    os.hold = nullptr;

    EXPECT_GT(w.publications, 20);
    EXPECT_EQ(w.earlier, 0) << "of " << w.publications << " publications";
}

}  // namespace
