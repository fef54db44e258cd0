// A Windows file time: 100-nanosecond units since 1601-01-01 00:00 UTC.
#pragma once

#include <cassert>
#include <cstdint>

#include "internal/platform/windows_api.hpp"

namespace zel {

constexpr std::uint64_t file_time_units_per_second = 10000000;

class file_time {
public:
    explicit file_time(const FILETIME* pft) noexcept : m_ft() {
        assert(NULL != pft);
        if (pft) m_ft = *pft;
    }

    explicit file_time(std::uint64_t units) noexcept : m_ft() {
        m_ft.dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFu);
        m_ft.dwHighDateTime = static_cast<DWORD>(units >> 32);
    }

    // The record, for platform calls and for calendar conversion.
    const FILETIME& filetime() const noexcept { return m_ft; }

    // The same eight bytes read as one count of 100-ns units.
    std::uint64_t units() const noexcept {
        return (static_cast<std::uint64_t>(m_ft.dwHighDateTime) << 32) | m_ft.dwLowDateTime;
    }

private:
    FILETIME m_ft;
};

}  // namespace zel
