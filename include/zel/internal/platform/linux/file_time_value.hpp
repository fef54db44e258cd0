// A FILETIME record read and written as the one 64-bit count of 100-ns units
// that its two halves make, low half first.
#pragma once

#include "types.hpp"

namespace zel {
namespace internal {
namespace platform {

inline ULONGLONG file_time_value(const FILETIME& file_time) noexcept {
    return static_cast<ULONGLONG>(file_time.dwHighDateTime) << 32 | file_time.dwLowDateTime;
}

inline void store_file_time(ULONGLONG value, FILETIME* file_time) noexcept {
    file_time->dwLowDateTime = static_cast<DWORD>(value);
    file_time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

}  // namespace platform
}  // namespace internal
}  // namespace zel
