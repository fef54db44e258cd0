// Fixed-width integers out of and into byte buffers, in a stated byte order,
// whatever the host's: chrony's protocol is big-endian, the vmclock page
// little-endian.
#pragma once

#include <cstdint>

namespace zel {
namespace internal {
namespace wire {

template <int Bytes>
inline std::uint64_t load_be(const unsigned char* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < Bytes; ++i) v = (v << 8) | p[i];
    return v;
}

template <int Bytes>
inline std::uint64_t load_le(const unsigned char* p) noexcept {
    std::uint64_t v = 0;
    for (int i = Bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

template <int Bytes>
inline void store_be(unsigned char* p, std::uint64_t v) noexcept {
    for (int i = Bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xff);
}

template <int Bytes>
inline void store_le(unsigned char* p, std::uint64_t v) noexcept {
    for (int i = 0; i < Bytes; ++i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xff);
}

}  // namespace wire
}  // namespace internal
}  // namespace zel
