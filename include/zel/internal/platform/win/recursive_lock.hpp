// The observer registry's lock on Windows: a critical section.
#pragma once

#include "../platform_types.hpp"
#include "windows.hpp"

namespace zel {
namespace internal {
namespace native {

using lock_object = CRITICAL_SECTION;

// No fork here: every rank is alike.
inline void open_lock(lock_object& lock, lock_rank) noexcept {
    InitializeCriticalSection(&lock);
}
inline void close_lock(lock_object& lock) noexcept {
    DeleteCriticalSection(&lock);
}
inline void enter_lock(lock_object& lock) noexcept {
    EnterCriticalSection(&lock);
}
inline void leave_lock(lock_object& lock) noexcept {
    LeaveCriticalSection(&lock);
}

}  // namespace native
}  // namespace internal
}  // namespace zel
