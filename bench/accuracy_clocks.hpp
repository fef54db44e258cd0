// The clocks the harness reads: CLOCK_REALTIME, the reference; the run's own
// time; and the sources it measures against the reference.
#pragma once

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#if defined(ZEL_BENCH_WITH_ABSL)
#include <absl/time/clock.h>
#include <absl/time/time.h>
#endif

#include <zel/file_time.hpp>
#include <zel/internal/platform/native.hpp>
#include <zel/time_provider.hpp>

namespace accuracy {

constexpr std::int64_t unix_epoch_in_100ns = 116444736000000000LL;

// Nanoseconds since 1970-01-01 UTC (since 1601 they would not fit in 64
// bits), from CLOCK_REALTIME at full resolution.
inline std::int64_t realtime_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The run's own time: CLOCK_MONOTONIC_RAW, which the shim leaves alone and
// times its schedule by, so that a sample's time places it in its phase.
inline std::int64_t raw_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline double raw_seconds() {
    return static_cast<double>(raw_ns()) * 1e-9;
}

inline std::int64_t filetime_ns(const zel::FILETIME& ft) {
    const std::uint64_t units = zel::file_time(&ft).units();
    return (static_cast<std::int64_t>(units) - unix_epoch_in_100ns) * 100;
}

// Never false for a reading of the counter now; zero otherwise.
inline std::int64_t provider_ns(const zel::time_provider& provider) {
    zel::FILETIME ft = {};
    provider.get_file_time(&ft);
    return filetime_ns(ft);
}

inline pid_t current_tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

enum source { zel_provider, absl_now, system_file_time, source_count };
const char* const source_names[source_count] = {"zel get_file_time", "absl::Now()",
                                                "GetSystemTimeAsFileTime"};

inline bool measured(int s) {
#if defined(ZEL_BENCH_WITH_ABSL)
    return s >= 0 && s < source_count;
#else
    return s != absl_now;
#endif
}

inline std::int64_t read_source(const zel::time_provider& provider, source s) {
    switch (s) {
        case zel_provider:
            return provider_ns(provider);
        case absl_now:
#if defined(ZEL_BENCH_WITH_ABSL)
            return absl::ToUnixNanos(absl::Now());
#else
            return 0;
#endif
        case system_file_time:
            return filetime_ns(
                zel::file_time(zel::internal::native::system_file_time()).filetime());
        default:
            return 0;
    }
}

}  // namespace accuracy
