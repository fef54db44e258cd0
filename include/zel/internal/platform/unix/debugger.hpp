// No debugger listens for text on Linux: standard error is the one place.
#pragma once

namespace zel {
namespace internal {
namespace native {

inline void write_to_debugger(const char*) noexcept {}

}  // namespace native
}  // namespace internal
}  // namespace zel
