// The published calibration: a reference sync point and the counter's
// frequency in counts per second of system time.
#pragma once

#include <cstdint>

#include "../counter_value.hpp"
#include "../file_time.hpp"
#include "sync_point.hpp"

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
// it: -2.79 units become -2.
inline std::uint64_t file_time_at(const time_data& td, counter_value counter) noexcept {
    const counter_interval since_sync = counter - counter_value(td.point.counter());
    const auto offset =
        static_cast<std::int64_t>(static_cast<double>(since_sync.counts) / td.counts_per_100ns);
    return td.point.filetime() + static_cast<std::uint64_t>(offset);
}

}  // namespace internal
}  // namespace zel
