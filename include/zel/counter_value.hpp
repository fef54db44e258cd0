// Readings of the high-resolution performance counter and their differences.
#pragma once

#include <cstdint>

#include "internal/platform/native.hpp"

namespace zel {

// The difference of two counter readings, first minus second: negative when
// the first is the earlier one.
struct counter_interval {
    std::int64_t counts;
};

// One reading of the performance counter, exactly as the platform delivers it.
class counter_value {
public:
    constexpr counter_value() noexcept : m_counts(0) {}
    constexpr explicit counter_value(std::int64_t counts) noexcept : m_counts(counts) {}

    // A fresh reading, ordered after every load and store before it: a
    // reading taken after another thread's (through any synchronisation) is
    // never the earlier one.
    static counter_value now() noexcept { return counter_value(internal::native::counter()); }

    // The counter's nominal rate in counts per second, as the system states
    // it (QueryPerformanceFrequency on Windows).
    static std::int64_t frequency() noexcept { return internal::native::counter_frequency(); }

    constexpr std::int64_t counts() const noexcept { return m_counts; }

private:
    std::int64_t m_counts;
};

// Two's-complement subtraction without an overflow check, done on the
// unsigned type so that a wrap is defined behaviour rather than undefined.
constexpr counter_interval operator-(counter_value a, counter_value b) noexcept {
    return counter_interval{static_cast<std::int64_t>(static_cast<std::uint64_t>(a.counts()) -
                                                      static_cast<std::uint64_t>(b.counts()))};
}

}  // namespace zel
