// What the real system clock of the test machine can do.
#pragma once

#include <cstdint>
#include <cstdlib>

#include <zel/internal/sync/measurement.hpp>

namespace zel_test {

// True when the system file time steps only at tick edges and by the tick
// increment, as on Windows and in zel's Linux layer. Under Wine it advances
// in 100-ns steps, so no tick edge can ever be measured there.
inline bool system_clock_has_tick_edges() {
    using namespace zel::internal;
    static const bool answer = [] {
        const std::uint64_t increment = current_tick_increment();
        if (increment == 0) return false;
        // Three steps of one increment show a tick clock, any step that is
        // no whole number of increments a clock without ticks. A poll held
        // up for a tick or more on a busy machine sees several at once.
        const std::int64_t frequency = native::platform::counter_frequency();
        const std::int64_t give_up = native::platform::counter() + 2 * frequency;
        std::uint64_t last = native::platform::system_file_time();
        int single_steps = 0;
        while (single_steps < 3 && native::platform::counter() < give_up) {
            const std::uint64_t now = native::platform::system_file_time();
            if (now == last) continue;
            if ((now - last) % increment != 0) return false;
            if (now - last == increment) ++single_steps;
            last = now;
        }
        return single_steps == 3;
    }();
    return answer;
}

// True when the runner gave this process a tick-based system clock (under
// Wine, see tests/wine/tick_clock.c): then a clock without tick edges is a
// fault, not a reason to skip.
inline bool tick_clock_promised() {
#if defined(_WIN32)
    return GetEnvironmentVariableA("ZEL_TICK_CLOCK", nullptr, 0) != 0;
#else
    return std::getenv("ZEL_TICK_CLOCK") != nullptr;
#endif
}

}  // namespace zel_test

// Skips the current test on machines whose system clock has no tick edges.
#define ZEL_REQUIRE_TICK_EDGES()                                                            \
    do {                                                                                    \
        if (!::zel_test::system_clock_has_tick_edges()) {                                   \
            if (::zel_test::tick_clock_promised())                                          \
                GTEST_FAIL() << "the tick clock is loaded, yet the system file time shows " \
                                "no tick edges";                                            \
            GTEST_SKIP() << "the system file time is not tick-based here (as under Wine "   \
                            "without the tick clock), so no tick edge can be measured";     \
        }                                                                                   \
    } while (0)
