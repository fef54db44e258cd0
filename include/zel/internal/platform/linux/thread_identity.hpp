// Thread ids as Windows hands them out: non-zero 32-bit values, one per
// thread, for every thread, whoever started it. zel numbers the threads
// itself rather than using kernel tids, so that CreateThread knows the id
// before the new thread runs and a forked child keeps its own.
#pragma once

#include "types.hpp"

#include <atomic>

namespace zel {
namespace internal {
namespace platform {

inline DWORD allocate_thread_id() {
    // Constant-initialised and trivially destructible: usable at any time.
    static std::atomic<DWORD> last{0};
    DWORD id;
    do {
        id = last.fetch_add(4, std::memory_order_relaxed) + 4;
    } while (id == 0);
    return id;
}

inline DWORD& thread_id_slot() {
    thread_local DWORD id = 0;
    return id;
}

inline DWORD current_thread_id() {
    DWORD& id = thread_id_slot();
    if (id == 0) id = allocate_thread_id();
    return id;
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

inline DWORD GetCurrentThreadId() {
    return zel::internal::platform::current_thread_id();
}

}  // namespace win32
}  // namespace zel
