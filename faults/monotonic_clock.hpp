// The harnesses' own time, which no slew or step of the system clock moves.
#pragma once

#include <time.h>

namespace faults {

inline double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace faults
