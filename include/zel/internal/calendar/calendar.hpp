// The proleptic Gregorian calendar in closed form: file times to UTC
// calendar times without a loop or a table, in the style of Howard Hinnant's
// date algorithms. Portable arithmetic; Windows converts with its own
// FileTimeToSystemTime instead.
#pragma once

#include <atomic>
#include <cstdint>

#include "../platform/records.hpp"

namespace zel {
namespace internal {

// Day numbers count days since 1601-01-01, which is day 0. The last valid
// file time falls on day 10675199, in the year 30828; even the years up to
// 65535 that a SYSTEMTIME can hold (about 23.4 million days) are >= 0 and
// fit in 32 bits, where the divisions by constants below are cheap.

constexpr std::uint64_t file_time_units_per_millisecond = 10000;
constexpr std::uint32_t milliseconds_per_day = 86400000;

// The arithmetic counts in years that begin on 1 March, so that a leap day is
// the last day of its year. In such a year the months from March on are
// 31 30 31 30 31, 31 30 31 30 31, 31 (28 or 29) days long: five months always
// take 153 days, and the days before month m (March = 0) are (153 m + 2) / 5.
// Such years are counted from 1600-03-01, the start of a 400-year cycle:
// 100-year spans of 36524 days, of which every fourth has 36525, and within
// a span 4-year runs of 1461 days, the last run one day shorter in the
// spans that end in a common year. 1601-01-01 is day 306 of this count.
constexpr std::uint32_t days_per_400_years = 146097;
constexpr std::uint32_t days_before_1601 = 306;

struct civil_date {
    std::uint32_t year;
    std::uint32_t month;  // 1-12
    std::uint32_t day;    // 1-31
};

// year >= 1601, month 1-12, day 1-31; days after the month's last one count
// on into the next month.
constexpr std::uint32_t days_from_civil(std::uint32_t year, std::uint32_t month,
                                        std::uint32_t day) noexcept {
    const std::uint32_t march_years = year - (month <= 2) - 1600;         // [0, 63935]
    const std::uint32_t march_month = month > 2 ? month - 3 : month + 9;  // [0, 11]
    return march_years * 365 + march_years / 4 - march_years / 100 + march_years / 400 +
           (153 * march_month + 2) / 5 + day - 1 - days_before_1601;  // [0, 23351777]
}

// days <= 10675199. In quarter days every span is a whole number of them,
// 36524.25 days to a century and 365.25 to a year on average, and adding 3
// puts a span's extra day at its end: a quotient by the span's length in
// quarters is the span, the remainder over 4 the day within it.
//
// It takes the remainders from the fractions of fixed-point quotients, which
// keeps each step to one multiplication on the way from day to date:
// - 2939745 / 2^32 is 1/1461 rounded up, close enough for every multiple of
//   4 plus 3 up to 146099 that the integer part is the quotient and the
//   fraction, times 1461, the remainder.
// - 2141 / 2^16 is 5/153 rounded down. With the offset, the first day of
//   each month lands within the first 2141 of its 2^16 and the last within
//   its 2^16: the integer part is the month (3 = March ... 14 = February),
//   the fraction / 2141 the day in the month.
// Both constants are checked over every day of a 400-year cycle by the tests.
constexpr civil_date civil_from_days(std::uint32_t days) noexcept {
    const std::uint32_t quarters = 4 * (days + days_before_1601) + 3;          // [1227, 42702023]
    const std::uint32_t centuries = quarters / days_per_400_years;             // [0, 292]
    const std::uint32_t century_quarters = quarters % days_per_400_years | 3;  // [3, 146099]
    const std::uint64_t years = std::uint64_t{century_quarters} * 2939745;     // 32.32 fixed point
    const auto year_of_century = static_cast<std::uint32_t>(years >> 32);      // [0, 99]
    const auto day_of_year =
        static_cast<std::uint32_t>((years & 0xFFFFFFFFu) * 1461 >> 34);  // [0, 365]
    const std::uint32_t months = 2141 * day_of_year + 3 * 65536 + 1177;  // 16.16 fixed point
    const std::uint32_t shifted_month = months >> 16;  // 3 = March ... 14 = February
    const bool january_or_february = shifted_month > 12;
    return civil_date{
        1600 + 100 * centuries + year_of_century + january_or_february,  // [1601, 30828]
        january_or_february ? shifted_month - 12 : shifted_month,        // [1, 12]
        (months & 0xFFFFu) / 2141 + 1};                                  // [1, 31]
}

// 0 = Sunday. Day 0, 1601-01-01, was a Monday.
constexpr int weekday_from_days(std::uint32_t days) noexcept {
    return static_cast<int>((days + 1) % 7);
}

// The date of the day converted last, packed with its day number: nearly all
// conversions are of today, so they skip the date arithmetic. One atomic
// word, so that threads racing to replace it leave one whole, right value.
struct dated_day {
    civil_date date;
    std::uint32_t weekday;  // 0 = Sunday
};

inline std::atomic<std::uint64_t>& last_dated_day() noexcept {
    // Constant-initialised; its days field matches no day.
    static std::atomic<std::uint64_t> packed{~std::uint64_t{0}};
    return packed;
}

inline dated_day date_of_day(std::uint32_t days) noexcept {
    // days: 24 bits, year: 16, month: 4, day: 5, weekday: 3.
    const std::uint64_t packed = last_dated_day().load(std::memory_order_relaxed);
    if ((packed & 0xFFFFFFu) == days) {
        return dated_day{civil_date{static_cast<std::uint32_t>(packed >> 24 & 0xFFFFu),
                                    static_cast<std::uint32_t>(packed >> 40 & 0xFu),
                                    static_cast<std::uint32_t>(packed >> 44 & 0x1Fu)},
                         static_cast<std::uint32_t>(packed >> 49 & 0x7u)};
    }
    const dated_day dated{civil_from_days(days),
                          static_cast<std::uint32_t>(weekday_from_days(days))};
    last_dated_day().store(std::uint64_t{days} | std::uint64_t{dated.date.year} << 24 |
                               std::uint64_t{dated.date.month} << 40 |
                               std::uint64_t{dated.date.day} << 44 |
                               std::uint64_t{dated.weekday} << 49,
                           std::memory_order_relaxed);
    return dated;
}

// The calendar time of a file time, to whole milliseconds. False, with the
// record left alone, from 2^63 on, where Windows has no calendar time either.
inline bool calendar_from_file_time(std::uint64_t units, SYSTEMTIME* system_time) noexcept {
    if (units > max_file_time) return false;
    const std::uint64_t milliseconds = units / file_time_units_per_millisecond;
    const auto days = static_cast<std::uint32_t>(milliseconds / milliseconds_per_day);
    const auto ms_of_day =
        static_cast<std::uint32_t>(milliseconds - std::uint64_t{days} * milliseconds_per_day);
    // Each from the milliseconds of the day, not one from the other, so that
    // the three divisions need not wait for each other.
    const std::uint32_t seconds_of_day = ms_of_day / 1000;   // [0, 86399]
    const std::uint32_t minutes_of_day = ms_of_day / 60000;  // [0, 1439]
    const std::uint32_t hours = ms_of_day / 3600000;         // [0, 23]
    const dated_day dated = date_of_day(days);

    system_time->wYear = static_cast<std::uint16_t>(dated.date.year);
    system_time->wMonth = static_cast<std::uint16_t>(dated.date.month);
    system_time->wDayOfWeek = static_cast<std::uint16_t>(dated.weekday);
    system_time->wDay = static_cast<std::uint16_t>(dated.date.day);
    system_time->wHour = static_cast<std::uint16_t>(hours);
    system_time->wMinute = static_cast<std::uint16_t>(minutes_of_day - 60 * hours);
    system_time->wSecond = static_cast<std::uint16_t>(seconds_of_day - 60 * minutes_of_day);
    system_time->wMilliseconds = static_cast<std::uint16_t>(ms_of_day - 1000 * seconds_of_day);
    return true;
}

}  // namespace internal
}  // namespace zel
