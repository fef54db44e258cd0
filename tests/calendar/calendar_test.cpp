// The closed-form calendar: against cases worked out by hand, against the
// calendar rules day by day, against the C library (Linux) and against
// Windows' own FileTimeToSystemTime (under Wine).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#include <zel/file_time.hpp>
#include <zel/internal/calendar/calendar.hpp>

#include "time_constants.hpp"

namespace {

using zel::internal::calendar_from_file_time;

// Checks the conversion of a 64-bit count of 100 ns units since 1601 into calendar fields, and the
// reverse step from a date to its day number. A table pins down edge dates, a day-by-day walk
// compares against plain calendar rules, and a million seeded random instants are compared with
// the platform's own conversion. Values from 2^63 up must be refused with the output record left
// as it was. A last case runs the conversion on several threads at once and compares each result
// with one computed beforehand on a single thread.
constexpr std::uint64_t units_per_ms = 10000;
// 24 * 3600 seconds of 10,000,000 units each. Dividing a file time by this gives its day number,
// with 1 January 1601 as day 0.
constexpr std::uint64_t units_per_day = 864000000000ULL;
// The top of the signed 64-bit range, which falls within day 10675199, so that day is cut short at
// 02:48:05.477.
constexpr std::uint64_t last_valid = 0x7FFFFFFFFFFFFFFFULL;

struct calendar_case {
    std::uint64_t file_time;
    // The weekday follows the day here, whereas SYSTEMTIME holds it before the day, so the values
    // are compared field by field and not as raw memory.
    std::uint16_t year, month, day, day_of_week, hour, minute, second, ms;
    const char* what;
};

// Values computed independently of the code under test.
const calendar_case calendar_cases[] = {
    {0, 1601, 1, 1, 1, 0, 0, 0, 0, "the first file time, a Monday"},
    {9999, 1601, 1, 1, 1, 0, 0, 0, 0, "units below a millisecond are dropped"},
    {10000, 1601, 1, 1, 1, 0, 0, 0, 1, "one millisecond"},
    {315359999990000, 1601, 12, 31, 1, 23, 59, 59, 999, "end of a common year"},
    {997056000000000, 1604, 2, 29, 0, 0, 0, 0, 0, "the first leap day"},
    {1261872000000000, 1604, 12, 31, 5, 12, 0, 0, 0, "the 366th day of a leap year"},
    {31292352000000000, 1700, 3, 1, 1, 0, 0, 0, 0, "1700 is no leap year"},
    {94405823999990000, 1900, 2, 28, 3, 23, 59, 59, 999, "1900 is no leap year"},
    {94405824000000000, 1900, 3, 1, 4, 0, 0, 0, 0, "1900: March follows 28 February"},
    {116444736000000000, 1970, 1, 1, 4, 0, 0, 0, 0, "the Unix epoch"},
    {125963012967890000, 2000, 2, 29, 2, 12, 34, 56, 789, "2000 is a leap year"},
    {126227807999990000, 2000, 12, 31, 0, 23, 59, 59, 999, "the last day of a 400-year cycle"},
    {126227808000000000, 2001, 1, 1, 1, 0, 0, 0, 0, "the first day of the next cycle"},
    {127224864000000000, 2004, 2, 29, 0, 0, 0, 0, 0, "2004 is a leap year"},
    {157520160000000000, 2100, 3, 1, 1, 0, 0, 0, 0, "2100 is no leap year"},
    {252454752000000000, 2400, 12, 31, 0, 0, 0, 0, 0, "the 366th day of 2400"},
    {0x7FFFFFFFFFFFFFFFULL, 30828, 9, 14, 4, 2, 48, 5, 477, "the last valid file time"},
};

TEST(calendar, converts_calendar_edges) {
    for (const calendar_case& c : calendar_cases) {
        SCOPED_TRACE(c.what);
        zel::SYSTEMTIME st;
        // A refused conversion ends the test here, because the fields of st would be unset.
        ASSERT_TRUE(calendar_from_file_time(c.file_time, &st));
        EXPECT_EQ(st.wYear, c.year);
        EXPECT_EQ(st.wMonth, c.month);
        EXPECT_EQ(st.wDay, c.day);
        EXPECT_EQ(st.wDayOfWeek, c.day_of_week);
        EXPECT_EQ(st.wHour, c.hour);
        EXPECT_EQ(st.wMinute, c.minute);
        EXPECT_EQ(st.wSecond, c.second);
        EXPECT_EQ(st.wMilliseconds, c.ms);
        // Integer division drops the time of day: 125963012967890000 gives day 145790, which must
        // also be the number for 29 February 2000.
        EXPECT_EQ(zel::internal::days_from_civil(c.year, c.month, c.day),
                  c.file_time / units_per_day);
    }
}

TEST(calendar, refuses_2_to_63_and_above_leaving_the_record_alone) {
    for (const std::uint64_t value : {last_valid + 1, last_valid + 2, ~std::uint64_t{0}}) {
        SCOPED_TRACE(value);
        zel::SYSTEMTIME st;
        // A known byte pattern makes a write to any field show up in the comparison below. Both
        // refused calls get the same record, so neither may touch it.
        std::memset(&st, 0x5A, sizeof st);
        EXPECT_FALSE(calendar_from_file_time(value, &st));
        EXPECT_FALSE(zel::file_time(value).to_system_time(&st)) << "the platform's calendar too";
        zel::SYSTEMTIME untouched;
        std::memset(&untouched, 0x5A, sizeof untouched);
        EXPECT_EQ(std::memcmp(&st, &untouched, sizeof st), 0);
    }
}

// Steps from day to day by the calendar rules alone, independently of the
// day-number arithmetic under test.
void advance_one_day(zel::SYSTEMTIME& st) {
    static const std::uint16_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
    // The leap test covers the whole condition before the ?, so only February of a leap year gets
    // 29. For 28 February 1900 the length stays 28, the day becomes 29, and the date rolls over to
    // 1 March.
    const std::uint16_t length = st.wMonth == 2 && leap ? 29 : lengths[st.wMonth - 1];
    if (++st.wDay > length) {
        st.wDay = 1;
        if (++st.wMonth > 12) {
            st.wMonth = 1;
            ++st.wYear;
        }
    }
}

// Two whole 400-year cycles, day by day, both ways.
TEST(calendar, walks_every_day_of_eight_centuries) {
    // The third value is the weekday, left at 0 because advance_one_day never updates it; the loop
    // derives the weekday from the day number instead.
    zel::SYSTEMTIME expected = {1601, 1, 0, 1, 12, 0, 0, 0};
    const std::uint64_t noon = units_per_day / 2;
    // 146097 is the number of days in 400 years. The extra 60 carry the walk through 1 March 2401,
    // past the February of a common year that opens the third cycle.
    for (std::uint64_t day = 0; day < 2 * 146097 + 60; ++day) {
        zel::SYSTEMTIME st;
        ASSERT_TRUE(calendar_from_file_time(day * units_per_day + noon, &st)) << day;
        ASSERT_EQ(st.wYear, expected.wYear) << day;
        ASSERT_EQ(st.wMonth, expected.wMonth) << day;
        ASSERT_EQ(st.wDay, expected.wDay) << day;
        // Day 0 is a Monday, which SYSTEMTIME numbers 1 with Sunday as 0, hence the added one.
        ASSERT_EQ(st.wDayOfWeek, (day + 1) % 7) << day;
        ASSERT_EQ(zel::internal::days_from_civil(expected.wYear, expected.wMonth, expected.wDay),
                  day);
        advance_one_day(expected);
    }
}

// An independent reference: the C library on Linux, the system's own
// conversion on Windows. Half the instants fall anywhere in the valid range,
// half within the years programs live in.
bool reference_calendar(std::uint64_t value, zel::SYSTEMTIME* st) {
#if defined(_WIN32)
    FILETIME ft;
    // FILETIME holds the count as two 32-bit halves, so the value is split by mask and shift.
    ft.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return FileTimeToSystemTime(&ft, st) != FALSE;
#else
    constexpr std::uint64_t units_per_second = 10000000;
    // Each term is divided before the signed subtraction, so instants before 1970 still round down
    // to their second. Subtracting first would round negative results towards zero and put the
    // seconds out of step with the milliseconds taken from value below.
    const auto seconds =
        static_cast<std::int64_t>(value / units_per_second) -
        static_cast<std::int64_t>(zel_test::unix_epoch_file_time / units_per_second);
    const time_t t = static_cast<time_t>(seconds);
    tm expected;
    if (!gmtime_r(&t, &expected)) return false;
    // tm counts years from 1900 and months from 0, so February 2000 arrives as 100 and 1.
    st->wYear = static_cast<std::uint16_t>(expected.tm_year + 1900);
    st->wMonth = static_cast<std::uint16_t>(expected.tm_mon + 1);
    st->wDayOfWeek = static_cast<std::uint16_t>(expected.tm_wday);
    st->wDay = static_cast<std::uint16_t>(expected.tm_mday);
    st->wHour = static_cast<std::uint16_t>(expected.tm_hour);
    st->wMinute = static_cast<std::uint16_t>(expected.tm_min);
    st->wSecond = static_cast<std::uint16_t>(expected.tm_sec);
    // tm has no fraction of a second, so it comes from the file time: 125963012967890000 leaves
    // 7890000 units, which is 789 ms.
    st->wMilliseconds = static_cast<std::uint16_t>(value % units_per_second / units_per_ms);
    return true;
#endif
}

TEST(calendar, agrees_with_an_independent_calendar_at_many_instants) {
    const std::uint64_t unix_epoch = zel_test::unix_epoch_file_time;
    // The fixed seed repeats the same instants on every run with the same standard library, so a
    // reported value can be reproduced.
    std::mt19937_64 random(20261220);
    std::uniform_int_distribution<std::uint64_t> anywhere(0, last_valid);
    // 130 times 366 days reaches into April 2100, just past the February that has no leap day.
    std::uniform_int_distribution<std::uint64_t> nowadays(unix_epoch,
                                                          unix_epoch + 130 * 366 * units_per_day);
    for (int i = 0; i < 1000000; ++i) {
        const std::uint64_t value = i % 2 == 0 ? anywhere(random) : nowadays(random);
        zel::SYSTEMTIME st, expected;
        ASSERT_TRUE(calendar_from_file_time(value, &st)) << value;
        ASSERT_TRUE(reference_calendar(value, &expected)) << value;
        // Comparing raw memory covers all eight 16-bit fields, so the reference has to fill in
        // every one, the weekday included.
        ASSERT_EQ(std::memcmp(&st, &expected, sizeof st), 0) << value;
    }
}

// Threads that convert different days at once each get their own day's date,
// whichever day a conversion on another thread looked at last.
TEST(calendar, threads_converting_different_days_at_once_each_get_their_own) {
    // Two neighbouring days, one close to the end of the range and the very first day. Being
    // static, the array can be used in the lambda without a capture.
    static constexpr std::uint64_t days[] = {154000, 154001, 10675199 - 3, 0};
    constexpr int thread_count = sizeof days / sizeof days[0];
    zel::SYSTEMTIME expected[thread_count];
    for (int t = 0; t < thread_count; ++t) {
        // The expected records are filled in before any thread starts and are only read
        // afterwards, so the threads can share them without a lock.
        ASSERT_TRUE(
            calendar_from_file_time(days[t] * units_per_day + 123 * units_per_ms, &expected[t]));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        // The index is captured by value because the loop goes on changing it. The records and the
        // counter are captured by reference and outlive the threads, which are joined before the
        // test returns.
        threads.emplace_back([t, &expected, &wrong] {
            for (int i = 0; i < 20000; ++i) {
                zel::SYSTEMTIME st;
                // A refused conversion counts as wrong at once, without comparing a record that
                // was not filled in.
                if (!calendar_from_file_time(days[t] * units_per_day + 123 * units_per_ms, &st) ||
                    std::memcmp(&st, &expected[t], sizeof st) != 0) {
                    ++wrong;
                }
            }
        });
    }
    // The joins must come before the counter is read, or late mismatches would be missed;
    // destroying a thread that is still joinable would also end the program.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
