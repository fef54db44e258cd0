// The published calibration: a reference sync point and the counter's
// frequency in counts per second of system time.
#pragma once

#include <cstdint>

#include "../../counter_value.hpp"
#include "../../file_time.hpp"
#include "../platform/records.hpp"
#include "sync_point.hpp"

// The conversion is written for IEEE double arithmetic: a counter difference
// is rounded to a double before the division. x87 code keeps intermediates in
// 80 bits, and a 32-bit x86 build uses it unless told otherwise.
#if defined(__i386__) && !defined(__SSE2_MATH__)
#error "zel needs SSE2 floating-point arithmetic on 32-bit x86: compile with -msse2 -mfpmath=sse"
#elif defined(_M_IX86) && !defined(__i386__) && defined(_M_IX86_FP) && _M_IX86_FP < 2
#error "zel needs SSE2 floating-point arithmetic on 32-bit x86: compile with /arch:SSE2"
#endif

namespace zel {
namespace internal {

struct time_data {
    sync_point point{0, 0, 0, 0};
    double frequency = 0.0;
    double counts_per_100ns = 0.0;

    // The two doubles are always set together.
    void set_frequency(double f) noexcept {
        frequency = f;
        counts_per_100ns = f / static_cast<double>(file_time_units_per_second);
    }
};

// The file time at which the counter showed `counter`, under calibration td.
// The offset from the sync point is truncated toward zero on both sides of
// it: -2.79 units become -2. False, with nothing stored, when the result is
// no file time at all: before 1601, beyond the largest one, or an offset
// that no 64-bit integer holds (a counter far from the sync point on a slow
// counter, or a calibration without a frequency).
inline bool file_time_at(const time_data& td, counter_value counter,
                         std::uint64_t* p_units) noexcept {
    const counter_interval since_sync = counter - counter_value(td.point.counter());
    const double offset = static_cast<double>(since_sync.counts) / td.counts_per_100ns;
    // NaN fails both comparisons.
    if (!(offset > -0x1p63 && offset < 0x1p63)) return false;
    const auto units = static_cast<std::int64_t>(offset);
    const std::uint64_t base = td.point.filetime();
    const std::uint64_t magnitude =
        units < 0 ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
    if (base > max_file_time) return false;
    if (units < 0 ? magnitude > base : magnitude > max_file_time - base) return false;
    *p_units = units < 0 ? base - magnitude : base + magnitude;
    return true;
}

}  // namespace internal
}  // namespace zel
