// The measuring instrument on scripted clocks: the bracket and its rounding,
// the rejection of wrong steps and wide brackets, the priority booster, the
// calibration's choice and the scoped guards.
#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zel/internal/sync/measurement.hpp>
#include <zel/internal/sync/thread_guards.hpp>
#include <zel/statistics.hpp>

#include "fake_platform.hpp"
#include "named_case.hpp"
#include "sample_log.hpp"
#include "time_constants.hpp"

namespace {

using zel::internal::sync_point;
using zel_test::fake_machine;
using zel_test::fake_platform;

constexpr std::uint64_t F = 134100000000000000ull;  // a file time at a tick edge
constexpr std::uint64_t inc = zel_test::default_tick_increment;

struct poll {
    std::uint64_t filetime;
    std::int64_t counter;
};

class scripted_clock : public ::testing::Test {
protected:
    void SetUp() override { os.scripted = true; }

    // One attempt: the counter read before the first file-time read, that
    // file time, then the polls as (file time, counter) pairs.
    void attempt(std::int64_t counter0, std::uint64_t filetime0,
                 std::initializer_list<poll> polls) {
        os.counter_script.push_back(counter0);
        os.filetime_script.push_back(filetime0);
        for (const poll& p : polls) {
            os.filetime_script.push_back(p.filetime);
            os.counter_script.push_back(p.counter);
        }
    }

    // An attempt whose one poll sees the edge inside a bracket of `width`.
    void attempt_with_width(std::int64_t width, std::uint64_t step = inc) {
        attempt(m_next_counter, m_next_filetime,
                {{m_next_filetime + step, m_next_counter + width}});
        m_next_counter += width + 100;
        m_next_filetime += step;
    }

    std::int64_t measure(std::int64_t threshold, sync_point& point, int boost_period = 2) {
        return zel::internal::measure_sync_point<fake_platform>(threshold, point, nullptr,
                                                                boost_period);
    }

    fake_machine os;
    std::int64_t m_next_counter = 1000;
    std::uint64_t m_next_filetime = F;
};

// ---- The bracket and its rounding ----

struct bracket_case : zel_test::named_case<bracket_case> {
    std::vector<poll> polls;  // after counter0 = 1000, filetime0 = F
    std::int64_t threshold;
    std::int64_t accuracy;
    std::int64_t counter;
};

class bracket : public scripted_clock, public ::testing::WithParamInterface<bracket_case> {};

TEST_P(bracket, gives_midpoint_and_half_width_rounded_up) {
    const bracket_case& c = GetParam();
    os.counter_script.push_back(1000);
    os.filetime_script.push_back(F);
    for (const poll& p : c.polls) {
        os.filetime_script.push_back(p.filetime);
        os.counter_script.push_back(p.counter);
    }
    sync_point point(0, 0, 0, 0);
    EXPECT_EQ(measure(c.threshold, point), c.accuracy);
    EXPECT_EQ(point, sync_point(c.counter, F + inc, c.accuracy, inc));
    EXPECT_TRUE(os.counter_script.empty() && os.filetime_script.empty()) << "one attempt only";
}

INSTANTIATE_TEST_SUITE_P(
    measure_sync_point, bracket,
    ::testing::Values(
        // At the first poll the bracket starts at the read before filetime0.
        bracket_case{"edge_at_first_poll", {{F + inc, 1010}}, 100, 5, 1005},
        // Later, it starts at the counter read before the last unchanged
        // file time: 1010, so the width is 1037 - 1010 = 27.
        bracket_case{
            "edge_after_unchanged_polls", {{F, 1010}, {F, 1030}, {F + inc, 1037}}, 100, 14, 1023},
        bracket_case{"odd_width_rounds_up", {{F + inc, 1005}}, 100, 3, 1002},
        bracket_case{"even_width", {{F + inc, 1004}}, 100, 2, 1002},
        bracket_case{"width_one_below_the_limit", {{F + inc, 1019}}, 10, 10, 1009},
        // As wide as the limit: its accuracy equals the threshold.
        bracket_case{"width_at_the_limit", {{F + inc, 1020}}, 10, 10, 1010},
        // A threshold of 0 still takes a bracket of width 0 (a coarse counter).
        bracket_case{"zero_width_at_threshold_zero", {{F + inc, 1000}}, 0, 0, 1000}),
    zel_test::case_name());

// ---- Rejections, counts and the report ----

TEST_F(scripted_clock, drops_wrong_steps_and_wide_brackets_and_reports_the_counts) {
    attempt_with_width(21);          // one over twice the threshold: too wide
    attempt_with_width(5, 2 * inc);  // a missed tick
    attempt(m_next_counter, m_next_filetime,
            {{m_next_filetime - inc, m_next_counter + 5}});  // backwards
    m_next_counter += 200;
    attempt(m_next_counter, m_next_filetime,
            {{m_next_filetime, m_next_counter + 10}, {m_next_filetime + inc, m_next_counter + 16}});

    sync_point point(0, 0, 0, 0);
    zel::internal::measurement_loops loops;
    const std::int64_t accuracy =
        zel::internal::measure_sync_point<fake_platform>(10, point, &loops, 2);

    // Width 6 + previous delta 10 = 16.
    EXPECT_EQ(accuracy, 8);
    EXPECT_EQ(point, sync_point(m_next_counter + 16 - 8, m_next_filetime + inc, 8, inc));
    EXPECT_EQ(loops.outer, 4);
    EXPECT_EQ(loops.inner, 5) << "every poll of every attempt counts";
}

TEST_F(scripted_clock, measures_the_same_without_counting_its_loops) {
    attempt_with_width(30);
    attempt_with_width(7);
    sync_point point(0, 0, 0, 0);
    EXPECT_EQ(measure(10, point), 4);
    EXPECT_EQ(point.counter(), 1000 + 130 + 7 - 4);
}

TEST_F(scripted_clock, an_enabled_adjustment_is_the_expected_step) {
    os.clock.adjustment_disabled = false;
    os.clock.time_adjustment = 156251;
    attempt_with_width(4, inc);  // the increment is now the wrong step
    attempt_with_width(4, 156251);
    sync_point point(0, 0, 0, 0);
    measure(10, point);
    EXPECT_EQ(point.tick_increment(), 156251u);
}

// ---- A machine busier than at its calibration ----

struct widening_case : zel_test::named_case<widening_case> {
    std::int64_t threshold;
    std::vector<std::pair<std::int64_t, std::uint64_t>> attempts;  // (width, step)
    int outer_loops;
    std::int64_t accuracy;
};

class widening : public scripted_clock, public ::testing::WithParamInterface<widening_case> {};

// Threshold 10: the limit starts at 20 and widens by 5 every fourth bracket
// that is too wide. Threshold 0, as on a coarse counter: by one count.
TEST_P(widening, every_four_wide_brackets_widen_the_limit_by_a_quarter) {
    const widening_case& c = GetParam();
    for (const auto& a : c.attempts) attempt_with_width(a.first, a.second);
    sync_point point(0, 0, 0, 0);
    zel::internal::measurement_loops loops;
    EXPECT_EQ(zel::internal::measure_sync_point<fake_platform>(c.threshold, point, &loops, 2),
              c.accuracy);
    EXPECT_EQ(loops.outer, c.outer_loops);
    EXPECT_TRUE(os.counter_script.empty()) << "the accepted bracket was the last one";
}

constexpr std::uint64_t missed_tick = 2 * inc;

INSTANTIATE_TEST_SUITE_P(measure_sync_point, widening,
                         ::testing::Values(
                             // Eight too wide: the limit is 30 from then on, and the honest
                             // accuracy of the accepted bracket is 15, not the threshold.
                             widening_case{"all_brackets_half_again_as_wide",
                                           10,
                                           {{30, inc},
                                            {30, inc},
                                            {30, inc},
                                            {30, inc},
                                            {30, inc},
                                            {30, inc},
                                            {30, inc},
                                            {30, inc},
                                            {30, inc}},
                                           9,
                                           15},
                             // Wrong steps say nothing about the width: after them and four wide
                             // brackets the limit is 25, so 30 is still refused.
                             widening_case{"wrong_steps_do_not_widen",
                                           10,
                                           {{30, missed_tick},
                                            {30, missed_tick},
                                            {30, missed_tick},
                                            {30, missed_tick},
                                            {30, inc},
                                            {30, inc},
                                            {30, inc},
                                            {30, inc},
                                            {30, inc},
                                            {25, inc}},
                                           10,
                                           13},
                             // A limit of 0 would otherwise never widen at all.
                             widening_case{"threshold_zero_widens_by_one_count",
                                           0,
                                           {{1, inc}, {1, inc}, {1, inc}, {1, inc}, {1, inc}},
                                           5,
                                           1}),
                         zel_test::case_name());

TEST_F(scripted_clock, the_next_measurement_starts_at_the_calibrated_limit_again) {
    for (int i = 0; i < 9; ++i) attempt_with_width(30);
    sync_point point(0, 0, 0, 0);
    ASSERT_EQ(measure(10, point), 15);

    attempt_with_width(21);
    attempt_with_width(20);
    EXPECT_EQ(measure(10, point), 10);
    EXPECT_TRUE(os.counter_script.empty()) << "21 was refused";
}

// ---- The bound on the search ----

TEST(measure_sync_point, gives_up_after_three_seconds_of_counter_time_without_a_tick) {
    fake_machine os;
    os.clock.frozen_file_time = true;
    sync_point point(0, 0, 0, 0);
    EXPECT_THROW(zel::internal::measure_sync_point<fake_platform>(1000000, point, nullptr, 2),
                 zel::internal::no_tick_edge_error);
    EXPECT_GE(os.true_counter() - os.clock.counter_start, 3 * os.clock.nominal_frequency);
    EXPECT_LT(os.true_counter() - os.clock.counter_start, 4 * os.clock.nominal_frequency);
    EXPECT_EQ(os.thread_priority, zel::internal::priority_normal) << "the booster was undone";
}

struct impossible_case : zel_test::named_case<impossible_case> {
    std::int64_t threshold;
    bool adjustment_query_fails;  // the tick increment then reads as 0
};

class impossible_measurement : public ::testing::TestWithParam<impossible_case> {};

TEST_P(impossible_measurement, ends_with_a_clear_error_instead_of_spinning) {
    const impossible_case& c = GetParam();
    fake_machine os;
    os.clock.time_increment = 1000;  // short ticks: many edges within the budget
    os.adjustment_query_fails = c.adjustment_query_fails;
    sync_point point(0, 0, 0, 0);
    try {
        zel::internal::measure_sync_point<fake_platform>(c.threshold, point, nullptr, 2);
        FAIL() << "a measurement that cannot succeed returned";
    } catch (const zel::internal::no_tick_edge_error& e) {
        EXPECT_THAT(e.what(),
                    ::testing::HasSubstr("No tick edge of the system clock could be measured"));
    }
    EXPECT_EQ(point, sync_point(0, 0, 0, 0)) << "nothing stored";
}

INSTANTIATE_TEST_SUITE_P(measure_sync_point, impossible_measurement,
                         ::testing::Values(impossible_case{"no_tick_increment", 1000000, true}),
                         zel_test::case_name());

// ---- The booster ----

struct ladder_case : zel_test::named_case<ladder_case> {
    int start;
    int boost_period;
    int attempts;
    std::vector<int> priority_per_attempt;
};

class booster_ladder : public scripted_clock, public ::testing::WithParamInterface<ladder_case> {};

TEST_P(booster_ladder, climbs_one_rung_per_boost_and_restores_afterwards) {
    const ladder_case& c = GetParam();
    os.thread_priority = c.start;
    for (int i = 1; i < c.attempts; ++i) attempt_with_width(50);
    attempt_with_width(1);

    sync_point point(0, 0, 0, 0);
    measure(10, point, c.boost_period);

    std::vector<int> at_attempt;
    for (std::size_t i = 0; i < os.priority_at_counter_reads.size(); i += 2) {
        at_attempt.push_back(os.priority_at_counter_reads[i]);
    }
    EXPECT_EQ(at_attempt, c.priority_per_attempt);
    EXPECT_EQ(os.thread_priority, c.start);
}

INSTANTIATE_TEST_SUITE_P(
    measure_sync_point, booster_ladder,
    ::testing::Values(
        ladder_case{"period_two_from_below_normal", -1, 2, 10, {-1, 0, 0, 1, 1, 2, 2, 15, 15, 15}},
        ladder_case{"period_one_boosts_before_the_first_attempt", 0, 1, 3, {1, 2, 15}},
        ladder_case{"time_critical_stays", 15, 1, 3, {15, 15, 15}},
        ladder_case{"above_every_rung_stays", 31, 1, 2, {31, 31}},
        ladder_case{"idle_climbs_from_the_bottom", -15, 1, 2, {-2, -1}}),
    zel_test::case_name());

TEST_F(scripted_clock, a_refused_boost_warns_and_tries_the_same_rung_again) {
    os.thread_priority = -1;
    os.refuse_priority = [](int priority) { return priority == 1; };
    for (int i = 1; i < 7; ++i) attempt_with_width(50);
    attempt_with_width(1);

    sync_point point(0, 0, 0, 0);
    measure(10, point, 2);

    std::vector<int> at_attempt;
    for (std::size_t i = 0; i < os.priority_at_counter_reads.size(); i += 2) {
        at_attempt.push_back(os.priority_at_counter_reads[i]);
    }
    EXPECT_EQ(at_attempt, (std::vector<int>{-1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(os.tell_user, (std::vector<std::string>{"Warning: failed to set thread priority",
                                                      "Warning: failed to set thread priority"}));
    EXPECT_EQ(os.thread_priority, -1);
}

// ---- The calibration ----

TEST_F(scripted_clock, calibration_takes_the_twelfth_smallest_of_25_at_realtime_priority) {
    std::vector<std::int64_t> accuracies;
    for (int a = 1; a <= 25; ++a) accuracies.push_back(a);
    std::reverse(accuracies.begin(), accuracies.end());
    std::rotate(accuracies.begin(), accuracies.begin() + 9, accuracies.end());
    for (std::int64_t a : accuracies) attempt_with_width(2 * a);

    os.thread_priority = zel::internal::priority_normal;
    EXPECT_EQ(zel::internal::calibrate_accuracy<fake_platform>(0), 12);

    ASSERT_GE(os.changes.size(), 4u);
    EXPECT_EQ(os.changes[0], "class 256");
    EXPECT_EQ(os.changes[1], "thread 15");
    EXPECT_EQ(os.changes[os.changes.size() - 2], "thread 0") << "thread priority restored first";
    EXPECT_EQ(os.changes.back(), "class 32");
    for (int p : os.priority_at_counter_reads) EXPECT_EQ(p, zel::internal::priority_time_critical);
}

// ---- The guards ----

TEST(guards, restore_puts_the_old_value_back_once) {
    fake_machine os;
    os.thread_priority = 2;
    {
        zel::internal::priority_guard<fake_platform> thread(-1);
        zel::internal::priority_class_guard<fake_platform> process(
            zel::internal::realtime_priority_class);
        zel::internal::affinity_guard<fake_platform> affinity(0x4);
        thread.restore();
        thread.restore();
        process.restore();
        affinity.restore();
        affinity.restore();
    }
    EXPECT_EQ(os.changes, (std::vector<std::string>{"thread -1", "class 256", "affinity 0x4",
                                                    "thread 2", "class 32", "affinity 0x7"}));
}

TEST(guards, undo_in_reverse_order_at_the_end_of_their_scope) {
    fake_machine os;
    {
        zel::internal::priority_class_guard<fake_platform> process(0x80u);
        zel::internal::priority_guard<fake_platform> thread(zel::internal::priority_highest);
    }
    EXPECT_EQ(os.changes,
              (std::vector<std::string>{"class 128", "thread 2", "thread 0", "class 32"}));
}

TEST(guards, affinity_sharing_no_processor_throws_and_changes_nothing) {
    for (std::uintptr_t mask : {std::uintptr_t(0x8), std::uintptr_t(0)}) {
        fake_machine os;
        try {
            zel::internal::affinity_guard<fake_platform> affinity(mask);
            FAIL() << "mask " << mask << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to set thread affinity mask");
        }
        EXPECT_TRUE(os.changes.empty());
    }
}

}  // namespace
