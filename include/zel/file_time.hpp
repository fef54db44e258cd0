// A Windows file time: 100-nanosecond units since 1601-01-01 00:00 UTC.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>

#include "internal/config.hpp"
#include "internal/platform/records.hpp"

namespace zel {

constexpr std::uint64_t file_time_units_per_second = 10000000;

class file_time {
public:
    // The record is read as its eight bytes, low half first, so that a
    // program of the compiled library needs no Windows header for it.
    explicit file_time(const FILETIME* pft) noexcept : m_halves{0, 0} {
        assert(NULL != pft);
        if (pft) std::memcpy(m_halves, static_cast<const void*>(pft), sizeof m_halves);
    }

#if defined(ZEL_SYSTEM_RECORDS_APART)
    // The Windows header's record, the same bytes as zel's (see records.hpp).
    explicit file_time(const ::_FILETIME* pft) noexcept
        : file_time(reinterpret_cast<const FILETIME*>(pft)) {}
#endif

    explicit file_time(std::uint64_t units) noexcept
        : m_halves{static_cast<std::uint32_t>(units & 0xFFFFFFFFu),
                   static_cast<std::uint32_t>(units >> 32)} {}

    // The record, for platform calls and for calendar conversion.
    const FILETIME& filetime() const noexcept {
        return *reinterpret_cast<const FILETIME*>(m_halves);
    }

    // The same eight bytes read as one count of 100-ns units.
    std::uint64_t units() const noexcept {
        return (static_cast<std::uint64_t>(m_halves[1]) << 32) | m_halves[0];
    }

    // The same instant as a calendar time in UTC; false, with the record
    // left alone, when it has none (2^63 and later).
    ZEL_API bool to_system_time(SYSTEMTIME* p_system_time) const noexcept;
#if defined(ZEL_SYSTEM_RECORDS_APART)
    bool to_system_time(::_SYSTEMTIME* p_system_time) const noexcept {
        return to_system_time(reinterpret_cast<SYSTEMTIME*>(p_system_time));
    }
#endif

private:
    alignas(4) std::uint32_t m_halves[2];  // a FILETIME's dwLowDateTime, dwHighDateTime
};

namespace internal {

// The longest text of write_calendar_text, with its terminator.
constexpr std::size_t calendar_text_size = sizeof "30828-09-14 02:48:05.4775807";

// Writes the UTC calendar time of `units` as YYYY-MM-DD hh:mm:ss followed by
// a point and `fraction_digits` (3 or 7) digits of the second, and a
// terminator; the years after 9999 take five digits, and a file time that
// has no calendar form (2^63 and later) writes every field as zero. Returns
// the text's length.
ZEL_API std::size_t write_calendar_text(char* text, std::uint64_t units,
                                        int fraction_digits) noexcept;

}  // namespace internal

// The calendar time in UTC as YYYY-MM-DD hh:mm:ss.mmm. The text does not
// depend on the stream's number formatting, and a width set on the stream
// pads it as a whole. A template, so that only its callers need <ostream>.
template <class Traits>
std::basic_ostream<char, Traits>& operator<<(std::basic_ostream<char, Traits>& os,
                                             const file_time& ft) {
    char text[internal::calendar_text_size];
    internal::write_calendar_text(text, ft.units(), 3);
    return os << text;
}

}  // namespace zel

#if defined(ZEL_HEADER_ONLY)
#include "internal/calendar/file_time-inl.hpp"
#endif
