// The performance counter, the system file time and the tick count.
#pragma once

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "file_time_value.hpp"
#include "last_error.hpp"
#include "types.hpp"

namespace zel {
namespace internal {
namespace platform {

// The step of the system file time: 15.625 ms, Windows' default clock tick.
constexpr DWORD tick_increment = 156250;

// 1970-01-01 in 100 ns units since 1601-01-01.
constexpr LONGLONG unix_epoch_file_time = 116444736000000000LL;

// The performance counter is the processor's time-stamp counter wherever the
// kernel itself keeps time with it: one rdtsc costs about a third of a
// clock_gettime through the vDSO, and the query path is little more than
// that one read. Elsewhere it is CLOCK_MONOTONIC_RAW in nanoseconds. Both are
// free of NTP slewing, as a hardware counter is; the tuner corrects whatever
// error the nominal rate has.
struct counter_source {
    bool tsc;
    LONGLONG frequency;  // counts per second, as QueryPerformanceFrequency says
};

// 1 GHz: CLOCK_MONOTONIC_RAW counts nanoseconds.
constexpr LONGLONG raw_clock_frequency = 1000000000LL;

inline LONGLONG nanoseconds(const timespec& ts) noexcept {
    return static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// CLOCK_REALTIME as a file time at its full 100 ns resolution, before the
// cut to whole ticks that the system file time makes.
inline LONGLONG realtime_file_time() noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return unix_epoch_file_time + static_cast<LONGLONG>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

inline LONGLONG raw_clock_now() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return nanoseconds(ts);
}

inline bool has_word(const std::string& text, const char* word) {
    const std::string needle(word);
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(text[at - 1]));
        const std::size_t end = at + needle.size();
        const bool ends = end == text.size() || std::isspace(static_cast<unsigned char>(text[end]));
        if (starts && ends) return true;
    }
    return false;
}

// The kernel trusts the TSC when it is its clocksource, and the TSC runs at a
// constant rate through frequency changes and deep sleep states.
inline bool kernel_trusts_tsc(const std::string& current_clocksource,
                              const std::string& cpu_flags) {
    return has_word(current_clocksource, "tsc") && has_word(cpu_flags, "constant_tsc") &&
           has_word(cpu_flags, "nonstop_tsc");
}

inline std::string read_text_file(const char* path) {
    std::string text;
    if (FILE* file = std::fopen(path, "r")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

// The "flags" line of the first processor.
inline std::string first_cpu_flags(const std::string& cpuinfo) {
    for (std::size_t at = cpuinfo.find("flags"); at != std::string::npos;
         at = cpuinfo.find("flags", at + 1)) {
        if (at != 0 && cpuinfo[at - 1] != '\n') continue;
        const std::size_t colon = cpuinfo.find(':', at);
        const std::size_t end = cpuinfo.find('\n', at);
        if (colon == std::string::npos || (end != std::string::npos && colon > end)) continue;
        return cpuinfo.substr(colon + 1, end == std::string::npos ? end : end - colon - 1);
    }
    return std::string();
}

#if defined(__x86_64__) || defined(__i386__)
inline LONGLONG read_tsc() noexcept {
    return static_cast<LONGLONG>(__rdtsc());
}

// The nominal rate from CPUID where the processor states it: leaf 0x15 gives
// the TSC as a ratio of the crystal clock, leaf 0x16 the base frequency.
inline LONGLONG tsc_frequency_from_cpuid() noexcept {
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (max_leaf >= 0x15) {
        __cpuid(0x15, a, b, c, d);
        if (a != 0 && b != 0 && c != 0) {
            return static_cast<LONGLONG>(static_cast<ULONGLONG>(c) * b / a);
        }
    }
    if (max_leaf >= 0x16) {
        __cpuid(0x16, a, b, c, d);
        if ((a & 0xFFFF) != 0) return static_cast<LONGLONG>(a & 0xFFFF) * 1000000LL;
    }
    return 0;
}

// Otherwise measured once against CLOCK_MONOTONIC_RAW over 50 ms. Each end
// of the interval is the mean of the narrower half of 64 brackets of a TSC
// read between two raw clock reads: the narrow half leaves out reads that
// were interrupted, and the mean sees through the TSC's own granularity,
// which on some virtual machines is several nanoseconds and would otherwise
// put the rate off by parts in 10^7.
struct clock_pair {
    double raw_ns;
    double tsc;
};

inline clock_pair sample_clock_pair() noexcept {
    constexpr int samples = 64;
    LONGLONG width[samples], middle[samples], counts[samples];
    for (int i = 0; i < samples; ++i) {
        const LONGLONG before = raw_clock_now();
        counts[i] = read_tsc();
        const LONGLONG after = raw_clock_now();
        width[i] = after - before;
        middle[i] = before + (after - before) / 2;
    }
    LONGLONG sorted[samples];
    std::copy(width, width + samples, sorted);
    std::nth_element(sorted, sorted + samples / 2, sorted + samples);
    const LONGLONG widest_kept = sorted[samples / 2];
    // Offsets from the first sample keep the sums exact in a double.
    double raw_sum = 0, tsc_sum = 0;
    int kept = 0;
    for (int i = 0; i < samples && kept < samples / 2; ++i) {
        if (width[i] > widest_kept) continue;
        raw_sum += static_cast<double>(middle[i] - middle[0]);
        tsc_sum += static_cast<double>(counts[i] - counts[0]);
        ++kept;
    }
    return clock_pair{static_cast<double>(middle[0]) + raw_sum / kept,
                      static_cast<double>(counts[0]) + tsc_sum / kept};
}

inline LONGLONG tsc_frequency_measured() noexcept {
    const clock_pair start = sample_clock_pair();
    timespec pause = {0, 50000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
    const clock_pair end = sample_clock_pair();
    if (end.raw_ns <= start.raw_ns || end.tsc <= start.tsc) return 0;
    return static_cast<LONGLONG>((end.tsc - start.tsc) * 1e9 / (end.raw_ns - start.raw_ns) + 0.5);
}
#endif

inline counter_source choose_counter_source() {
#if defined(__x86_64__) || defined(__i386__)
    if (kernel_trusts_tsc(
            read_text_file("/sys/devices/system/clocksource/clocksource0/current_clocksource"),
            first_cpu_flags(read_text_file("/proc/cpuinfo")))) {
        LONGLONG frequency = tsc_frequency_from_cpuid();
        if (frequency == 0) frequency = tsc_frequency_measured();
        if (frequency > 0) return counter_source{true, frequency};
    }
#endif
    return counter_source{false, raw_clock_frequency};
}

// Chosen at the first use, once for the process, so that every reading and
// the frequency always come from the same source.
inline const counter_source& performance_counter_source() {
    static const counter_source source = choose_counter_source();
    return source;
}

// The one place that reads the counter. It sits on the measurement's polling
// path and on every time query: no lock, no allocation, no system call.
inline LONGLONG read_counter() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (performance_counter_source().tsc) return read_tsc();
#endif
    return raw_clock_now();
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

inline BOOL QueryPerformanceCounter(LARGE_INTEGER* count) noexcept {
    if (count == nullptr) {
        return zel::internal::platform::fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    count->QuadPart = zel::internal::platform::read_counter();
    return TRUE;
}

inline BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) noexcept {
    if (frequency == nullptr) {
        return zel::internal::platform::fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    frequency->QuadPart = zel::internal::platform::performance_counter_source().frequency;
    return TRUE;
}

// Cut down to a whole tick, so that the value moves only at tick edges and by
// exactly the tick increment, as the Windows system clock does: the
// synchronizer finds tick edges by watching for that step.
inline void GetSystemTimeAsFileTime(LPFILETIME file_time) noexcept {
    using namespace zel::internal::platform;
    if (file_time == nullptr) {
        return;
    }
    LONGLONG units = realtime_file_time();
    units -= units % tick_increment;
    store_file_time(static_cast<ULONGLONG>(units), file_time);
}

// No adjustment is ever in force: the clock advances by the plain increment.
inline BOOL GetSystemTimeAdjustment(PDWORD adjustment, PDWORD increment,
                                    PBOOL adjustment_disabled) noexcept {
    using namespace zel::internal::platform;
    if (adjustment == nullptr || increment == nullptr || adjustment_disabled == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    *adjustment = tick_increment;
    *increment = tick_increment;
    *adjustment_disabled = TRUE;
    return TRUE;
}

// Milliseconds since boot, time spent suspended included, as on Windows;
// wraps after 49.7 days.
inline DWORD GetTickCount() noexcept {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<DWORD>(static_cast<ULONGLONG>(ts.tv_sec) * 1000u +
                              static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u);
}

}  // namespace win32
}  // namespace zel
