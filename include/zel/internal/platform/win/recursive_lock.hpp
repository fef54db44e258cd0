// The observer registry's lock on Windows: a critical section.
#pragma once

#include "windows.hpp"

namespace zel {
namespace internal {
namespace native {

using lock_object = CRITICAL_SECTION;

inline void open_lock(lock_object& lock) noexcept {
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
