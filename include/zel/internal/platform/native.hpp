// The light part of the platform, in namespace zel::internal::native: the
// clocks and the calendar that the query path and the value types use.
// platform.hpp has the rest.
#pragma once

#include <cstdint>

#include "../config.hpp"
#include "backend.hpp"
#include "platform_types.hpp"
#include "records.hpp"

namespace zel {
namespace internal {
namespace native {

// The calendar time of a file time, in UTC; false, with the record left
// alone, when it has none.
ZEL_API bool calendar_from_file_time(std::uint64_t units, SYSTEMTIME* system_time) noexcept;

}  // namespace native
}  // namespace internal
}  // namespace zel

#include ZEL_NATIVE_CLOCK

namespace zel {
namespace internal {
namespace native {

// The clocks as a platform hands them to the synchronizer.
struct clock_source {
    ZEL_ALWAYS_INLINE static std::int64_t counter() noexcept { return native::counter(); }
    static std::int64_t counter_frequency() noexcept { return native::counter_frequency(); }
    static std::uint64_t system_file_time() noexcept { return native::system_file_time(); }
    static time_adjustment system_time_adjustment() noexcept {
        return native::system_time_adjustment();
    }
    static bool precise_time(precise_instant* now) noexcept { return native::precise_time(now); }
    // Which counter counter() reads: "tsc", "qpc", "cntvct" or "monotonic_raw".
    static const char* counter_name() noexcept { return native::counter_name(); }
};

}  // namespace native
}  // namespace internal
}  // namespace zel
