// Counter readings to file times under a given calibration: the offset from
// the sync point is truncated toward zero on both sides of it.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include <zel/counter_value.hpp>
#include <zel/internal/publication/time_data.hpp>

#include "time_constants.hpp"

namespace {

using zel::counter_value;
using zel::internal::file_time_at;
using zel::internal::sync_point;
using zel::internal::time_data;

time_data calibration(std::int64_t counter, std::uint64_t filetime, double frequency) {
    time_data td;
    td.point = sync_point(counter, filetime, 1, zel_test::default_tick_increment);
    td.set_frequency(frequency);
    return td;
}

// The conversion's result, or nothing when it has none.
std::optional<std::uint64_t> converted(const time_data& td, std::int64_t counter) {
    std::uint64_t units = 0;
    if (!file_time_at(td, counter_value(counter), &units)) return std::nullopt;
    return units;
}

TEST(file_time_at, truncates_the_offset_toward_zero_on_both_sides) {
    const std::uint64_t ft = 134100000000000000ull;
    const time_data td = calibration(5000, ft, 3600000.0);  // 0.36 counts per 100 ns
    ASSERT_EQ(td.counts_per_100ns, 0.36);

    struct offset_case {
        std::int64_t counter;
        std::int64_t units;
    };
    for (const offset_case& c :
         {offset_case{5000, 0}, offset_case{5001, 2}, offset_case{4999, -2}, offset_case{5036, 100},
          offset_case{4000, -2777}, offset_case{5000 + 3600000, 10000000}}) {
        EXPECT_EQ(converted(td, c.counter), ft + static_cast<std::uint64_t>(c.units))
            << "counter " << c.counter;
    }
}

TEST(file_time_at, rounds_a_difference_beyond_two_to_the_53_to_a_double_first) {
    const std::int64_t huge = (std::int64_t(1) << 53) + 1;  // not a double
    const time_data td = calibration(0, 0, 10000000.0);     // one count per 100 ns
    EXPECT_EQ(converted(td, huge), std::uint64_t(1) << 53);
}

TEST(file_time_at, survives_a_counter_that_wrapped) {
    const std::int64_t top = INT64_MAX - 9;
    const time_data td = calibration(top, 1000, 10000000.0);
    // 20 counts later the counter has wrapped to the bottom of its range.
    const std::int64_t wrapped = static_cast<std::int64_t>(static_cast<std::uint64_t>(top) + 20);
    EXPECT_EQ(converted(td, wrapped), 1020u);
}

// Results outside the file times, and offsets no 64-bit integer holds, are
// refused rather than wrapped or converted with undefined behaviour.
TEST(file_time_at, refuses_instants_that_have_no_file_time) {
    constexpr std::int64_t lowest = (std::numeric_limits<std::int64_t>::min)();
    constexpr std::int64_t highest = (std::numeric_limits<std::int64_t>::max)();
    constexpr std::uint64_t last = 0x7FFFFFFFFFFFFFFFull;
    const double nan = std::nan("");
    struct range_case {
        const char* name;
        time_data td;
        std::int64_t counter;
        std::optional<std::uint64_t> expected;
    };
    const range_case cases[] = {
        // 0.36 counts per 100 ns: INT64_MIN counts are about -2.6e19 units.
        {"offset below the int64 range", calibration(0, 1000, 3600000.0), lowest, std::nullopt},
        {"offset above the int64 range", calibration(0, 1000, 3600000.0), highest, std::nullopt},
        {"before 1601", calibration(5000, 1000, 10000000.0), 5000 - 1001, std::nullopt},
        {"1601 itself", calibration(5000, 1000, 10000000.0), 5000 - 1000, 0u},
        {"the last file time", calibration(0, last - 5, 10000000.0), 5, last},
        {"one past it", calibration(0, last - 5, 10000000.0), 6, std::nullopt},
        {"no frequency yet", calibration(0, 1000, 0.0), 5, std::nullopt},
        {"no frequency, at the point itself", calibration(0, 1000, 0.0), 0, std::nullopt},
        {"a frequency that is not a number", calibration(0, 1000, nan), 5, std::nullopt},
    };
    for (const range_case& c : cases) {
        EXPECT_EQ(converted(c.td, c.counter), c.expected) << c.name;
    }
}

TEST(file_time_at, leaves_the_result_alone_when_it_refuses) {
    std::uint64_t units = 42;
    EXPECT_FALSE(file_time_at(calibration(0, 1000, 3600000.0),
                              counter_value((std::numeric_limits<std::int64_t>::min)()), &units));
    EXPECT_EQ(units, 42u);
}

TEST(counter_interval, is_first_minus_second) {
    EXPECT_EQ((counter_value(10) - counter_value(25)).counts, -15);
    EXPECT_EQ((counter_value(25) - counter_value(10)).counts, 15);
}

}  // namespace
