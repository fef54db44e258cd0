// The clocks on Windows: the counter is QueryPerformanceCounter's, and the
// precise time (GetSystemTimePreciseAsFileTime, found at run time) reads the
// same clock as GetSystemTimeAsFileTime.
#include <gtest/gtest.h>

#include <cstdint>

#include <zel/internal/platform/native.hpp>

namespace {

namespace native = zel::internal::native;

// The tick the system file time may lag the precise time by, with room.
constexpr std::uint64_t largest_tick = 160000;

TEST(precise_time, is_found_and_agrees_with_the_system_file_time) {
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t before = native::system_file_time();
        zel::internal::precise_instant now = {0, 0};
        ASSERT_TRUE(native::precise_time(&now));
        const std::uint64_t after = native::system_file_time();
        EXPECT_EQ(now.extra_ns, 0u);
        ASSERT_LE(before, now.file_time);
        ASSERT_LE(now.file_time, after + largest_tick);
    }
}

TEST(counter, is_named_qpc) {
    EXPECT_STREQ(native::counter_name(), "qpc");
}

}  // namespace
