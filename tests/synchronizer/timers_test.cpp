// Delays in seconds become the timers' relative due times and periods,
// rounded half up.
#include <gtest/gtest.h>

#include <zel/internal/tuner_timers.hpp>

#include "fake_os.hpp"

namespace {

using zel_test::fake_api;
using zel_test::fake_os;

TEST(tuner_timers, due_times_are_negative_100ns_units_rounded_half_up) {
    struct due_case {
        double seconds;
        std::int64_t due;
    };
    for (const due_case& c :
         {due_case{0.1, -1000000}, due_case{0.5, -5000000}, due_case{10.0, -100000000},
          due_case{2.5e-7, -3}, due_case{0.01, -100000}, due_case{0.0, 0}}) {
        EXPECT_EQ(zel::internal::to_due_time(c.seconds), c.due) << c.seconds << " s";
    }
}

TEST(tuner_timers, periods_are_milliseconds_rounded_half_up) {
    struct period_case {
        double seconds;
        std::int32_t ms;
    };
    for (const period_case& c : {period_case{0.1, 100}, period_case{2.5e-3, 3},
                                 period_case{0.4e-3, 0}, period_case{1.0, 1000}}) {
        EXPECT_EQ(zel::internal::to_period_ms(c.seconds), c.ms) << c.seconds << " s";
    }
}

TEST(tuner_timers, arming_passes_due_time_and_period) {
    fake_os os;
    const HANDLE timer = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(0x42));
    EXPECT_TRUE(zel::internal::arm_periodic_timer<fake_api>(timer, 0.1));
    EXPECT_TRUE(zel::internal::arm_one_shot_timer<fake_api>(timer, 0.5));
    ASSERT_EQ(os.armings.size(), 2u);
    EXPECT_EQ(os.armings[0].due, -1000000);
    EXPECT_EQ(os.armings[0].period_ms, 100);
    EXPECT_EQ(os.armings[1].due, -5000000);
    EXPECT_EQ(os.armings[1].period_ms, 0);
}

}  // namespace
