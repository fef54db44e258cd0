// A file time written to a text stream: its calendar time in UTC.
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <zel/file_time.hpp>

#include "emulated.hpp"

namespace {

std::string text_of(std::uint64_t units) {
    std::ostringstream os;
    os << zel::file_time(units);
    return os.str();
}

TEST(file_time_text, is_the_utc_calendar_time_to_whole_milliseconds) {
    struct {
        std::uint64_t units;
        const char* expected;
    } const cases[] = {
        {0, "1601-01-01 00:00:00.000"},
        {116444736000000000ull, "1970-01-01 00:00:00.000"},
        // The fraction of a millisecond is cut, not rounded.
        {125963012967899999ull, "2000-02-29 12:34:56.789"},
        {0x7FFFFFFFFFFFFFFFull, "30828-09-14 02:48:05.477"},
        // No calendar form: every field zero.
        {0x8000000000000000ull, "0000-00-00 00:00:00.000"},
        {0xFFFFFFFFFFFFFFFFull, "0000-00-00 00:00:00.000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, text_of(c.units)) << c.units;
    }
}

TEST(file_time_text, keeps_to_its_format_whatever_the_stream_is_set_to_and_leaves_it_so) {
    std::ostringstream os;
    os.fill('*');
    os << std::hex << std::showpos << std::uppercase << zel::file_time(125963012967890000ull);
    EXPECT_EQ("2000-02-29 12:34:56.789", os.str());
    EXPECT_EQ('*', os.fill());
    EXPECT_TRUE(os.flags() & std::ios_base::hex);
    EXPECT_TRUE(os.flags() & std::ios_base::showpos);

    // A width applies to the text as a whole, and only once.
    std::ostringstream padded;
    padded.fill('.');
    padded << std::setw(25) << zel::file_time(std::uint64_t{0}) << '|'
           << zel::file_time(std::uint64_t{0});
    EXPECT_EQ("..1601-01-01 00:00:00.000|1601-01-01 00:00:00.000", padded.str());
}

#if !defined(NDEBUG) && GTEST_HAS_DEATH_TEST
// Reading a file time through a null pointer is a caller's error.
TEST(file_time, from_a_null_record_names_the_failed_expression) {
    ::testing::FLAGS_gtest_death_test_style = zel_test::threadsafe_death_test_style();
    EXPECT_DEATH(zel::file_time{static_cast<const zel::FILETIME*>(nullptr)}, "NULL != pft");
}
#endif

}  // namespace
