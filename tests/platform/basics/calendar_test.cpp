/*
 * Checks the two conversions between FILETIME, a count of 100-nanosecond units since the start of
 * 1601, and the calendar fields of SYSTEMTIME. Expected dates come from sources apart from the
 * conversions: a fixed table, a day-by-day walk under the leap-year rules and, outside Windows,
 * the C library's gmtime_r. Further tests cover round trips, rejected input and the last-error
 * code. Conversions on several threads and null pointers are tested outside Windows only.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <time.h>
#endif

#include <zel/file_time.hpp>
#include <zel/win32.hpp>

#include "host_system.hpp"
#include "time_constants.hpp"

namespace {

using zel_test::running_under_wine;

constexpr ULONGLONG units_per_ms = 10000;
// 24 * 60 * 60 * 1000 milliseconds times 10000 units.
constexpr ULONGLONG units_per_day = 864000000000ULL;

// Checks nothing, so the rejection tests can build impossible dates such as month 0. Left-out time
// fields mean midnight.
SYSTEMTIME make_system_time(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0,
                            WORD second = 0, WORD ms = 0) {
    SYSTEMTIME st;
    st.wYear = year;
    st.wMonth = month;
    st.wDayOfWeek = 9;  // ignored by SystemTimeToFileTime
    st.wDay = day;
    st.wHour = hour;
    st.wMinute = minute;
    st.wSecond = second;
    st.wMilliseconds = ms;
    return st;
}

// One instant in both forms. For example 1261872000000000 units are 1460.5 days: day 1460 counted
// from 0 is 31 December 1604, the half day is 12:00, and (1460 + 1) % 7 gives weekday 5, a Friday.
struct calendar_case {
    ULONGLONG file_time;
    WORD year, month, day, day_of_week, hour, minute, second, ms;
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

TEST(FileTimeToSystemTime, ConvertsCalendarEdges) {
    for (const calendar_case& c : calendar_cases) {
        SCOPED_TRACE(c.what);
        const FILETIME ft = zel::file_time(c.file_time).filetime();
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(st.wYear, c.year);
        EXPECT_EQ(st.wMonth, c.month);
        EXPECT_EQ(st.wDay, c.day);
        EXPECT_EQ(st.wDayOfWeek, c.day_of_week);
        EXPECT_EQ(st.wHour, c.hour);
        EXPECT_EQ(st.wMinute, c.minute);
        EXPECT_EQ(st.wSecond, c.second);
        EXPECT_EQ(st.wMilliseconds, c.ms);
    }
}

TEST(SystemTimeToFileTime, ConvertsCalendarEdges) {
    for (const calendar_case& c : calendar_cases) {
        SCOPED_TRACE(c.what);
        const SYSTEMTIME st =
            make_system_time(c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms);
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
        // SYSTEMTIME holds nothing finer than a millisecond, so the way back yields the value
        // rounded down: the row with 9999 units must give 0.
        EXPECT_EQ(zel::file_time(&ft).units(), c.file_time - c.file_time % units_per_ms);
    }
}

TEST(FileTimeToSystemTime, RejectsValuesOf2To63AndAboveLeavingTheOutputAlone) {
    for (const ULONGLONG value :
         {0x8000000000000000ULL, 0x8000000000000001ULL, 0xFFFFFFFFFFFFFFFFULL}) {
        SCOPED_TRACE(value);
        const FILETIME ft = zel::file_time(value).filetime();
        SYSTEMTIME st;
        // A recognisable fill pattern, so that a write to any field shows in the comparison below.
        // SYSTEMTIME is eight WORDs without padding, which makes memcmp exact.
        std::memset(&st, 0x5A, sizeof st);
        // Clears the code left by the previous iteration, which would otherwise satisfy the check
        // below.
        SetLastError(0);
        EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        SYSTEMTIME untouched;
        std::memset(&untouched, 0x5A, sizeof untouched);
        EXPECT_EQ(std::memcmp(&st, &untouched, sizeof st), 0);
    }
}

// Steps from day to day by the calendar rules alone, independently of the
// day-number arithmetic under test.
void advance_one_day(SYSTEMTIME& st) {
    static const WORD lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 1900 is divisible by 100 but not by 400, so it is a common year; 2000 is divisible by 400
    // and has a 29 February.
    const bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
    const WORD length = st.wMonth == 2 && leap ? 29 : lengths[st.wMonth - 1];
    // Increments first and then carries: 28 February 1900 becomes 29, exceeds 28 and turns into 1
    // March. The weekday is not maintained; the caller works it out from the day number.
    if (++st.wDay > length) {
        st.wDay = 1;
        if (++st.wMonth > 12) {
            st.wMonth = 1;
            ++st.wYear;
        }
    }
}

// Two whole 400-year cycles, day by day, both ways.
TEST(Calendar, WalksEveryDayOfEightCenturies) {
    SYSTEMTIME expected = make_system_time(1601, 1, 1, 12, 0, 0, 0);
    // Midday lies half a day from either boundary, and the expected date starts at 12:00 to match.
    const ULONGLONG noon = units_per_day / 2;
    // A 400-year cycle has 400 * 365 + 97 = 146097 days. The extra 60 days carry the walk past the
    // turn of the cycle to 1 March 2401.
    for (ULONGLONG day = 0; day < 2 * 146097 + 60; ++day) {
        const FILETIME ft = zel::file_time(day * units_per_day + noon).filetime();
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << day;
        ASSERT_EQ(st.wYear, expected.wYear) << day;
        ASSERT_EQ(st.wMonth, expected.wMonth) << day;
        ASSERT_EQ(st.wDay, expected.wDay) << day;
        // Day 0 was a Monday, which is weekday 1, hence the offset.
        ASSERT_EQ(st.wDayOfWeek, (day + 1) % 7) << day;

        FILETIME back;
        // Converts the independently stepped date, not st, so an error in the first conversion
        // cannot cancel out here.
        ASSERT_TRUE(SystemTimeToFileTime(&expected, &back)) << day;
        ASSERT_EQ(zel::file_time(&back).units(), day * units_per_day + noon) << day;
        // Must come last, after both directions have been compared for the current day.
        advance_one_day(expected);
    }
}

TEST(Calendar, RoundTripsToWholeMillisecondsAcrossTheWholeRange) {
    const ULONGLONG last = 0x7FFFFFFFFFFFFFFFULL;
    const ULONGLONG count = 20011;
    // The final round uses the last valid value itself. The offset added to the others is far
    // smaller than one step, so round count - 1 still stays below it.
    for (ULONGLONG i = 0; i <= count; ++i) {
        // An odd offset keeps the samples off round numbers.
        const ULONGLONG value = i == count ? last : i * (last / count) + i * 7919;
        const FILETIME ft = zel::file_time(value).filetime();
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << value;
        FILETIME back;
        ASSERT_TRUE(SystemTimeToFileTime(&st, &back)) << value;
        // The remainder below a millisecond is lost on the way through SYSTEMTIME.
        ASSERT_EQ(zel::file_time(&back).units(), value - value % units_per_ms) << value;
    }
}

TEST(SystemTimeToFileTime, RejectsFieldsOutOfRange) {
    struct invalid_case {
        SYSTEMTIME st;
        const char* what;
    };
    // Each row breaks one limit and keeps the other fields valid, so a rejection can be traced to
    // that limit. 31 December 1600 is the day before the first file time.
    const invalid_case cases[] = {
        {make_system_time(1600, 12, 31), "year before 1601"},
        {make_system_time(2001, 0, 1), "month 0"},
        {make_system_time(2001, 13, 1), "month 13"},
        {make_system_time(2001, 1, 0), "day 0"},
        {make_system_time(2001, 1, 32), "32 January"},
        {make_system_time(2001, 4, 31), "31 April"},
        {make_system_time(2000, 2, 30), "30 February of a leap year"},
        {make_system_time(2001, 1, 1, 24), "hour 24"},
        {make_system_time(2001, 1, 1, 0, 60), "minute 60"},
        {make_system_time(2001, 1, 1, 0, 0, 60), "second 60"},
        {make_system_time(2001, 1, 1, 0, 0, 0, 1000), "millisecond 1000"},
    };
    for (const invalid_case& c : cases) {
        SCOPED_TRACE(c.what);
        FILETIME ft;
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(SystemTimeToFileTime, RejectsLeapDaysOfCommonYears) {
    if (running_under_wine()) {
        GTEST_SKIP() << "Wine accepts 29 February of any year";
    }
    // 2001 is not divisible by 4; 1900 and 2100 are, but fall under the century exception.
    for (const WORD year : {1900, 2001, 2100}) {
        SCOPED_TRACE(year);
        const SYSTEMTIME st = make_system_time(year, 2, 29);
        FILETIME ft;
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(SystemTimeToFileTime, RejectsTimesPastTheLastValidFileTime) {
    if (running_under_wine()) {
        GTEST_SKIP() << "Wine converts them to file times of 2^63 and above";
    }
    // The first is one millisecond past the table's last entry, 02:48:05.477. The end of 65535
    // would need more than 2^64 units, so a range check made after unsigned 64-bit arithmetic had
    // wrapped could miss it.
    for (const SYSTEMTIME& st :
         {make_system_time(30828, 9, 14, 2, 48, 5, 478), make_system_time(30828, 12, 31),
          make_system_time(60000, 1, 1), make_system_time(65535, 12, 31, 23, 59, 59, 999)}) {
        SCOPED_TRACE(st.wYear);
        FILETIME ft;
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

#if !defined(_WIN32)
// The C library's calendar is an independent reference. Half the instants
// fall anywhere in the valid range, half within the years programs live in.
TEST(FileTimeToSystemTime, AgreesWithGmtimeAtTwoMillionInstants) {
    constexpr ULONGLONG units_per_second = 10000000;
    constexpr ULONGLONG unix_epoch = zel_test::unix_epoch_file_time;
    // The fixed seed repeats the same instants in each run, so a failure can be reproduced.
    std::mt19937_64 random(20261220);
    std::uniform_int_distribution<ULONGLONG> anywhere(0, 0x7FFFFFFFFFFFFFFFULL);
    // The upper limit, 130 * 366 days after 1970, falls around the year 2100.
    std::uniform_int_distribution<ULONGLONG> nowadays(unix_epoch,
                                                      unix_epoch + 130 * 366 * units_per_day);
    for (int i = 0; i < 2000000; ++i) {
        const ULONGLONG value = i % 2 == 0 ? anywhere(random) : nowadays(random);
        const FILETIME ft = zel::file_time(value).filetime();
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << value;

        // Both sides become signed before subtracting, since instants before 1970 give negative
        // seconds. With the epoch at 116444736000000000 units, file time 0 becomes -11644473600.
        // The epoch is a whole number of seconds, so dividing first loses only the fraction.
        const auto seconds = static_cast<LONGLONG>(value / units_per_second) -
                             static_cast<LONGLONG>(unix_epoch / units_per_second);
        const time_t t = static_cast<time_t>(seconds);
        tm expected;
        ASSERT_NE(gmtime_r(&t, &expected), nullptr) << value;
        // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
        ASSERT_EQ(st.wYear, expected.tm_year + 1900) << value;
        ASSERT_EQ(st.wMonth, expected.tm_mon + 1) << value;
        ASSERT_EQ(st.wDay, expected.tm_mday) << value;
        ASSERT_EQ(st.wDayOfWeek, expected.tm_wday) << value;
        ASSERT_EQ(st.wHour, expected.tm_hour) << value;
        ASSERT_EQ(st.wMinute, expected.tm_min) << value;
        ASSERT_EQ(st.wSecond, expected.tm_sec) << value;
        ASSERT_EQ(st.wMilliseconds, value % units_per_second / units_per_ms) << value;
    }
}

// Threads that convert different days at once each get their own day's date,
// whichever day a conversion on another thread looked at last.
TEST(FileTimeToSystemTime, ThreadsConvertingDifferentDaysAtOnceEachGetTheirOwn) {
    // Two neighbouring days, one close to day 10675199, the last with valid file times, and the
    // very first day.
    constexpr ULONGLONG days[] = {154000, 154001, 10675199 - 3, 0};
    constexpr int thread_count = sizeof days / sizeof days[0];
    SYSTEMTIME expected[thread_count];
    // The references come from the same function before any worker starts, so a later mismatch
    // points to interference between threads, not to a wrong calendar.
    for (int t = 0; t < thread_count; ++t) {
        const FILETIME ft = zel::file_time(days[t] * units_per_day + 123 * units_per_ms).filetime();
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &expected[t]));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        // t is captured by value because the loop changes it. The other captures are references to
        // locals, which stay alive because all threads are joined before the test ends.
        threads.emplace_back([t, &days, &expected, &wrong] {
            const FILETIME ft =
                zel::file_time(days[t] * units_per_day + 123 * units_per_ms).filetime();
            for (int i = 0; i < 20000; ++i) {
                SYSTEMTIME st;
                if (!FileTimeToSystemTime(&ft, &st) ||
                    std::memcmp(&st, &expected[t], sizeof st) != 0) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Calendar, NullPointersFailWithoutCrashing) {
    // A bare 0 could also be taken as a null pointer for the constructor that accepts a FILETIME
    // pointer; the typed zero selects the integer one.
    FILETIME ft = zel::file_time(std::uint64_t{0}).filetime();
    SYSTEMTIME st = make_system_time(2001, 1, 1);
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(nullptr, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // For the remaining three calls only the return value is checked, not the last error.
    EXPECT_FALSE(FileTimeToSystemTime(&ft, nullptr));
    EXPECT_FALSE(SystemTimeToFileTime(nullptr, &ft));
    EXPECT_FALSE(SystemTimeToFileTime(&st, nullptr));
}
#endif

}  // namespace
