// Small numeric helpers shared by the synchronizer's parts. The comparisons
// are spelled out, rather than taken from <algorithm> or <cmath>, because the
// tuning round depends on exactly how each one treats NaN.
#pragma once

#include <cstdint>

namespace zel {
namespace internal {

// Counts from one counter reading to a later one, across a wrap too.
inline std::int64_t counter_difference(std::int64_t later, std::int64_t earlier) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(later) -
                                     static_cast<std::uint64_t>(earlier));
}

inline double us_to_seconds(int us) noexcept {
    return static_cast<double>(us) / 1000000.0;
}

inline double ms_to_seconds(int ms) noexcept {
    return static_cast<double>(ms) / 1000.0;
}

inline double absolute(double x) noexcept {
    return x < 0 ? -x : x;
}

// Called with the lower bound first: a NaN candidate yields the bound.
inline double larger(double a, double b) noexcept {
    return a < b ? b : a;
}

inline double smaller(double a, double b) noexcept {
    return b < a ? b : a;
}

inline bool strictly_between(double a, double b, double c) noexcept {
    return a < b && b < c;
}

// "Rounded" in this library means half up, then truncated toward zero.
inline std::int64_t round_to_int64(double x) noexcept {
    return static_cast<std::int64_t>(x + 0.5);
}

inline std::int32_t round_to_int32(double x) noexcept {
    return static_cast<std::int32_t>(x + 0.5);
}

}  // namespace internal
}  // namespace zel
