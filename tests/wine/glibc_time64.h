/* glibc's time64 entry points on i386, which <time.h> only names for a
 * 64-bit time_t, with the layouts they fill. */
#pragma once

#include <stdint.h>
#include <time.h>

struct timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
};

struct timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

int __clock_gettime64(clockid_t id, struct timespec64* ts);
int __gettimeofday64(struct timeval64* tv, void* tz);
int64_t __time64(int64_t* t);
