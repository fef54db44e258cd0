// A Windows file time: 100-nanosecond units since 1601-01-01 00:00 UTC.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "internal/native.hpp"
#include "internal/records.hpp"

namespace zel {

constexpr std::uint64_t file_time_units_per_second = 10000000;

class file_time {
public:
    explicit file_time(const FILETIME* pft) noexcept : m_ft() {
        assert(NULL != pft);
        if (pft) m_ft = *pft;
    }

    explicit file_time(std::uint64_t units) noexcept : m_ft() {
        m_ft.dwLowDateTime = static_cast<std::uint32_t>(units & 0xFFFFFFFFu);
        m_ft.dwHighDateTime = static_cast<std::uint32_t>(units >> 32);
    }

    // The record, for platform calls and for calendar conversion.
    const FILETIME& filetime() const noexcept { return m_ft; }

    // The same eight bytes read as one count of 100-ns units.
    std::uint64_t units() const noexcept {
        return (static_cast<std::uint64_t>(m_ft.dwHighDateTime) << 32) | m_ft.dwLowDateTime;
    }

    // The same instant as a calendar time in UTC; false, with the record
    // left alone, when it has none (2^63 and later).
    bool to_system_time(SYSTEMTIME* p_system_time) const noexcept {
        assert(0 != p_system_time);
        return p_system_time && internal::native::calendar_from_file_time(units(), p_system_time);
    }

private:
    FILETIME m_ft;
};

namespace internal {

// Writes `value` as `digits` decimal digits, with leading zeros.
inline char* put_decimal(char* out, unsigned value, int digits) noexcept {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

}  // namespace internal

// The calendar time in UTC as YYYY-MM-DD hh:mm:ss.mmm; the years after 9999
// take five digits. A file time that has no calendar form (2^63 and later)
// writes every field as zero. The text does not depend on the stream's
// number formatting, and a width set on the stream pads it as a whole. A
// template, so that only its callers need <ostream>.
template <class Traits>
std::basic_ostream<char, Traits>& operator<<(std::basic_ostream<char, Traits>& os,
                                             const file_time& ft) {
    SYSTEMTIME st;
    if (!ft.to_system_time(&st)) st = SYSTEMTIME();
    char text[sizeof "30828-09-14 02:48:05.477"];
    char* p = internal::put_decimal(text, st.wYear, st.wYear > 9999 ? 5 : 4);
    *p++ = '-';
    p = internal::put_decimal(p, st.wMonth, 2);
    *p++ = '-';
    p = internal::put_decimal(p, st.wDay, 2);
    *p++ = ' ';
    p = internal::put_decimal(p, st.wHour, 2);
    *p++ = ':';
    p = internal::put_decimal(p, st.wMinute, 2);
    *p++ = ':';
    p = internal::put_decimal(p, st.wSecond, 2);
    *p++ = '.';
    p = internal::put_decimal(p, st.wMilliseconds, 3);
    *p = '\0';
    return os << text;
}

}  // namespace zel
