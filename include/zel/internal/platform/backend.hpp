// The one choice of platform: the files of the system's backend, each named
// here once, for the seam headers beside this one to include by that name
// (`#include ZEL_NATIVE_CLOCK`). Nothing else asks which system this is.
#pragma once

#if defined(_WIN32)
#define ZEL_NATIVE_RECORDS "win/records.hpp"
#define ZEL_NATIVE_CLOCK "win/clock.hpp"
#define ZEL_NATIVE_CLOCK_DEFINITIONS "win/clock-inl.hpp"
#define ZEL_NATIVE_DEBUGGER "win/debugger.hpp"
#define ZEL_NATIVE_PLATFORM "win/platform.hpp"
#define ZEL_NATIVE_HOST_SEGMENT "win/host_segment.hpp"
#define ZEL_NATIVE_PROCESS_MARK "win/process_mark.hpp"
#define ZEL_NATIVE_WIN32_NAMES "win/win32_names.hpp"
#else
#define ZEL_NATIVE_RECORDS "unix/records.hpp"
#define ZEL_NATIVE_CLOCK "unix/clock.hpp"
#define ZEL_NATIVE_CLOCK_DEFINITIONS "unix/clock-inl.hpp"
#define ZEL_NATIVE_DEBUGGER "unix/debugger.hpp"
#define ZEL_NATIVE_PLATFORM "unix/platform.hpp"
#define ZEL_NATIVE_HOST_SEGMENT "unix/host_segment.hpp"
#define ZEL_NATIVE_PROCESS_MARK "unix/process_mark.hpp"
#define ZEL_NATIVE_WIN32_NAMES "unix/win32_names.hpp"
#endif
