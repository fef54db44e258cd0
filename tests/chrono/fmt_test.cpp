// zel::clock time points through fmt, as a program that formats with it
// sees them: Debian's libfmt.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <zel/fmt.hpp>

namespace {

zel::clock::time_point at(std::int64_t file_time) {
    return zel::clock::time_point(zel::clock::duration(file_time));
}

TEST(fmt_format, writes_a_time_point_as_operator_shift_does) {
    EXPECT_EQ(fmt::format("{}", at(132223104000000000 + 1234567)), "2020-01-01 00:00:00.1234567");
    EXPECT_EQ(fmt::format("at {} UTC", at(0)), "at 1601-01-01 00:00:00.0000000 UTC");
    EXPECT_EQ(fmt::format("{:>30}", at(0)), "   1601-01-01 00:00:00.0000000");
    EXPECT_EQ(fmt::format("{:.10}", at(0)), "1601-01-01") << "a string's precision cuts it";
    EXPECT_EQ(fmt::format("{}", at(-1)), "0000-00-00 00:00:00.0000000");
}

}  // namespace
