/* The tick clock against the kernel's own clocks, read with system calls
 * that the preloaded library cannot see, as a 32-bit or a 64-bit program.
 * Run with the library in LD_PRELOAD.
 *
 * Each reading through an interposed entry point is bracketed between two
 * kernel readings: the system time must lie on the tick grid between the
 * truncated brackets, every other clock between the brackets themselves. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#if defined(__i386__)
#include "glibc_time64.h"
#endif

#define TICK_NS 15625000LL
#define NS_PER_S 1000000000LL

static int failures;

#define CHECK(condition, ...)                     \
    do {                                          \
        if (!(condition)) {                       \
            ++failures;                           \
            printf("FAILED line %d: ", __LINE__); \
            printf(__VA_ARGS__);                  \
            printf("\n");                         \
        }                                         \
    } while (0)

/* The kernel's reading in nanoseconds, past the C library. */
static int64_t kernel_ns(clockid_t id) {
    struct {
        int64_t tv_sec;
        int64_t tv_nsec;
    } ts = {0, 0};
#if defined(SYS_clock_gettime64)
    if (syscall(SYS_clock_gettime64, id, &ts) != 0) return -1;
#else
    if (syscall(SYS_clock_gettime, id, &ts) != 0) return -1;
#endif
    return ts.tv_sec * NS_PER_S + ts.tv_nsec;
}

static int64_t on_grid(int64_t ns) {
    return ns - ns % TICK_NS;
}

enum entry { time64_entry, time32_entry, timeofday64_entry, timeofday32_entry };

/* One reading of `id` through `entry`, in nanoseconds, or -1. */
static int64_t read_through(enum entry entry, clockid_t id) {
    switch (entry) {
#if defined(__i386__)
        case time64_entry: {
            struct timespec64 ts;
            if (__clock_gettime64(id, &ts) != 0) return -1;
            return ts.tv_sec * NS_PER_S + ts.tv_nsec;
        }
#endif
        case time32_entry: {
            struct timespec ts;
            if (clock_gettime(id, &ts) != 0) return -1;
            return (int64_t)ts.tv_sec * NS_PER_S + ts.tv_nsec;
        }
#if defined(__i386__)
        case timeofday64_entry: {
            struct timeval64 tv;
            if (__gettimeofday64(&tv, NULL) != 0) return -1;
            return tv.tv_sec * NS_PER_S + tv.tv_usec * 1000;
        }
#endif
        case timeofday32_entry: {
            struct timeval tv;
            if (gettimeofday(&tv, NULL) != 0) return -1;
            return (int64_t)tv.tv_sec * NS_PER_S + (int64_t)tv.tv_usec * 1000;
        }
        default:
            break;
    }
    return -1;
}

int main(void) {
    static const struct {
        const char* name;
        enum entry entry;
        clockid_t id;
        int truncated;
    } cases[] = {
#if defined(__i386__)
        {"__clock_gettime64 REALTIME", time64_entry, CLOCK_REALTIME, 1},
        {"__clock_gettime64 REALTIME_COARSE", time64_entry, CLOCK_REALTIME_COARSE, 1},
        {"__clock_gettime64 MONOTONIC", time64_entry, CLOCK_MONOTONIC, 0},
        {"__clock_gettime64 MONOTONIC_RAW", time64_entry, CLOCK_MONOTONIC_RAW, 0},
        {"__clock_gettime64 BOOTTIME", time64_entry, CLOCK_BOOTTIME, 0},
        {"__clock_gettime64 TAI", time64_entry, CLOCK_TAI, 0},
        {"__gettimeofday64", timeofday64_entry, CLOCK_REALTIME, 1},
#endif
        {"clock_gettime REALTIME", time32_entry, CLOCK_REALTIME, 1},
        {"clock_gettime REALTIME_COARSE", time32_entry, CLOCK_REALTIME_COARSE, 1},
        {"clock_gettime MONOTONIC", time32_entry, CLOCK_MONOTONIC, 0},
        {"clock_gettime MONOTONIC_RAW", time32_entry, CLOCK_MONOTONIC_RAW, 0},
        {"gettimeofday", timeofday32_entry, CLOCK_REALTIME, 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* Enough readings to land off the grid many times over. */
        for (int k = 0; k < 2000; ++k) {
            const int64_t before = kernel_ns(cases[i].id);
            const int64_t reading = read_through(cases[i].entry, cases[i].id);
            const int64_t after = kernel_ns(cases[i].id);
            int64_t low = before;
            int64_t high = after;
            if (cases[i].truncated) {
                CHECK(reading % TICK_NS == 0, "%s: %lld is off the tick grid", cases[i].name,
                      (long long)reading);
                low = on_grid(before);
                high = on_grid(after);
            }
            CHECK(low <= reading && reading <= high, "%s: %lld not within [%lld, %lld]",
                  cases[i].name, (long long)reading, (long long)low, (long long)high);
            if (failures > 20) return 1;
        }
    }

    /* time() counts the seconds of the same clock. */
    const int64_t before = kernel_ns(CLOCK_REALTIME) / NS_PER_S;
    time_t t32 = 0;
    const time_t r32 = time(&t32);
#if defined(__i386__)
    int64_t t64 = 0;
    const int64_t r64 = __time64(&t64);
#endif
    const int64_t after = kernel_ns(CLOCK_REALTIME) / NS_PER_S;
    CHECK(r32 == t32 && before <= r32 && r32 <= after, "time gave %lld", (long long)r32);
#if defined(__i386__)
    CHECK(r64 == t64 && before <= r64 && r64 <= after, "__time64 gave %lld", (long long)r64);
#endif

    /* Errors come back as the C library gives them. */
    struct timespec ts32;
#if defined(__i386__)
    struct timespec64 ts64;
    errno = 0;
    CHECK(__clock_gettime64((clockid_t)12345, &ts64) == -1 && errno == EINVAL,
          "__clock_gettime64 of no clock: errno %d", errno);
#endif
    errno = 0;
    CHECK(clock_gettime((clockid_t)12345, &ts32) == -1 && errno == EINVAL,
          "clock_gettime of no clock: errno %d", errno);

    if (failures) return 1;
    printf("tick clock: all cases passed\n");
    return 0;
}
