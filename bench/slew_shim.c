/* LD_PRELOAD shim that slews CLOCK_REALTIME for the process it is loaded
 * into, and for nothing else: the real system clock is never touched.
 *
 * CLOCK_REALTIME, CLOCK_REALTIME_COARSE, gettimeofday, time and timespec_get
 * read the real clock plus the offset the schedule has built up over
 * CLOCK_MONOTONIC_RAW time since its start; every other clock passes through.
 * A schedule's steps set the clock at once, as a set that nobody announces
 * (the kernel knows nothing of it, so no timer is cancelled).
 *
 *   ZEL_SLEW_SCHEDULE  "ppm:seconds,..." (slew_schedule.h; its default when
 *                      unset, none when it does not parse)
 *   ZEL_SLEW_START_NS  the schedule's start in CLOCK_MONOTONIC_RAW ns; the
 *                      first use of a clock when unset
 *
 * The schedule is read once; after that a read takes no lock and writes
 * nothing, from any thread. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "slew_schedule.h"

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 31)
typedef struct timezone* timezone_ptr;
#else
typedef void* timezone_ptr;
#endif
typedef int (*gettimeofday_fn)(struct timeval*, timezone_ptr);

static pthread_once_t once = PTHREAD_ONCE_INIT;
static clock_gettime_fn real_clock_gettime;
static gettimeofday_fn real_gettimeofday;
static struct zel_slew_schedule schedule;
static long long start_ns;
/* Each phase's start (ns since the schedule's) and the offset of every
 * phase before it in full, summed in the order zel_slew_offset_ns sums
 * them: a read finds its phase by bisection instead of walking all of
 * them, so that it costs as little late in a long schedule as early. */
static double phase_from_ns[ZEL_SLEW_MAX_PHASES];
static double offset_before_ns[ZEL_SLEW_MAX_PHASES];

static void prepare_phases(void) {
    double from = 0, offset = 0;
    int i;
    for (i = 0; i < schedule.phases; ++i) {
        const double length = schedule.phase[i].seconds * 1e9;
        phase_from_ns[i] = from;
        offset_before_ns[i] = offset;
        offset += schedule.phase[i].ppm * length / 1e6 + schedule.phase[i].step_ns;
        from += length;
    }
}

/* zel_slew_offset_ns, with the phases prepared: the last phase that began
 * before `elapsed_ns` is partly or wholly run, every one before it wholly. */
static double offset_at_elapsed(double elapsed_ns) {
    int begun = 0, beyond = schedule.phases;
    while (begun < beyond) {
        const int middle = begun + (beyond - begun) / 2;
        if (phase_from_ns[middle] < elapsed_ns) {
            begun = middle + 1;
        } else {
            beyond = middle;
        }
    }
    if (begun == 0) return 0;
    const struct zel_slew_phase* last = &schedule.phase[begun - 1];
    const double length = last->seconds * 1e9;
    const double into = elapsed_ns - phase_from_ns[begun - 1];
    return offset_before_ns[begun - 1] +
           (last->ppm * (into < length ? into : length) / 1e6 + last->step_ns);
}

/* Where dlsym finds nothing (a static libc), the kernel's own call. */
static int kernel_clock_gettime(clockid_t clock, struct timespec* ts) {
    return (int)syscall(SYS_clock_gettime, clock, ts);
}

static long long ns_of(const struct timespec* ts) {
    return (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

static void load(void) {
    /* A function pointer from dlsym's void*, as ISO C allows it. */
    void* found = dlsym(RTLD_NEXT, "clock_gettime");
    real_clock_gettime = kernel_clock_gettime;
    if (found) memcpy(&real_clock_gettime, &found, sizeof real_clock_gettime);
    found = dlsym(RTLD_NEXT, "gettimeofday");
    if (found) memcpy(&real_gettimeofday, &found, sizeof real_gettimeofday);

    const char* text = getenv("ZEL_SLEW_SCHEDULE");
    if (!text) text = ZEL_SLEW_DEFAULT_SCHEDULE;
    if (!zel_slew_parse(text, &schedule)) {
        fprintf(stderr,
                "zel_slew_shim: ZEL_SLEW_SCHEDULE=\"%s\" is not ppm:seconds,...; "
                "the clocks pass through\n",
                text);
    }
    prepare_phases();
    const char* start = getenv("ZEL_SLEW_START_NS");
    char* end = NULL;
    start_ns = start ? strtoll(start, &end, 10) : 0;
    if (!start || end == start || *end != '\0') {
        struct timespec raw;
        real_clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
        start_ns = ns_of(&raw);
    }
}

static void ready(void) {
    pthread_once(&once, load);
}

/* Takes the start instant as early as the process begins when none is
 * given; the first clock read might come before this, and loads it then. */
__attribute__((constructor)) static void at_load(void) {
    ready();
}

static long long offset_at_raw(long long raw_ns) {
    const double offset = offset_at_elapsed((double)(raw_ns - start_ns));
    return (long long)(offset < 0 ? offset - 0.5 : offset + 0.5);
}

static void shift(struct timespec* ts, long long by_ns) {
    const long long ns = ns_of(ts) + by_ns;
    long long sec = ns / 1000000000LL, rest = ns % 1000000000LL;
    if (rest < 0) {
        rest += 1000000000LL;
        --sec;
    }
    ts->tv_sec = (time_t)sec;
    ts->tv_nsec = (long)rest;
}

static int slewed_realtime(struct timespec* ts) {
    struct timespec raw;
    const int rc = real_clock_gettime(CLOCK_REALTIME, ts);
    if (rc != 0) return rc;
    real_clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    shift(ts, offset_at_raw(ns_of(&raw)));
    return 0;
}

/* The coarse clock holds still between ticks of the kernel; it gets the
 * offset of the moment it last moved, so that it holds still too (the
 * offset of now would make it creep back while the rate is below 1), and
 * never passes the fine clock. */
static int slewed_coarse(struct timespec* ts) {
    struct timespec fine, raw;
    const int rc = real_clock_gettime(CLOCK_REALTIME_COARSE, ts);
    if (rc != 0) return rc;
    real_clock_gettime(CLOCK_REALTIME, &fine);
    real_clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    long long age = ns_of(&fine) - ns_of(ts);
    if (age < 0) age = 0;
    shift(ts, offset_at_raw(ns_of(&raw) - age));
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    ready();
    if (clock == CLOCK_REALTIME) return slewed_realtime(ts);
    if (clock == CLOCK_REALTIME_COARSE) return slewed_coarse(ts);
    return real_clock_gettime(clock, ts);
}

int gettimeofday(struct timeval* tv, timezone_ptr tz) {
    struct timespec ts;
    ready();
    if (tz && real_gettimeofday) {
        struct timeval ignored;
        real_gettimeofday(&ignored, tz);
    }
    const int rc = slewed_realtime(&ts);
    if (rc != 0) return rc;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
    return 0;
}

/* glibc's time() is the coarse clock's seconds. */
time_t time(time_t* t) {
    struct timespec ts;
    ready();
    if (slewed_coarse(&ts) != 0) return (time_t)-1;
    if (t) *t = ts.tv_sec;
    return ts.tv_sec;
}

int timespec_get(struct timespec* ts, int base) {
    ready();
    if (base != TIME_UTC || slewed_realtime(ts) != 0) return 0;
    return base;
}

/* For the harness: that the shim is loaded, the schedule it runs and how far
 * it has taken CLOCK_REALTIME by now. */
long long zel_slew_shim_start_ns(void) {
    ready();
    return start_ns;
}

int zel_slew_shim_phases(void) {
    ready();
    return schedule.phases;
}

long long zel_slew_shim_offset_ns(void) {
    struct timespec raw;
    ready();
    real_clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    return offset_at_raw(ns_of(&raw));
}
