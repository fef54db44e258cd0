// Interlocked operations: atomic, and full memory barriers, as on Windows.
#pragma once

#include "last_error.hpp"
#include "types.hpp"

namespace zel {
namespace win32 {

inline LONG InterlockedExchange(LONG volatile* target, LONG value) noexcept {
    if (target == nullptr) {
        return zel::internal::platform::fail(ERROR_INVALID_PARAMETER, LONG{0});
    }
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

}  // namespace win32
}  // namespace zel
