/* A slew schedule: phases, each a rate deviation of the system clock (ppm)
 * held for some seconds or a step of it at once, and the offset they add up
 * to. One header for the LD_PRELOAD shim (C) and for the harnesses and the
 * self-check (C++), so that what a harness expects is what the shim does. */
#ifndef ZEL_BENCH_SLEW_SCHEDULE_H
#define ZEL_BENCH_SLEW_SCHEDULE_H

#include <stdlib.h>
#include <string.h>

/* A triangle of a 1 s period for two minutes. */
#define ZEL_SLEW_MAX_PHASES 256
/* A tenth either way: far beyond any time daemon, and the slewed clock
 * still never runs backwards. */
#define ZEL_SLEW_MAX_PPM 100000.0
#define ZEL_SLEW_MAX_PHASE_SECONDS 1e6
/* A step, as a clock set without an announcement: up to a day either way. */
#define ZEL_SLEW_MAX_STEP_NS 86400e9

/* 3 s steady, then three times +5000, +500, -5000 and -500 ppm, each for
 * 1.537 s and followed by as long steady: 39.9 s. Each change of rate comes
 * 37 ms later in a 0.1 s cycle than the one before, so the twelve changes of
 * each size fall all over the cycle of a tuner that looks ten times a
 * second: the largest error is that of the worst moment a slew can begin
 * or end, not of one lucky one. */
#define ZEL_SLEW_RATES_ONCE \
    "5000:1.537,0:1.537,500:1.537,0:1.537,-5000:1.537,0:1.537,-500:1.537,0:1.537"
#define ZEL_SLEW_DEFAULT_SCHEDULE \
    "0:3," ZEL_SLEW_RATES_ONCE "," ZEL_SLEW_RATES_ONCE "," ZEL_SLEW_RATES_ONCE

/* A step is a phase of no length: the clock moves by step_ns at its start. */
struct zel_slew_phase {
    double ppm;
    double seconds;
    double step_ns;
};

struct zel_slew_schedule {
    int phases;
    struct zel_slew_phase phase[ZEL_SLEW_MAX_PHASES];
};

static inline const char* zel_slew_skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

/* "ppm:seconds,ppm:seconds,...", where a phase may also be "step:ns" (the
 * clock set ahead, or back for a negative ns, at once): 1 when the whole
 * text is that, with every rate, length and step in range; else 0, with no
 * phases. */
static inline int zel_slew_parse(const char* text, struct zel_slew_schedule* out) {
    const char* p = text;
    out->phases = 0;
    if (!p) return 0;
    for (;;) {
        char* end = NULL;
        double ppm, seconds;
        if (out->phases == ZEL_SLEW_MAX_PHASES) break;
        p = zel_slew_skip_blanks(p);
        if (strncmp(p, "step", 4) == 0) {
            double ns;
            p = zel_slew_skip_blanks(p + 4);
            if (*p != ':') break;
            p = zel_slew_skip_blanks(p + 1);
            ns = strtod(p, &end);
            if (end == p || !(ns >= -ZEL_SLEW_MAX_STEP_NS && ns <= ZEL_SLEW_MAX_STEP_NS)) break;
            out->phase[out->phases].ppm = 0;
            out->phase[out->phases].seconds = 0;
            out->phase[out->phases].step_ns = ns;
            ++out->phases;
            p = zel_slew_skip_blanks(end);
            if (*p == '\0') return 1;
            if (*p != ',') break;
            ++p;
            continue;
        }
        ppm = strtod(p, &end);
        if (end == p) break;
        p = zel_slew_skip_blanks(end);
        if (*p != ':') break;
        p = zel_slew_skip_blanks(p + 1);
        seconds = strtod(p, &end);
        if (end == p) break;
        /* NaN fails every comparison. */
        if (!(ppm >= -ZEL_SLEW_MAX_PPM && ppm <= ZEL_SLEW_MAX_PPM)) break;
        if (!(seconds > 0 && seconds <= ZEL_SLEW_MAX_PHASE_SECONDS)) break;
        out->phase[out->phases].ppm = ppm;
        out->phase[out->phases].seconds = seconds;
        out->phase[out->phases].step_ns = 0;
        ++out->phases;
        p = zel_slew_skip_blanks(end);
        if (*p == '\0') return 1;
        if (*p != ',') break;
        ++p;
    }
    out->phases = 0;
    return 0;
}

static inline double zel_slew_phase_start_seconds(const struct zel_slew_schedule* s, int phase) {
    double at = 0;
    int i;
    for (i = 0; i < phase && i < s->phases; ++i) at += s->phase[i].seconds;
    return at;
}

static inline double zel_slew_total_seconds(const struct zel_slew_schedule* s) {
    return zel_slew_phase_start_seconds(s, s->phases);
}

/* The offset (ns) the schedule has built up `elapsed_ns` after its start:
 * the integral of the rate deviation, piecewise linear and continuous
 * between steps, so that without a step the clock slews and never jumps;
 * a step counts once the time is past its instant. None before the start;
 * after the last phase the rate is 1 again and the offset stays.
 * ppm * ns / 1e6 keeps whole results exact (500 ppm for 60 s is 30 ms to
 * the nanosecond). */
static inline double zel_slew_offset_ns(const struct zel_slew_schedule* s, double elapsed_ns) {
    double offset = 0, from = 0;
    int i;
    for (i = 0; i < s->phases && elapsed_ns > from; ++i) {
        const double length = s->phase[i].seconds * 1e9;
        const double in = elapsed_ns - from < length ? elapsed_ns - from : length;
        offset += s->phase[i].ppm * in / 1e6 + s->phase[i].step_ns;
        from += length;
    }
    return offset;
}

#endif
