// The out-of-line calls of native.hpp (the calendar, the time adjustment,
// the precise time), which the compiled library defines once.
#pragma once

#include "native.hpp"

#include ZEL_NATIVE_CLOCK_DEFINITIONS
