// The tuner's part in the bound, on the simulated machine: it reads the
// source only once asked and then about once a second, lets a lost reply
// pass, and says disrupted after a set of the clock until the source has
// measured afresh.
#include <gtest/gtest.h>

#include <cstdint>

#include "fake_platform.hpp"
#include "zel/internal/bound/bound_upkeep.hpp"

namespace {

using zel::bound_status;
using zel::internal::bound_terms;
using zel::internal::clock_error_reading;
using zel::internal::clock_error_source;
using zel::internal::clock_error_status;
using zel_test::fake_machine;
using zel_test::fake_platform;

struct upkeep : ::testing::Test {
    fake_machine machine;
    zel::error_bound_settings settings;
    zel::internal::bound_upkeep<fake_platform> keep{settings};
    zel::internal::time_data calibration;
    std::uint64_t steps = 0;
    bound_terms last;

    upkeep() {
        calibration.point =
            zel::internal::sync_point(machine.counter(), machine.true_filetime(), 0, 156250);
        calibration.set_frequency(1e9);
        machine.clock_error = chrony(50e-6, 1.0);
    }

    static clock_error_reading chrony(double bound, double since_update) {
        clock_error_reading r;
        r.status = clock_error_status::synchronised;
        r.source = clock_error_source::chrony;
        r.bound_seconds = bound;
        r.since_update_seconds = since_update;
        return r;
    }

    // One wake of the tuner's loop, `seconds` after the last.
    bool wake(double seconds, bool wanted = true, bool republish = false) {
        machine.advance(seconds);
        return keep.step(wanted, republish, calibration, 0.2e-6, steps, last);
    }

    bound_status status() { return zel::internal::bound_at(last, machine.counter()).status; }
};

TEST_F(upkeep, ReadsNothingUntilAskedAndThenOnceASecond) {
    EXPECT_FALSE(wake(0.1, false));
    EXPECT_FALSE(wake(5.0, false));
    EXPECT_EQ(machine.clock_error_reads, 0);

    EXPECT_TRUE(wake(0.1));
    EXPECT_EQ(machine.clock_error_reads, 1);
    EXPECT_EQ(status(), bound_status::synchronised);
    for (int i = 0; i < 9; ++i) wake(0.2);
    EXPECT_EQ(machine.clock_error_reads, 2) << "two seconds of wakes five times a second";
    // A calibration published between reads republishes without a read.
    EXPECT_TRUE(wake(0.1, true, true));
    EXPECT_EQ(machine.clock_error_reads, 2);
}

TEST_F(upkeep, ALostReplyLetsTheLastFigureStandButNotForLong) {
    wake(0.1);
    machine.clock_error = clock_error_reading();  // nothing answers
    for (int i = 1; i < zel::internal::bound_reads_missed_at_most; ++i) {
        wake(1.0);
        EXPECT_EQ(status(), bound_status::synchronised) << i << " reads missed";
    }
    wake(1.0);
    EXPECT_EQ(status(), bound_status::unknown);
    // And a fallback that answers takes over at once.
    machine.clock_error.status = clock_error_status::assumed;
    machine.clock_error.source = clock_error_source::assumed;
    machine.clock_error.bound_seconds = 1e-3;
    wake(1.0);
    EXPECT_EQ(status(), bound_status::assumed);
    EXPECT_EQ(last.source, zel::bound_source::assumed);
}

TEST_F(upkeep, ASetClockIsADisruptionUntilTheSourceMeasuredAfresh) {
    wake(0.1);
    ASSERT_EQ(status(), bound_status::synchronised);
    ++steps;
    wake(0.1, true, true);
    EXPECT_EQ(status(), bound_status::disrupted);
    // The daemon's figure is as old as it was: measured before the set.
    machine.clock_error = chrony(50e-6, 3.0);
    wake(1.0);
    EXPECT_EQ(status(), bound_status::disrupted);
    // Measured 0.5 s after it: its filter may still hold older samples.
    machine.clock_error = chrony(50e-6, 1.6);
    wake(1.0);
    EXPECT_EQ(status(), bound_status::disrupted);
    machine.clock_error = chrony(50e-6, 0.5);
    wake(1.0);
    EXPECT_EQ(status(), bound_status::synchronised);
}

TEST_F(upkeep, ACounterThatJumpedDropsTheLastLines) {
    machine.clock_error.source = clock_error_source::vmclock;
    machine.clock_error.disruption_marker = 7;
    wake(0.1);
    EXPECT_TRUE(machine.clock_error_asked.has_marker == false);
    wake(1.0);
    EXPECT_TRUE(machine.clock_error_asked.has_marker);
    EXPECT_EQ(machine.clock_error_asked.marker, 7u);
    // The hypervisor says the counter jumped: disrupted, and the next lines
    // are the fresh figure's alone, however far from the last ones.
    machine.clock_error.status = clock_error_status::disrupted;
    machine.clock_error.disruption_marker = 8;
    wake(1.0);
    EXPECT_EQ(status(), bound_status::disrupted);
    machine.clock_error = chrony(10e-6, 0.0);
    calibration.point = zel::internal::sync_point(calibration.point.counter(),
                                                  calibration.point.filetime() + 50'000, 0, 156250);
    wake(2.5);
    EXPECT_EQ(status(), bound_status::synchronised);
    EXPECT_LT(zel::internal::half_width_seconds(zel::internal::bound_at(last, machine.counter())),
              12e-6);
}

}  // namespace

namespace {

// A successor (another process on the host's page, or a forked child)
// takes up the lines published before it: its first lines, from a wider
// figure, start no lower than those stand then.
TEST_F(upkeep, ASuccessorsFirstLinesStartNoLowerThanTheLinesBeforeIt) {
    wake(0.1);
    const bound_terms before = last;
    const auto at_hand_over = zel::internal::bound_at(before, machine.counter() + 500'000'000);

    struct successor_case {
        bool carries_on;
        bool never_lower;
    } cases[] = {{true, true}, {false, false}};
    for (const auto& c : cases) {
        zel::internal::bound_upkeep<fake_platform> next{settings};
        if (c.carries_on) next.carry_on_from(before);
        machine.clock_error = chrony(5e-3, 0.0);  // a hundred times as wide
        bound_terms first;
        ASSERT_TRUE(next.step(true, false, calibration, 0.2e-6, steps, first));
        const auto b = zel::internal::bound_at(first, machine.counter() + 500'000'000);
        EXPECT_EQ(b.earliest >= at_hand_over.earliest, c.never_lower) << c.carries_on;
        machine.clock_error = chrony(50e-6, 1.0);
    }
    // Lines that give no interval are nothing to carry on from.
    zel::internal::bound_upkeep<fake_platform> after_disruption{settings};
    bound_terms none = before;
    none.status = bound_status::disrupted;
    after_disruption.carry_on_from(none);
    machine.clock_error = chrony(5e-3, 0.0);
    bound_terms first;
    ASSERT_TRUE(after_disruption.step(true, false, calibration, 0.2e-6, steps, first));
    EXPECT_LT(zel::internal::bound_at(first, machine.counter()).earliest,
              zel::internal::bound_at(before, machine.counter()).earliest);
}

}  // namespace
