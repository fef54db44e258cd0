// Building a synchronizer on the simulated machine: what the first
// publication holds, the first frequency, the default processors, and the
// failures in the order they are checked, each releasing what was made.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zel/calibration_error.hpp>

#include "emulated.hpp"
#include "fake_platform.hpp"
#include "fake_synchronizer.hpp"
#include "named_case.hpp"
#include "sample_log.hpp"
#include "time_constants.hpp"

namespace {

using zel_test::current;
using zel_test::fake_machine;
using zel_test::fake_platform;
using probe = zel_test::fake_synchronizer;

TEST(construction, publishes_a_measured_first_calibration_and_starts_the_tuner) {
    fake_machine os;
    probe sync{zel::settings()};

    const zel::internal::time_data td = current(sync);
    EXPECT_EQ(td.frequency, 1e9) << "adjustment disabled: exactly the nominal frequency";
    EXPECT_EQ(td.counts_per_100ns, 100.0);
    EXPECT_EQ(td.point, sync.reference());
    EXPECT_EQ(td.point.tick_increment(), zel_test::default_tick_increment);
    EXPECT_EQ(td.point.filetime() % zel_test::default_tick_increment, 0u) << "taken at a tick edge";
    EXPECT_GT(td.point.accuracy(), 0);
    EXPECT_LT(td.point.accuracy(), 2 * sync.accuracy_threshold());
    EXPECT_GT(sync.accuracy_threshold(), 0);

    EXPECT_NE(os.thread_run, nullptr);
    EXPECT_EQ(os.thread_priority, zel::internal::priority_normal);
    EXPECT_EQ(os.priority_class, zel::internal::normal_priority_class);
    EXPECT_EQ(os.thread_mask, 0x7u);
    // Pinned for the calibration only, then back before the first sync point.
    EXPECT_THAT(os.changes, ::testing::Contains("affinity 0x6"));
    EXPECT_EQ(std::count(os.changes.begin(), os.changes.end(), "affinity 0x7"), 1);
}

TEST(construction, an_enabled_time_adjustment_scales_the_first_frequency) {
    fake_machine os;
    os.clock.time_increment = 100;
    os.clock.time_adjustment = 101;
    os.clock.adjustment_disabled = false;
    probe sync{zel::settings()};
    EXPECT_EQ(current(sync).frequency, (100.0 / 101.0) * 1e9);
    EXPECT_EQ(current(sync).point.tick_increment(), 101u);
}

TEST(construction, default_affinity_leaves_out_processor_zero_unless_it_is_the_only_one) {
    struct mask_case {
        std::uintptr_t process;
        std::uintptr_t expected;
    };
    for (const mask_case& c : {mask_case{0x1, 0x1}, mask_case{0x7, 0x6}, mask_case{0x6, 0x6},
                               mask_case{0x3, 0x2}, mask_case{0x0, 0x0}}) {
        fake_machine os;
        os.process_mask = c.process;
        EXPECT_EQ(probe::default_affinity_mask(), c.expected) << "process mask " << c.process;
    }
}

struct failure_case : zel_test::named_case<failure_case> {
    std::function<void(fake_machine&)> arrange;
    std::uintptr_t affinity_mask;
    const char* message;
};

class construction_failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(construction_failure, reports_the_first_failed_check_and_puts_everything_back) {
    const failure_case& c = GetParam();
    fake_machine os;
    c.arrange(os);
    try {
        zel::settings s;
        s.affinity_mask = c.affinity_mask;
        probe sync(s);
        FAIL() << "construction succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
    }

    EXPECT_EQ(os.thread_run, nullptr) << "no tuner thread after a failed construction";
    EXPECT_EQ(os.thread_priority, zel::internal::priority_normal);
    EXPECT_EQ(os.priority_class, zel::internal::normal_priority_class);
    EXPECT_EQ(os.thread_mask, os.process_mask);
}

INSTANTIATE_TEST_SUITE_P(
    synchronizer, construction_failure,
    ::testing::Values(
        failure_case{"affinity_outside_the_process_comes_first",
                     [](fake_machine& os) {
                         os.process_mask = 0x1;
                         os.thread_mask = 0x1;
                         os.fail_events = true;
                         os.fail_timers = true;
                     },
                     0x2, "Invalid affinity mask specified for synchronization thread"},
        failure_case{"unreadable_process_mask",
                     [](fake_machine& os) { os.process_mask_unreadable = true; }, 0x2,
                     "Invalid affinity mask specified for synchronization thread"},
        failure_case{"event_before_timers",
                     [](fake_machine& os) {
                         os.fail_events = true;
                         os.fail_timers = true;
                     },
                     0, "Failed to create event"},
        failure_case{"timers", [](fake_machine& os) { os.fail_timers = true; }, 0,
                     "Failed to create timers"},
        failure_case{"no_performance_counter",
                     [](fake_machine& os) { os.clock.nominal_frequency = 0; }, 0,
                     "No high-resolution performance counter"},
        // Adjustment enabled, but 0: the first frequency would be infinite.
        failure_case{"time_adjustment_of_zero",
                     [](fake_machine& os) {
                         os.clock.adjustment_disabled = false;
                         os.clock.time_adjustment = 0;
                         os.refuse_affinity = true;
                     },
                     0, "The system time adjustment gives no usable counter frequency"},
        failure_case{"time_increment_of_zero",
                     [](fake_machine& os) {
                         os.clock.adjustment_disabled = false;
                         os.clock.time_increment = 0;
                     },
                     0, "The system time adjustment gives no usable counter frequency"},
        failure_case{"thread_cannot_be_pinned", [](fake_machine& os) { os.refuse_affinity = true; },
                     0, "Failed to set thread affinity mask"},
        failure_case{"no_tick_edge_for_the_calibration",
                     [](fake_machine& os) { os.clock.frozen_file_time = true; }, 0,
                     "No tick edge of the system clock could be measured within 3 s: the system "
                     "file time never stepped"},
        // A millisecond of the processor in every second.
        failure_case{"no_processor_for_the_calibration",
                     [](fake_machine& os) { os.clock.runs_ns_per_second = 1000000; }, 0,
                     "No tick edge of the system clock could be measured within 60 s: the "
                     "process got the processor for only "},
        // The calibration runs in the realtime class; brackets a hundred
        // times as wide afterwards are beyond what the limit widens to
        // within the budget.
        failure_case{"no_tick_edge_for_the_first_sync_point",
                     [](fake_machine& os) { os.clock.slowdown_outside_realtime = 100; }, 0,
                     "No tick edge of the system clock could be measured"}),
    zel_test::case_name());

// The start's failures that a user may meet are one public type.
TEST(construction, a_clock_without_a_usable_tick_edge_is_a_calibration_error) {
    const std::function<void(fake_machine&)> arrangements[] = {
        [](fake_machine& os) { os.clock.frozen_file_time = true; },
        [](fake_machine& os) { os.clock.runs_ns_per_second = 1000000; },
    };
    for (const auto& arrange : arrangements) {
        fake_machine os;
        arrange(os);
        EXPECT_THROW(probe sync{zel::settings()}, zel::calibration_error);
    }
}

// Five milliseconds of the processor in every second: each measurement of
// the calibration still finds an edge, after seconds, but together they
// pass the start's ceiling. The error names the start's whole wall time
// and all the running time it had, not those of its last measurement.
TEST(construction, a_starved_start_names_its_whole_wall_and_running_time) {
    fake_machine os;
    os.clock.runs_ns_per_second = 5000000;
    std::string message;
    try {
        probe sync{zel::settings()};
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    EXPECT_THAT(message, ::testing::HasSubstr("could be measured within 60 s: the process got "
                                              "the processor for only "));
    const std::string::size_type at = message.find("for only ");
    ASSERT_NE(at, std::string::npos) << message;
    const long running_ms = std::strtol(message.c_str() + at + 9, nullptr, 10);
    // 5 ms in each of 60 seconds.
    EXPECT_GE(running_ms, 250) << message;
    EXPECT_LE(running_ms, 305) << message;
}

// A process stopped in the middle of its calibration, for longer than a
// measurement may look for an edge, has not looked meanwhile: it carries on.
TEST(construction, survives_a_pause_of_five_seconds_in_the_calibration) {
    fake_machine os;
    os.clock.pause_at_ns = 150000000;
    os.clock.pause_ns = 5000000000;
    probe sync{zel::settings()};
    EXPECT_EQ(os.clock.pause_ns, 0) << "the pause came";
    EXPECT_GT(os.true_ns, 5000000000);
    EXPECT_EQ(current(sync).point.tick_increment(), zel_test::default_tick_increment);
}

// Without jitter every bracket has the same width, so the calibrated
// threshold is exactly that width's accuracy, and it must still pass.
TEST(construction, succeeds_on_a_clock_whose_brackets_are_all_alike) {
    fake_machine os;
    os.clock.read_jitter_ns = 0;
    probe sync{zel::settings()};
    EXPECT_EQ(current(sync).point.accuracy(), sync.accuracy_threshold());
}

// A machine that got busier after the calibration: every bracket is four
// times as wide. The first point is still taken, with its true accuracy.
TEST(construction, succeeds_when_brackets_are_wider_than_at_the_calibration) {
    fake_machine os;
    os.clock.slowdown_outside_realtime = 4;
    probe sync{zel::settings()};
    EXPECT_GT(current(sync).point.accuracy(), sync.accuracy_threshold());
    EXPECT_LE(current(sync).point.accuracy(), 5 * sync.accuracy_threshold());
}

// Current Windows reports a 10 MHz counter. Reads of a few nanoseconds
// calibrate it to a threshold of 0 counts; when reads later get 8 to 60
// times slower (a loaded core, a slower virtual processor), brackets always
// span counts. Every measurement must still succeed, and with an accuracy
// that holds: the true edge lies within it of the point.
TEST(construction, a_coarse_counter_keeps_measuring_when_reads_get_slower) {
    for (const std::int64_t slowdown : {8, 20, 60}) {
        SCOPED_TRACE("reads " + std::to_string(slowdown) + " times slower");
        fake_machine os;
        os.clock.nominal_frequency = 10000000;
        os.clock.read_cost_ns = 3;
        os.clock.read_jitter_ns = 2;
        // Off the file time's grid, as a real counter is.
        os.clock.counter_skew = 3e-6;
        os.clock.slowdown_outside_realtime = slowdown;
        // Ticks of 1 ms keep the simulation's polls few.
        os.clock.time_increment = os.clock.time_adjustment = 10000;
        probe sync{zel::settings()};
        EXPECT_EQ(sync.accuracy_threshold(), 0);
        zel_test::sync_log log;
        sync.get_statistics().add_sync_callback(&zel_test::sync_log::callback, &log);
        for (int i = 0; i < 5; ++i) {
            os.advance(0.3);
            sync.tune();
        }
        ASSERT_EQ(log.samples.size(), 5u) << "one sync point a round";
        for (const zel::internal::sync_sample& sample : log.samples) {
            const zel::internal::sync_point& point = sample.point;
            const std::int64_t true_edge = os.true_counter_at_edge(point.filetime());
            EXPECT_GT(point.accuracy(), 0);
            // A reading of c counts stands for any instant within that count.
            EXPECT_LE(std::abs(true_edge - point.counter()), point.accuracy() + 1)
                << "accuracy " << point.accuracy();
        }
        EXPECT_EQ(sync.figures().failed_rounds, 0u);
    }
}

TEST(construction, a_thread_that_cannot_start_is_a_broken_invariant) {
#ifdef NDEBUG
    fake_machine os;
    os.fail_thread = true;
    EXPECT_THROW(probe sync{zel::settings()}, std::runtime_error);
#elif GTEST_HAS_DEATH_TEST && !defined(_WIN32)
    ::testing::FLAGS_gtest_death_test_style = zel_test::threadsafe_death_test_style();
    EXPECT_DEATH(
        {
            fake_machine os;
            os.fail_thread = true;
            probe sync{zel::settings()};
        },
        "NULL != hTuner");
#else
    GTEST_SKIP() << "the assertion ends the program in this build";
#endif
}

}  // namespace
