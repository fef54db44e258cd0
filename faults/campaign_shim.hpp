// The rows that move the clock run again from the start under the slew shim
// beside the program, with the schedule they give it.
#pragma once

#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "beside_executable.hpp"

namespace campaign {

// The shim's schedule for a triangle of the clock's offset: +ppm and -ppm
// for half the period each, for the whole run.
inline std::string triangle(double ppm, double period, double seconds) {
    std::string text;
    char phase[64];
    for (double at = 0; at < seconds + 5.0; at += period) {
        std::snprintf(phase, sizeof phase, "%s%g:%g,%g:%g", text.empty() ? "" : ",", ppm,
                      period / 2, -ppm, period / 2);
        text += phase;
    }
    return text;
}

// Runs the program again from the start with the shim preloaded; returns
// only when that cannot be done.
inline int run_under_shim(char** argv, const std::string& schedule) {
#if defined(ZEL_SLEW_SHIM_NAME)
    const std::string shim = path_beside_executable(ZEL_SLEW_SHIM_NAME);
    if (shim.empty()) return 2;
    setenv("LD_PRELOAD", shim.c_str(), 1);
    setenv("ZEL_SLEW_SCHEDULE", schedule.c_str(), 1);
    timespec raw;
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    setenv("ZEL_SLEW_START_NS",
           std::to_string(static_cast<long long>(raw.tv_sec) * 1000000000LL + raw.tv_nsec).c_str(),
           1);
    setenv("ZEL_CAMPAIGN_UNDER_SHIM", "1", 1);
    std::fflush(nullptr);
    execv("/proc/self/exe", argv);
    std::perror("execv");
#else
    static_cast<void>(argv);
    static_cast<void>(schedule);
    std::fprintf(stderr, "no slew shim is built here\n");
#endif
    return 2;
}

}  // namespace campaign
