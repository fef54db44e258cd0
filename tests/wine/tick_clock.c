/* A tick-based system clock for the Linux processes of Wine, 32-bit or
 * 64-bit, loaded with LD_PRELOAD.
 *
 * Windows moves its system time once per clock tick, by the tick increment
 * (15.625 ms by default). Wine reads the host's CLOCK_REALTIME, which moves in
 * nanoseconds, so a Windows program under Wine never sees a tick edge. This
 * library truncates CLOCK_REALTIME and CLOCK_REALTIME_COARSE to whole ticks.
 * A second holds exactly 64 ticks, so the edges lie on one grid anchored at
 * every whole second: every process sees the same edges, and in file-time
 * units (100 ns since 1601, a whole number of seconds before 1970) they are
 * multiples of 156250. Every other clock, and every error, passes through
 * untouched.
 *
 * Wine 8's i386 ntdll.so reads the time through the time64 entry points
 * (__clock_gettime64, __gettimeofday64); the older 32-bit ones and time() are
 * covered too, for code built without a 64-bit time_t. A 64-bit C library
 * has no time64 entry points: there clock_gettime, gettimeofday and time are
 * the ones. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#if defined(__i386__)
#include "glibc_time64.h"
#endif

#define TICK_NS 15625000L
#define TICK_US 15625L

typedef int clock_gettime_fn(clockid_t, struct timespec*);
typedef int gettimeofday_fn(struct timeval*, void*);

/* The C library's own definition of `name`, looked up once. Any thread may
 * get here first; they all store the same value. */
static void* next_definition(void** slot, const char* name) {
    void* definition = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!definition) {
        definition = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, definition, __ATOMIC_RELEASE);
    }
    return definition;
}

static int unavailable(void) {
    errno = ENOSYS;
    return -1;
}

static int is_system_time(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    static void* next;
    clock_gettime_fn* real = (clock_gettime_fn*)next_definition(&next, "clock_gettime");
    if (!real) return unavailable();
    const int result = real(id, ts);
    if (result == 0 && is_system_time(id)) ts->tv_nsec -= ts->tv_nsec % TICK_NS;
    return result;
}

int gettimeofday(struct timeval* tv, void* tz) {
    static void* next;
    gettimeofday_fn* real = (gettimeofday_fn*)next_definition(&next, "gettimeofday");
    if (!real) return unavailable();
    const int result = real(tv, tz);
    if (result == 0) tv->tv_usec -= tv->tv_usec % TICK_US;
    return result;
}

/* Whole seconds lie on the tick grid, so time() needs no truncation; it is
 * taken from CLOCK_REALTIME here so that it steps together with the ticks
 * (the C library's own reads a coarser clock that lags by up to a jiffy). */
time_t time(time_t* t) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
    if (t) *t = ts.tv_sec;
    return ts.tv_sec;
}

#if defined(__i386__)
typedef int clock_gettime64_fn(clockid_t, struct timespec64*);
typedef int gettimeofday64_fn(struct timeval64*, void*);

int __clock_gettime64(clockid_t id, struct timespec64* ts) {
    static void* next;
    clock_gettime64_fn* real = (clock_gettime64_fn*)next_definition(&next, "__clock_gettime64");
    if (!real) return unavailable();
    const int result = real(id, ts);
    if (result == 0 && is_system_time(id)) ts->tv_nsec -= ts->tv_nsec % TICK_NS;
    return result;
}

int __gettimeofday64(struct timeval64* tv, void* tz) {
    static void* next;
    gettimeofday64_fn* real = (gettimeofday64_fn*)next_definition(&next, "__gettimeofday64");
    if (!real) return unavailable();
    const int result = real(tv, tz);
    if (result == 0) tv->tv_usec -= tv->tv_usec % TICK_US;
    return result;
}

int64_t __time64(int64_t* t) {
    struct timespec64 ts;
    if (__clock_gettime64(CLOCK_REALTIME, &ts) != 0) return -1;
    if (t) *t = ts.tv_sec;
    return ts.tv_sec;
}

#endif
