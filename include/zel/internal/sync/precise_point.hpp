// The precise source's instrument: the system's precise time read between
// two counter readings. It needs no tick edge, so a sync point costs a few
// microseconds and can be taken whenever the tuner wants one.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "../failure.hpp"
#include "../platform/platform.hpp"
#include "../publication/sync_point.hpp"
#include "measurement.hpp"

namespace zel {
namespace internal {

// A sync point against the system's precise time takes the narrowest of
// this many brackets of one precise-time read between two counter reads: a
// few microseconds in all, without waiting for a tick.
constexpr int precise_brackets = 8;

// The system has no precise time (Windows before 8).
class no_precise_time_error : public std::runtime_error {
public:
    no_precise_time_error() : std::runtime_error("The system has no precise time to sync with") {}
};

// The narrowest of precise_brackets brackets of one precise-time read
// between two counter readings: the bracket's middle, half its width, and
// the time read.
struct precise_reading {
    std::int64_t counter;
    std::int64_t accuracy;
    precise_instant at;
};

// False when the system has no precise time, or no bracket came out right.
template <class Platform = native::platform>
bool try_read_precise_time(precise_reading& best) {
    std::int64_t best_width = -1;
    best = precise_reading{0, 0, {0, 0}};
    for (int i = 0; i < precise_brackets; ++i) {
        precise_instant now;
        const std::int64_t before = Platform::counter();
        if (!Platform::precise_time(&now)) return false;
        const std::int64_t after = Platform::counter();
        const std::int64_t width = counter_difference(after, before);
        if (width < 0 || (best_width >= 0 && width >= best_width)) continue;
        best_width = width;
        best = precise_reading{before + width / 2, (width + 1) / 2, now};
    }
    return best_width >= 0;
}

template <class Platform = native::platform>
precise_reading read_precise_time() {
    precise_reading best;
    if (!try_read_precise_time<Platform>(best)) fail<no_precise_time_error>();
    return best;
}

// Nanoseconds from one reading's time to another's.
inline double precise_ns_between(const precise_reading& from, const precise_reading& to) noexcept {
    return static_cast<double>(static_cast<std::int64_t>(to.at.file_time - from.at.file_time)) *
               100.0 +
           (static_cast<double>(to.at.extra_ns) - static_cast<double>(from.at.extra_ns));
}

// The sync point of a reading: its counter moved back by the nanoseconds the
// time had beyond its 100 ns unit, so that counter and file time name one
// instant; its accuracy is half the bracket, as a tick edge's is.
inline sync_point precise_sync_point(const precise_reading& r, double counts_per_ns,
                                     std::uint64_t tick_increment) noexcept {
    const auto extra =
        static_cast<std::int64_t>(static_cast<double>(r.at.extra_ns) * counts_per_ns + 0.5);
    return sync_point(r.counter - extra, r.at.file_time, r.accuracy, tick_increment);
}

// A sync point against the system's precise time, for a counter of
// `counts_per_ns`; false when there is none.
template <class Platform = native::platform>
bool try_measure_precise_point(sync_point& point, double counts_per_ns) {
    precise_reading r;
    if (!try_read_precise_time<Platform>(r)) return false;
    point = precise_sync_point(r, counts_per_ns, current_tick_increment<Platform>());
    return true;
}

template <class Platform = native::platform>
sync_point measure_precise_point(double counts_per_ns) {
    return precise_sync_point(read_precise_time<Platform>(), counts_per_ns,
                              current_tick_increment<Platform>());
}

}  // namespace internal
}  // namespace zel
