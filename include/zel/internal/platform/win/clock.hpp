// The clocks on Windows: the system's own performance counter and file time.
// They are declared here as <windows.h> declares them, so that the query
// path needs no <windows.h> in a program that uses the compiled library.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(_MSC_VER) && (defined(_M_IX86) || defined(_M_X64))
#include <intrin.h>
#endif

#include "../../config.hpp"
#include "../platform_types.hpp"

extern "C" {
union _LARGE_INTEGER;
struct _FILETIME;
__declspec(dllimport) int __stdcall QueryPerformanceCounter(union _LARGE_INTEGER* count);
__declspec(dllimport) int __stdcall QueryPerformanceFrequency(union _LARGE_INTEGER* frequency);
__declspec(dllimport) void __stdcall GetSystemTimeAsFileTime(struct _FILETIME* file_time);
}

namespace zel {
namespace internal {
namespace native {

// QueryPerformanceCounter reads the TSC where it can, and Windows does not
// say how it orders that read against the caller's loads: a time handed
// over from another thread must not read earlier than the one taken after
// it, so the read waits for every earlier load. Its success flag is not
// examined, as it cannot fail on any supported system. A LARGE_INTEGER is
// one signed 64-bit count.
ZEL_ALWAYS_INLINE std::int64_t counter() noexcept {
    std::int64_t reading = 0;
#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
    __builtin_ia32_lfence();
#elif defined(_MSC_VER) && (defined(_M_IX86) || defined(_M_X64))
    _mm_lfence();
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    QueryPerformanceCounter(reinterpret_cast<union _LARGE_INTEGER*>(&reading));
    return reading;
}

inline std::int64_t counter_frequency() noexcept {
    std::int64_t frequency = 0;
    QueryPerformanceFrequency(reinterpret_cast<union _LARGE_INTEGER*>(&frequency));
    return frequency;
}

// The name of the counter this process reads.
inline const char* counter_name() noexcept {
    return "qpc";
}

// A FILETIME is two 32-bit halves, low first: one 64-bit count on x86.
inline std::uint64_t system_file_time() noexcept {
    std::uint32_t halves[2] = {0, 0};
    GetSystemTimeAsFileTime(reinterpret_cast<struct _FILETIME*>(halves));
    return static_cast<std::uint64_t>(halves[1]) << 32 | halves[0];
}

ZEL_API time_adjustment system_time_adjustment() noexcept;

// GetSystemTimePreciseAsFileTime, which Windows has from Windows 8 on: found
// at run time, so that the same program still starts on Windows 7.
ZEL_API bool precise_time(precise_instant* now) noexcept;

}  // namespace native
}  // namespace internal
}  // namespace zel

#if defined(ZEL_HEADER_ONLY)
#include "clock-inl.hpp"
#endif
