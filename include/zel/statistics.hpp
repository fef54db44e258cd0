// The observer registry: callbacks that receive every synchronization and
// every tuning round of the synchronizer.
//
//     void on_round(zel::monitor_sample* s, void* user, int reason);
//     zel::time_provider::instance().get_statistics().add_monitor_callback(&on_round, user);
#pragma once

#include <cstdint>

#include "internal/config.hpp"
#include "internal/observers/samples.hpp"
#include "internal/publication/sync_point.hpp"

namespace zel {

using internal::sync_point;

namespace internal {
struct reporter;
}

// Every callback call is made under the one lock, on the calling thread. A
// callback may add or remove registrations of the same registry from inside
// its call; it must not wait for another thread that may be in here.
//
// Ids are handed out per list, lowest free first, from the smallest value of
// cb_id_type up: the first callback of each kind gets -2147483648.
class statistics {
public:
    ZEL_API statistics();
    // Callbacks still registered are dropped without a call.
    ZEL_API ~statistics();

    statistics(const statistics&) = delete;
    statistics& operator=(const statistics&) = delete;

    // A null callback is a caller's error: a debug build stops at its
    // assertion, any other build throws std::invalid_argument and registers
    // nothing. Ids are numbered per kind of callback, from INT32_MIN
    // (-2147483648) up: each registration gets the lowest id free in its
    // list, so the first sync and the first monitor callback both get
    // INT32_MIN, and an id freed by a removal is handed out again. INT32_MAX
    // is never handed out.
    ZEL_API cb_id_type add_sync_callback(sync_callback_type cb, void* pv);
    ZEL_API bool remove_sync_callback(cb_id_type cb_id);
    ZEL_API cb_id_type add_monitor_callback(monitor_callback_type cb, void* pv);
    ZEL_API bool remove_monitor_callback(cb_id_type cb_id);

private:
    friend struct internal::reporter;

    // The synchronizer's reports, to every callback of the kind.
    ZEL_API void report_sync(int inner_loops, int outer_loops, const sync_point& point);
    // Figures that are not finite reach the callbacks as 0, -inf excepted.
    ZEL_API void report_monitor(const monitor_sample& sample);

    struct registry;
    registry* m_registry;
};

namespace internal {

using zel::statistics;

// What only the library does with a registry: report to it.
struct reporter {
    static void sync(statistics& s, int inner_loops, int outer_loops, const sync_point& point) {
        s.report_sync(inner_loops, outer_loops, point);
    }
    static void monitor(statistics& s, const monitor_sample& sample) { s.report_monitor(sample); }
};

}  // namespace internal
}  // namespace zel

#if defined(ZEL_HEADER_ONLY)
#include "internal/observers/statistics-inl.hpp"
#endif
