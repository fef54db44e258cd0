// zel in a program built without exceptions: what would have been thrown is
// reported on standard error and ends the program, and settings can be
// asked first whether they would be refused.
#include <zel/calibration_error.hpp>
#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include <gtest/gtest.h>

#include "emulated.hpp"
#include "fake_platform.hpp"
#include "fake_synchronizer.hpp"

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#error "this test is built with -fno-exceptions"
#endif

namespace {

using zel_test::fake_machine;
using probe = zel_test::fake_synchronizer;

TEST(no_exceptions, settings_say_why_they_would_be_refused_without_ending_the_program) {
    EXPECT_EQ(zel::settings{}.why_invalid(), nullptr);
    EXPECT_EQ(zel::settings::precise().why_invalid(), nullptr);
    zel::settings s;
    s.min_interval_ms = 5;
    ASSERT_NE(s.why_invalid(), nullptr);
    EXPECT_STREQ(s.why_invalid(),
                 "zel::settings: min_interval_ms must be 10 or more, the shortest delay the tuner "
                 "keeps");
}

TEST(no_exceptions, a_refused_setting_is_reported_and_ends_the_program) {
    ::testing::FLAGS_gtest_death_test_style = zel_test::threadsafe_death_test_style();
    zel::settings s;
    s.tolerance_us = 0;
    EXPECT_DEATH(zel::time_provider::configure(s), "zel: zel::settings: tolerance_us must be");
}

TEST(no_exceptions, a_start_that_cannot_calibrate_is_reported_and_ends_the_program) {
    ::testing::FLAGS_gtest_death_test_style = zel_test::threadsafe_death_test_style();
    fake_machine os;
    os.clock.frozen_file_time = true;
    EXPECT_DEATH(probe sync{zel::settings()},
                 "zel: No tick edge of the system clock could be measured");
}

TEST(no_exceptions, a_null_callback_is_reported_and_ends_the_program) {
    ::testing::FLAGS_gtest_death_test_style = zel_test::threadsafe_death_test_style();
    zel::statistics stats;
    EXPECT_DEATH(stats.add_sync_callback(nullptr, nullptr),
                 "zel: Invalid pointer passed to statistics::add_sync_callback");
    EXPECT_DEATH(stats.add_monitor_callback(nullptr, nullptr),
                 "zel: Invalid pointer passed to statistics::add_monitor_callback");
}

}  // namespace
