// How closely the time provider tracks the system clock, and where its upkeep
// runs. The defaults are the provider's own; choose others before the first
// use of the provider:
//
//     zel::time_provider::configure(zel::settings::precise());
#pragma once

#include <cstdint>

#include "internal/config.hpp"

namespace zel {

struct settings {
    // The drift the tuner tolerates before it corrects the rate and moves its
    // reference to a fresh sync point. It works to 0.75 of this: the default
    // 50 us gives 37.5 us.
    int tolerance_us = 50;
    // The thread priority at which a sync point is measured, in Windows'
    // numbers: -1 is THREAD_PRIORITY_BELOW_NORMAL. Windows only; Linux
    // leaves its threads' priorities alone.
    int sync_priority = -1;
    // The smallest relative rate error a tuning round corrects.
    double min_rate_error = 1e-7;
    // The longest and the shortest delay between two tuning rounds.
    int max_interval_ms = 10000;
    int min_interval_ms = 10;
    // The processors the synchronisation work runs on; 0 chooses all of the
    // process's processors but processor 0, which takes most interrupts.
    std::uintptr_t affinity_mask = 0;

    // Tracking for programs that want their time stamps within about a
    // microsecond of the system clock: the reference moves after well under
    // a microsecond of drift, and rate errors down to a few parts in 10^9
    // are corrected. The rounds come no more often than with the defaults.
    static settings precise() noexcept {
        settings s;
        s.tolerance_us = 1;
        s.min_rate_error = 5e-9;
        return s;
    }

    // The bounds of what can work. The drift tolerated may be at most one
    // tick of the system clock (15.625 ms): beyond it the provider would be
    // no truer than the system clock it is to beat, and a step of the clock
    // could hide inside the drift. The tuner cannot keep rounds closer than
    // 10 ms, its shortest delay. A rate error of 10 ppm is the most a round
    // corrects, so a smallest one corrected at or above that would never be.
    static constexpr int largest_tolerance_us = 15625;
    static constexpr int shortest_interval_ms = 10;
    static constexpr double largest_rate_correction = 1e-5;

    // Throws std::invalid_argument naming the first setting that cannot work.
    ZEL_API void validate() const;
};

}  // namespace zel

#if defined(ZEL_HEADER_ONLY)
#include "internal/settings-inl.hpp"
#endif
