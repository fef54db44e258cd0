// The calendar forms of a file time.
#pragma once

#include "../../file_time.hpp"
#include "../platform/native.hpp"

namespace zel {

// A null pointer trips the assert; where asserts are compiled out, it returns false before any
// conversion.
ZEL_INLINE bool file_time::to_system_time(SYSTEMTIME* p_system_time) const noexcept {
    assert(0 != p_system_time);
    return p_system_time && internal::native::calendar_from_file_time(units(), p_system_time);
}

namespace internal {

// Writes `value` as `digits` decimal digits, with leading zeros.
inline char* put_decimal(char* out, std::uint32_t value, int digits) noexcept {
    // Fills from the last digit back, so 7 in two digits gives 07; a value too wide loses its high
    // digits.
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

// The caller's buffer must hold up to 29 characters: a five-digit year, seven fraction digits and
// the terminator.
ZEL_INLINE std::size_t write_calendar_text(char* text, std::uint64_t units,
                                           int fraction_digits) noexcept {
    SYSTEMTIME st;
    const bool valid = native::calendar_from_file_time(units, &st);
    // A time without a calendar form prints as all zeros, not as uninitialised fields.
    if (!valid) std::memset(&st, 0, sizeof st);
    char* p = put_decimal(text, st.wYear, st.wYear > 9999 ? 5 : 4);
    *p++ = '-';
    p = put_decimal(p, st.wMonth, 2);
    *p++ = '-';
    p = put_decimal(p, st.wDay, 2);
    *p++ = ' ';
    p = put_decimal(p, st.wHour, 2);
    *p++ = ':';
    p = put_decimal(p, st.wMinute, 2);
    *p++ = ':';
    p = put_decimal(p, st.wSecond, 2);
    *p++ = '.';
    if (fraction_digits == 7) {
        // The record stops at milliseconds, so the 100 ns digits come from the units: 12345678 is
        // second 01, fraction 2345678.
        p = put_decimal(p, valid ? static_cast<std::uint32_t>(units % 10000000) : 0, 7);
    } else {
        p = put_decimal(p, st.wMilliseconds, 3);
    }
    *p = '\0';
    return static_cast<std::size_t>(p - text);
}

}  // namespace internal
}  // namespace zel
