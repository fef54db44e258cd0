// C++20's clock_cast between zel::clock and the standard's clocks, which
// goes through zel::clock's to_sys and from_sys.
#include <chrono>

#include <gtest/gtest.h>

#include <zel/clock.hpp>

namespace {

const zel::clock::time_point instant(zel::clock::duration(134422353001234567));

TEST(zel_clock_cast, to_and_from_system_clock_is_to_sys_and_from_sys) {
    EXPECT_EQ(zel::clock::to_sys(instant),
              std::chrono::clock_cast<std::chrono::system_clock>(instant));
    EXPECT_EQ(instant, std::chrono::clock_cast<zel::clock>(zel::clock::to_sys(instant)));
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    EXPECT_EQ(zel::clock::from_sys(now), std::chrono::clock_cast<zel::clock>(now));
}

// A clock that knows nothing of zel's: the cast finds its way through
// system_clock.
TEST(zel_clock_cast, reaches_other_clocks_through_system_clock) {
    const auto file = std::chrono::clock_cast<std::chrono::file_clock>(instant);
    EXPECT_EQ(std::chrono::clock_cast<std::chrono::file_clock>(zel::clock::to_sys(instant)), file);
    EXPECT_EQ(instant, std::chrono::clock_cast<zel::clock>(file));
}

}  // namespace
