// A double as the 64-bit word that holds it, and back: what records shared
// between processes keep in their atomic words.
#pragma once

#include <cstdint>
#include <cstring>

namespace zel {
namespace internal {

inline std::uint64_t bits_of(double x) noexcept {
    std::uint64_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double double_of(std::uint64_t b) noexcept {
    double x = 0;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

}  // namespace internal
}  // namespace zel
