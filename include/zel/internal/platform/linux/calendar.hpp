// Conversions between file times and calendar times (UTC, proleptic Gregorian).
#pragma once

#include "last_error.hpp"
#include "types.hpp"

namespace zel {
namespace internal {
namespace platform {

// Day numbers count days since 1601-01-01, which is day 0 and the first day
// of a 400-year cycle of the Gregorian calendar; all of them are >= 0.

constexpr ULONGLONG file_time_units_per_millisecond = 10000;
constexpr ULONGLONG file_time_units_per_day = 864000000000ULL;
// File times from 2^63 up are negative to Windows and have no calendar time.
constexpr ULONGLONG last_valid_file_time = 0x7FFFFFFFFFFFFFFFULL;

constexpr LONGLONG days_per_year = 365;
constexpr LONGLONG days_per_4_years = 4 * days_per_year + 1;
constexpr LONGLONG days_per_100_years = 25 * days_per_4_years - 1;
constexpr LONGLONG days_per_400_years = 4 * days_per_100_years + 1;

constexpr bool is_leap_year(LONGLONG year) noexcept {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int days_in_month(LONGLONG year, int month) noexcept {
    constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : lengths[month - 1];
}

// Days in the months of a year before the given month (1-12).
constexpr int days_before_month(LONGLONG year, int month) noexcept {
    int days = 0;
    for (int m = 1; m < month; ++m) {
        days += days_in_month(year, m);
    }
    return days;
}

struct civil_date {
    LONGLONG year;
    int month;  // 1-12
    int day;    // 1-31
};

// year >= 1601. Each whole year before it adds 365 days, each leap year among
// them one more: every 4th year, except every 100th, except every 400th. As
// 1601 starts a cycle, the n-th year of it (from 0) is a leap year when n is
// 3 mod 4, so n whole years hold n/4 - n/100 + n/400 leap years.
constexpr LONGLONG days_from_civil(LONGLONG year, int month, int day) noexcept {
    const LONGLONG years = year - 1601;
    return years * days_per_year + years / 4 - years / 100 + years / 400 +
           days_before_month(year, month) + (day - 1);
}

// days >= 0. Peels off whole 400-, 100-, 4- and 1-year spans. The last day of
// a 400-year span (or of a 4-year one) is the 366th day of its final, leap,
// year and would otherwise count as the first day of a fifth 100-year (or
// 1-year) span.
constexpr civil_date civil_from_days(LONGLONG days) noexcept {
    const LONGLONG cycles_400 = days / days_per_400_years;
    days %= days_per_400_years;
    LONGLONG centuries = days / days_per_100_years;
    if (centuries == 4) {
        centuries = 3;
    }
    days -= centuries * days_per_100_years;
    const LONGLONG cycles_4 = days / days_per_4_years;
    days %= days_per_4_years;
    LONGLONG years = days / days_per_year;
    if (years == 4) {
        years = 3;
    }
    days -= years * days_per_year;

    civil_date date{1601 + 400 * cycles_400 + 100 * centuries + 4 * cycles_4 + years, 1, 1};
    while (days >= days_in_month(date.year, date.month)) {
        days -= days_in_month(date.year, date.month);
        ++date.month;
    }
    date.day = static_cast<int>(days) + 1;
    return date;
}

// 0 = Sunday. Day 0, 1601-01-01, was a Monday.
constexpr int weekday_from_days(LONGLONG days) noexcept {
    return static_cast<int>((days + 1) % 7);
}

inline ULONGLONG file_time_value(const FILETIME& file_time) noexcept {
    return static_cast<ULONGLONG>(file_time.dwHighDateTime) << 32 | file_time.dwLowDateTime;
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

inline BOOL FileTimeToSystemTime(const FILETIME* file_time, LPSYSTEMTIME system_time) noexcept {
    using namespace zel::internal::platform;
    if (file_time == nullptr || system_time == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    const ULONGLONG value = file_time_value(*file_time);
    if (value > last_valid_file_time) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    const auto days = static_cast<LONGLONG>(value / file_time_units_per_day);
    const ULONGLONG milliseconds =
        value % file_time_units_per_day / file_time_units_per_millisecond;
    const civil_date date = civil_from_days(days);

    system_time->wYear = static_cast<WORD>(date.year);
    system_time->wMonth = static_cast<WORD>(date.month);
    system_time->wDayOfWeek = static_cast<WORD>(weekday_from_days(days));
    system_time->wDay = static_cast<WORD>(date.day);
    system_time->wHour = static_cast<WORD>(milliseconds / 3600000);
    system_time->wMinute = static_cast<WORD>(milliseconds / 60000 % 60);
    system_time->wSecond = static_cast<WORD>(milliseconds / 1000 % 60);
    system_time->wMilliseconds = static_cast<WORD>(milliseconds % 1000);
    return TRUE;
}

// Accepts every calendar time that FileTimeToSystemTime can produce, so that
// each valid file time survives the round trip to whole milliseconds.
inline BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, LPFILETIME file_time) noexcept {
    using namespace zel::internal::platform;
    if (system_time == nullptr || file_time == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    const SYSTEMTIME& st = *system_time;
    if (st.wYear < 1601 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > days_in_month(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // Late WORD years lie beyond 2^64 in 100 ns units, but not in milliseconds.
    const auto days = static_cast<ULONGLONG>(days_from_civil(st.wYear, st.wMonth, st.wDay));
    const ULONGLONG milliseconds =
        days * 86400000ULL + ((st.wHour * 60ULL + st.wMinute) * 60ULL + st.wSecond) * 1000ULL +
        st.wMilliseconds;
    if (milliseconds > last_valid_file_time / file_time_units_per_millisecond) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    const ULONGLONG value = milliseconds * file_time_units_per_millisecond;
    file_time->dwLowDateTime = static_cast<DWORD>(value);
    file_time->dwHighDateTime = static_cast<DWORD>(value >> 32);
    return TRUE;
}

}  // namespace win32
}  // namespace zel
