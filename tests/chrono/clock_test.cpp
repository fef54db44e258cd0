// zel::clock: a std::chrono clock on the provider, and its conversions to
// and from system_clock.
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <ratio>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zel/clock.hpp>

#include "system_clock.hpp"
#include "time_constants.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
template <class Duration>
using sys_time = std::chrono::time_point<system_clock, Duration>;
template <class Duration>
using zel_time = std::chrono::time_point<zel::clock, Duration>;

// What the standard asks of a clock.
static_assert(std::is_same_v<zel::clock::rep, std::int64_t>);
static_assert(std::is_same_v<zel::clock::period, std::ratio<1, 10000000>>);
static_assert(std::is_same_v<zel::clock::duration,
                             std::chrono::duration<zel::clock::rep, zel::clock::period>>);
static_assert(std::is_same_v<zel::clock::time_point::clock, zel::clock>);
static_assert(std::is_same_v<zel::clock::time_point::duration, zel::clock::duration>);
static_assert(std::is_same_v<decltype(zel::clock::is_steady), const bool>);
static_assert(!zel::clock::is_steady);
static_assert(std::is_same_v<decltype(zel::clock::now()), zel::clock::time_point>);

// The conversions keep the common type with seconds, except that integer
// counts finer than 100 ns come out in 100 ns units.
static_assert(std::is_same_v<decltype(zel::clock::to_sys(zel::clock::time_point())),
                             sys_time<zel::clock::duration>>);
static_assert(std::is_same_v<decltype(zel::clock::from_sys(sys_time<std::chrono::nanoseconds>())),
                             zel::clock::time_point>);
static_assert(std::is_same_v<decltype(zel::clock::from_sys(sys_time<std::chrono::minutes>())),
                             zel_time<std::chrono::seconds>>);
static_assert(std::is_same_v<decltype(zel::clock::to_sys(zel_time<std::chrono::microseconds>())),
                             sys_time<std::chrono::microseconds>>);

constexpr std::int64_t unix_epoch = zel_test::unix_epoch_file_time;

zel::clock::time_point at(std::int64_t file_time) {
    return zel::clock::time_point(zel::clock::duration(file_time));
}

TEST(zel_clock, converts_every_file_time_to_system_clock_and_back_exactly) {
    struct {
        std::int64_t file_time;
        std::int64_t since_1970;  // 100 ns units
        const char* what;
    } const cases[] = {
        {0, -unix_epoch, "1601-01-01, the first file time"},
        {unix_epoch - 1, -1, "the last unit before 1970"},
        {unix_epoch, 0, "1970-01-01, system_clock's epoch"},
        {134422353001234567, 17977617001234567, "2026-12-20 10:15:00.1234567"},
        {0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF - unix_epoch, "the last file time, in 30828"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto sys = zel::clock::to_sys(at(c.file_time));
        EXPECT_EQ(c.since_1970, sys.time_since_epoch().count());
        EXPECT_EQ(at(c.file_time), zel::clock::from_sys(sys));
    }
}

TEST(zel_clock, rounds_nanoseconds_down_to_its_units_on_both_sides_of_1970) {
    struct {
        std::int64_t ns_since_1970;
        std::int64_t file_time;
    } const cases[] = {
        {1797761700123456789, 134422353001234567},
        {99, unix_epoch},
        {-1, unix_epoch - 1},
        {-100, unix_epoch - 1},
        {-101, unix_epoch - 2},
    };
    for (const auto& c : cases) {
        const sys_time<std::chrono::nanoseconds> sys{std::chrono::nanoseconds(c.ns_since_1970)};
        EXPECT_EQ(at(c.file_time), zel::clock::from_sys(sys)) << c.ns_since_1970;
    }
    // Within system_clock's range, its nanoseconds hold the result exactly.
    const system_clock::time_point back = zel::clock::to_sys(at(134422353001234567));
    EXPECT_EQ(1797761700123456700, std::chrono::nanoseconds(back.time_since_epoch()).count());
}

TEST(zel_clock, takes_part_in_duration_arithmetic) {
    const zel::clock::time_point t = at(134422353000000000);
    EXPECT_EQ(134422353015000000, (t + 1500ms).time_since_epoch().count());
    EXPECT_EQ(134422352999999999, (t - zel::clock::duration(1)).time_since_epoch().count());
    EXPECT_EQ(zel::clock::duration(36000000000), (t + 1h) - t);
    EXPECT_LT(t, t + zel::clock::duration(1));
    EXPECT_EQ(13442235300,
              std::chrono::time_point_cast<std::chrono::seconds>(t).time_since_epoch().count());
    // Coarser time points convert in their own units.
    const sys_time<std::chrono::seconds> sys{1797761700s};
    EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(t), zel::clock::from_sys(sys));
    EXPECT_EQ(sys, zel::clock::to_sys(std::chrono::time_point_cast<std::chrono::seconds>(t)));
}

std::int64_t file_time_now() {
    zel::FILETIME ft{};
    EXPECT_TRUE(zel::time_provider::instance().get_file_time(&ft));
    return static_cast<std::int64_t>(zel::file_time(&ft).units());
}

// As C++20 writes a system_clock time point of 100 ns: seven digits of the
// second. Before 1601 there is no calendar form.
struct text_case {
    std::int64_t file_time;
    const char* text;
};
const text_case text_cases[] = {
    {0, "1601-01-01 00:00:00.0000000"},
    {unix_epoch + 1, "1970-01-01 00:00:00.0000001"},
    {132223104000000000 + 1234567, "2020-01-01 00:00:00.1234567"},
    {125963012967890123, "2000-02-29 12:34:56.7890123"},
    {0x7FFFFFFFFFFFFFFF, "30828-09-14 02:48:05.4775807"},
    {-1, "0000-00-00 00:00:00.0000000"},
};

TEST(zel_clock, a_time_point_writes_its_utc_calendar_time_to_the_100_ns) {
    for (const text_case& c : text_cases) {
        std::ostringstream os;
        os << at(c.file_time);
        EXPECT_EQ(os.str(), c.text) << c.file_time;
    }
    // A width pads the text as a whole; the stream's number format is not its.
    std::ostringstream os;
    os << std::hex << std::setfill('*') << std::setw(30) << at(unix_epoch);
    EXPECT_EQ(os.str(), "***1970-01-01 00:00:00.0000000");
}

TEST(zel_clock, now_is_the_providers_file_time_and_agrees_with_system_clock) {
    ZEL_REQUIRE_TICK_EDGES();
    const std::int64_t first = file_time_now();
    const system_clock::time_point sys_before = system_clock::now();
    const zel::clock::time_point t = zel::clock::now();
    const system_clock::time_point sys_after = system_clock::now();
    const std::int64_t last = file_time_now();

    // Bounds generous enough for a busy machine or a stepped system clock.
    EXPECT_GE(t.time_since_epoch().count(), first - 10000000);
    EXPECT_LE(t.time_since_epoch().count(), last + 10000000);
    EXPECT_GE(zel::clock::to_sys(t), sys_before - 1s);
    EXPECT_LE(zel::clock::to_sys(t), sys_after + 1s);
}

TEST(zel_clock, now_throws_what_the_provider_throws_where_it_cannot_be_made) {
    if (zel_test::system_clock_has_tick_edges()) {
        GTEST_SKIP() << "the provider can be made here";
    }
    try {
        zel::clock::now();
        FAIL() << "read a clock without a calibration";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("No tick edge of the system clock"));
    }
}

}  // namespace
