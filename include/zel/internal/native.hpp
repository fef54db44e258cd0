// The light part of the platform, in namespace zel::internal::native: the
// clocks and the calendar that the query path and the value types use, and
// the observer registry's lock. platform.hpp has the rest.
#pragma once

#include <cstdint>

#include "platform_types.hpp"

#if defined(_WIN32)
#include "win/clock.hpp"
#include "win/recursive_lock.hpp"
#else
#include "unix/clock.hpp"
#include "unix/recursive_lock.hpp"
#endif

namespace zel {
namespace internal {
namespace native {

// The registry's lock: re-entrant, as a callback may register or remove
// callbacks of the same registry from inside its call.
class recursive_lock {
public:
    recursive_lock() noexcept { open_lock(m_lock); }
    ~recursive_lock() { close_lock(m_lock); }
    recursive_lock(const recursive_lock&) = delete;
    recursive_lock& operator=(const recursive_lock&) = delete;

    void lock() noexcept { enter_lock(m_lock); }
    void unlock() noexcept { leave_lock(m_lock); }

private:
    lock_object m_lock;
};

// The clocks as a platform hands them to the synchronizer.
struct clock_source {
    static std::int64_t counter() noexcept { return native::counter(); }
    static std::int64_t counter_frequency() noexcept { return native::counter_frequency(); }
    static std::uint64_t system_file_time() noexcept { return native::system_file_time(); }
    static time_adjustment system_time_adjustment() noexcept {
        return native::system_time_adjustment();
    }
};

}  // namespace native
}  // namespace internal
}  // namespace zel
