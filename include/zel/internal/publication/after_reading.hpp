// An atomic, at an address computed from a counter reading (plus a zero the
// compiler cannot see through): the processor cannot start a load from it
// before the reading is there, which a later load may otherwise do, as
// rdtsc waits for nothing after it. A second lfence would cost more than
// the query's division.
#pragma once

#include <atomic>
#include <cstdint>

namespace zel {
namespace internal {

template <class T>
const std::atomic<T>& after_reading(const std::atomic<T>& at, std::int64_t reading) noexcept {
    std::int64_t opaque = reading;
#if defined(__GNUC__)
    __asm__("" : "+r"(opaque));
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    const auto zero = static_cast<std::uintptr_t>(static_cast<std::uint64_t>(opaque) -
                                                  static_cast<std::uint64_t>(reading));
    return *reinterpret_cast<const std::atomic<T>*>(reinterpret_cast<std::uintptr_t>(&at) + zero);
}

}  // namespace internal
}  // namespace zel
