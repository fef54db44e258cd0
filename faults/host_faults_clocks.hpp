// The clocks: the run's own, the slew shim's, and readings of the provider
// bracketed by two of CLOCK_REALTIME.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include <zel/file_time.hpp>
#include <zel/time_provider.hpp>

#include "monotonic_clock.hpp"

namespace host_faults {

using faults::monotonic_seconds;

inline std::int64_t ns_of(const timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The clock the slew shim's schedule runs on.
inline std::int64_t raw_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return ns_of(ts);
}

inline void sleep_seconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

constexpr std::int64_t unix_epoch_units = 116444736000000000;
constexpr std::int64_t widest_bracket_ns = 200;
// A reading this far off is the offset page's, not a drift.
constexpr std::int64_t far_ns = 1000000;

struct reading {
    std::uint64_t units = 0;    // zel's file time
    std::int64_t error_ns = 0;  // zel's time minus CLOCK_REALTIME, at the bracket's middle
    std::int64_t half_bracket_ns = 0;
};

inline reading read_against_realtime(const zel::time_provider& provider) {
    timespec before, after;
    zel::FILETIME ft = {};
    clock_gettime(CLOCK_REALTIME, &before);
    provider.get_file_time(&ft);
    clock_gettime(CLOCK_REALTIME, &after);
    reading r;
    r.units = zel::file_time(&ft).units();
    const std::int64_t b = ns_of(before), a = ns_of(after);
    r.half_bracket_ns = (a - b) / 2;
    r.error_ns = (static_cast<std::int64_t>(r.units) - unix_epoch_units) * 100 - (b + (a - b) / 2);
    return r;
}

}  // namespace host_faults
