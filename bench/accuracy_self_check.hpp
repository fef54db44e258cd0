// zel_accuracy --self-check: drives the harness's bookkeeping with a scripted
// clock that steps back on purpose, at known moments and by known amounts, and
// compares what it counted with the script; checks the slew schedule's parser
// and offsets, and, where the shim is built, that it really moves the clocks.
// Runs in well under a second.
#pragma once

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "accuracy_tally.hpp"
#include "slew_schedule.h"

namespace accuracy {

// Advances 1 us a read, and 1 ms of run time a read, so that a few hundred
// thousand reads span minutes. A scripted read instead goes back by the given
// amount (0: the same reading again, which is no step).
class scripted_clock {
public:
    explicit scripted_clock(std::map<std::int64_t, std::int64_t> back_at_read)
        : m_back_at_read(std::move(back_at_read)) {}

    std::int64_t read() {
        ++m_reads;
        const auto scripted = m_back_at_read.find(m_reads);
        m_value += scripted == m_back_at_read.end() ? 1000 : -scripted->second;
        return m_value;
    }
    double now() const { return static_cast<double>(m_reads) * 1e-3; }
    std::int64_t reads() const { return m_reads; }

private:
    std::map<std::int64_t, std::int64_t> m_back_at_read;
    std::int64_t m_reads = 0;
    std::int64_t m_value = 0;
};

class self_check {
public:
    void expect(bool ok, const char* what) {
        ++m_checks;
        if (!ok) {
            ++m_failures;
            std::fprintf(stderr, "self-check FAILED: %s\n", what);
        }
    }
    int result() const {
        if (m_failures == 0) std::printf("self-check: all %d checks passed\n", m_checks);
        return m_failures == 0 ? 0 : 1;
    }

private:
    int m_checks = 0;
    int m_failures = 0;
};

inline void check_backward_steps(self_check& check) {
    // read number -> ns back; run time is reads / 1000 s
    scripted_clock clock({
        {5000, 100},     // 5 s: one 100 ns unit
        {5001, 0},       // a repeated reading
        {70000, 37500},  // 70 s: a whole drift tolerance
        {130000, 1000},  // on a class bound: the lower class
        {130500, 150000},
        {131000, 1001},
        {200500, 500},  // after the end, while the last block finishes
    });
    const double run_seconds = 200;
    backward_steps steps(run_seconds);
    watch_backward_steps([&] { return clock.read(); }, [&] { return clock.now(); }, run_seconds,
                         steps);

    check.expect(steps.count() == 6, "six backward steps, the repeated reading not among them");
    check.expect(steps.largest_ns() == 150000, "the largest step is 150 us");
    check.expect(steps.reads() + 1 == clock.reads(), "every read but the first is compared");
    check.expect(clock.now() >= run_seconds && clock.now() < run_seconds + 4.096 + 1e-9,
                 "the reads stop within a block of the end");
    const std::int64_t by_size[backward_steps::size_classes] = {1, 2, 1, 1, 1};
    for (std::size_t c = 0; c < backward_steps::size_classes; ++c) {
        check.expect(steps.of_size_class(c) == by_size[c], "steps in each size class");
    }
    check.expect(steps.minutes() == 4, "a 200 s run has four minutes");
    const std::int64_t per_minute[] = {1, 1, 3, 1};
    const std::int64_t largest_per_minute[] = {100, 37500, 150000, 500};
    for (std::size_t m = 0; m < 4; ++m) {
        check.expect(steps.in_minute(m) == per_minute[m], "steps in each minute");
        check.expect(steps.largest_in_minute_ns(m) == largest_per_minute[m],
                     "largest step in each minute");
    }
}

inline void check_minute_maxima(self_check& check) {
    minute_maxima maxima(125, 2);
    maxima.add(0.5, 0, 1.0);
    maxima.add(59.9, 0, 3.0);
    maxima.add(60.0, 0, 2.0);
    maxima.add(61.0, 1, 5.0);
    maxima.add(130.0, 0, 4.0);  // past the end: the last minute
    check.expect(maxima.minutes() == 3, "a 125 s run has three minutes");
    check.expect(maxima.largest(0, 0) == 3.0, "the largest of a minute, not its last");
    check.expect(std::isnan(maxima.largest(0, 1)), "a minute without samples has no maximum");
    check.expect(maxima.largest(1, 0) == 2.0 && maxima.largest(1, 1) == 5.0,
                 "60 s begins the second minute; sources apart");
    check.expect(maxima.largest(2, 0) == 4.0, "a sample past the end counts in the last minute");
}

inline void check_percentiles(self_check& check) {
    std::vector<double> sorted;
    for (int i = 1; i <= 1000; ++i) sorted.push_back(i);
    check.expect(percentile(sorted, 0.5) == 500 && percentile(sorted, 0.99) == 990 &&
                     percentile(sorted, 0.999) == 999 && percentile(sorted, 1.0) == 1000,
                 "percentiles of 1..1000");
    check.expect(std::isnan(percentile({}, 0.5)), "no percentile of nothing");
}

inline void check_hand_overs(self_check& check) {
    // The same script as one thread's: the ring must count every step of it
    // whichever thread reads, and compare every reading with the one before.
    for (int threads : {2, 3}) {
        scripted_clock clock({{5000, 100}, {5001, 0}, {70000, 37500}, {130500, 150000}});
        const double run_seconds = 100;
        backward_steps steps(run_seconds);
        watch_hand_overs([&] { return clock.read(); }, [&] { return clock.now(); }, run_seconds,
                         threads, [](int) {}, steps);
        check.expect(steps.count() == 2, "hand-overs: the steps before the end, not the repeat");
        check.expect(steps.largest_ns() == 37500, "hand-overs: the largest step");
        check.expect(steps.reads() + 1 == clock.reads(), "hand-overs: every reading compared");
        check.expect(clock.now() >= run_seconds && clock.now() < run_seconds + 1.1,
                     "hand-overs stop within a block of the end");
    }
}

inline void check_brackets(self_check& check) {
    struct bracket_case {
        std::int64_t before, value, after;
        bool kept;
        double error_ns;
        const char* what;
    };
    const bracket_case cases[] = {
        {1000, 1100, 1200, true, 0, "a reading at the middle is no error"},
        {1000, 1150, 1200, true, 50, "the error is against the middle"},
        {1000, 900, 1200, true, -200, "a reading before the bracket"},
        {1000, 1000, 1200, true, -100, "a bracket as wide as the bound is kept"},
        {1000, 1000, 1201, false, 0, "a wider one is dropped"},
        {1000, 1000, 999, false, 0, "a reference that went back is dropped"},
    };
    for (const bracket_case& c : cases) {
        double error_ns = 12345;
        const bool kept = bracketed_error(c.before, c.value, c.after, 200, error_ns);
        check.expect(kept == c.kept && (!kept || error_ns == c.error_ns), c.what);
    }
}

inline void check_phase_summary(self_check& check) {
    struct phase_case {
        std::vector<std::pair<double, double>> errors;  // (s, |error| us)
        std::size_t samples;
        double largest;
        double settled_after;  // NAN: never
        const char* what;
    };
    const phase_case cases[] = {
        {{{10.5, 2}, {10.1, 5}, {12.0, 0.3}, {11.0, 0.5}},
         4,
         5,
         1.0,
         "settled at the first sample after the last over 1 us, in time order"},
        {{{10.2, 0.2}, {10.4, 0.999}}, 2, 0.999, 0, "under the bound throughout: settled at once"},
        {{{10.2, 0.2}, {10.4, 1.0}}, 2, 1.0, NAN, "over the bound at the end: never settled"},
        {{}, 0, NAN, NAN, "no samples"},
    };
    for (const phase_case& c : cases) {
        const phase_errors p = summarize_phase(c.errors, 10.0, 1.0);
        const auto same = [](double a, double b) {
            return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) < 1e-12;
        };
        check.expect(p.samples == c.samples && same(p.largest, c.largest) &&
                         same(p.settled_after, c.settled_after),
                     c.what);
    }
    std::vector<std::pair<double, double>> many;
    for (int i = 1; i <= 1000; ++i) many.push_back({i * 0.001, i * 0.01});
    check.expect(summarize_phase(many, 0, 100).p99 == 9.9, "the p99 of a phase");
}

// The default schedule of 2026: long phases, whose offsets are round figures.
constexpr const char* long_schedule = "0:20,500:60,0:30,-500:60,0:30,5000:10,0:30";

inline void check_slew_parser(self_check& check) {
    struct parse_case {
        const char* text;
        int phases;  // 0: refused
        double first_ppm, last_seconds;
    };
    std::string too_many;
    for (int i = 0; i <= ZEL_SLEW_MAX_PHASES; ++i) too_many += i == 0 ? "0:1" : ",0:1";
    const parse_case cases[] = {
        {ZEL_SLEW_DEFAULT_SCHEDULE, 25, 0, 1.537},
        {long_schedule, 7, 0, 30},
        {"500:60", 1, 500, 60},
        {" -500 : 60 , +5000:10 ", 2, -500, 10},
        {"0.5:1.5,-0.25:0.001", 2, 0.5, 0.001},
        {"100000:1,-100000:1", 2, 100000, 1},
        {too_many.c_str() + 4, ZEL_SLEW_MAX_PHASES, 0, 1},
        {too_many.c_str(), 0, 0, 0},
        {"", 0, 0, 0},
        {"500", 0, 0, 0},
        {"500:", 0, 0, 0},
        {":60", 0, 0, 0},
        {"500:0", 0, 0, 0},
        {"500:-1", 0, 0, 0},
        {"500:60,", 0, 0, 0},
        {",500:60", 0, 0, 0},
        {"500:60;0:30", 0, 0, 0},
        {"500:60x", 0, 0, 0},
        {"abc:1", 0, 0, 0},
        {"nan:1", 0, 0, 0},
        {"1:inf", 0, 0, 0},
        {"100001:1", 0, 0, 0},
        {"-100001:1", 0, 0, 0},
        {"0:5, step : -1e6 ,0:3", 3, 0, 3},
        {"step:2500000", 1, 0, 0},
        {"step:", 0, 0, 0},
        {"step:1", 1, 0, 0},
        {"step:nan", 0, 0, 0},
        {"step:1e15", 0, 0, 0},
        {"step 1000", 0, 0, 0},
        {"0:5,step:1000,", 0, 0, 0},
    };
    for (const parse_case& c : cases) {
        zel_slew_schedule s;
        s.phases = -1;
        const int ok = zel_slew_parse(c.text, &s);
        const bool right = c.phases == 0
                               ? ok == 0 && s.phases == 0
                               : ok == 1 && s.phases == c.phases && s.phase[0].ppm == c.first_ppm &&
                                     s.phase[s.phases - 1].seconds == c.last_seconds;
        std::string what =
            std::string("schedule \"") + c.text + (c.phases ? "\" parses" : "\" is refused");
        check.expect(right, what.c_str());
    }
}

inline void check_slew_offsets(self_check& check) {
    zel_slew_schedule s;
    zel_slew_parse(long_schedule, &s);
    check.expect(zel_slew_total_seconds(&s) == 240, "the long schedule lasts 240 s");
    check.expect(zel_slew_phase_start_seconds(&s, 5) == 200, "the +5000 ppm phase starts at 200 s");
    // (s since the start, offset in ms)
    const std::pair<double, double> offsets[] = {
        {-1, 0},  {0, 0},   {20, 0},   {50, 15},  {80, 30},  {110, 30}, {140, 15},
        {170, 0}, {200, 0}, {205, 25}, {210, 50}, {240, 50}, {1e4, 50},
    };
    for (const auto& o : offsets) {
        const double got = zel_slew_offset_ns(&s, o.first * 1e9);
        std::string what = "the offset " + std::to_string(o.first) + " s into the long schedule";
        check.expect(std::fabs(got - o.second * 1e6) < 1e-3, what.c_str());
    }
    zel_slew_schedule one;
    zel_slew_parse("500:60", &one);
    check.expect(zel_slew_offset_ns(&one, 60e9) == 30e6, "500 ppm for 60 s is 30 ms, exactly");
    // No step anywhere: across every phase boundary the offset moves by
    // what the rate gives a nanosecond either side, never more.
    double largest_jump = 0;
    for (int i = 0; i <= s.phases; ++i) {
        const double at = zel_slew_phase_start_seconds(&s, i) * 1e9;
        largest_jump = std::max(largest_jump, std::fabs(zel_slew_offset_ns(&s, at + 1) -
                                                        zel_slew_offset_ns(&s, at - 1)));
    }
    check.expect(largest_jump < 0.01, "the offset is continuous at every phase boundary");
    check.expect(
        std::fabs(zel_slew_offset_ns(&s, 31e9) - zel_slew_offset_ns(&s, 30e9) - 500e3) < 1e-6,
        "mid-phase, the offset grows at the phase's rate");
    // A step takes no time and moves the clock at once, by its whole size.
    zel_slew_schedule stepped;
    zel_slew_parse("0:5,step:-1000000,100:3", &stepped);
    check.expect(zel_slew_total_seconds(&stepped) == 8, "a step adds no time to a schedule");
    check.expect(zel_slew_offset_ns(&stepped, 5e9) == 0, "no step until its instant");
    check.expect(std::fabs(zel_slew_offset_ns(&stepped, 5e9 + 1) + 1e6) < 0.01,
                 "the step, just after it");
    check.expect(zel_slew_offset_ns(&stepped, 7e9) == -1e6 + 200e3,
                 "after a step, the next phase's slew adds to it");
}

inline std::int64_t ns_of(const timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Loads the shim into this process beside the real clocks, with a schedule
// that began ten seconds ago: steady for 4 s, a step of 4 ms, then 1000 ppm
// for the 6 s since, so its CLOCK_REALTIME must be 10 ms ahead; RTLD_LOCAL
// keeps it from slewing the harness itself.
inline void check_slew_shim(self_check& check, const std::string& path) {
    if (path.empty()) return;
    timespec raw;
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    setenv("ZEL_SLEW_SCHEDULE", "0:4,step:4000000,1000:3600", 1);
    setenv("ZEL_SLEW_START_NS", std::to_string(ns_of(raw) - 10000000000LL).c_str(), 1);
    void* shim = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    unsetenv("ZEL_SLEW_SCHEDULE");
    unsetenv("ZEL_SLEW_START_NS");
    if (!shim) {
        std::printf("self-check: the shim is not checked: %s\n", dlerror());
        return;
    }
    using clock_gettime_fn = int (*)(clockid_t, timespec*);
    using gettimeofday_fn = int (*)(timeval*, void*);
    using time_fn = time_t (*)(time_t*);
    using phases_fn = int (*)();
    const auto shim_clock = reinterpret_cast<clock_gettime_fn>(dlsym(shim, "clock_gettime"));
    const auto shim_gettimeofday = reinterpret_cast<gettimeofday_fn>(dlsym(shim, "gettimeofday"));
    const auto shim_time = reinterpret_cast<time_fn>(dlsym(shim, "time"));
    const auto shim_phases = reinterpret_cast<phases_fn>(dlsym(shim, "zel_slew_shim_phases"));
    check.expect(shim_clock && shim_gettimeofday && shim_time && shim_phases,
                 "the shim has its functions");
    if (!(shim_clock && shim_gettimeofday && shim_time && shim_phases)) return;
    check.expect(shim_phases() == 3, "the shim takes its schedule from the environment");

    // (clock, how far ahead the shim's must be, within how much), in ns; the
    // coarse clock's tick may come between the two reads.
    struct clock_case {
        clockid_t clock;
        std::int64_t ahead_ns, within_ns;
        const char* what;
    };
    const clock_case cases[] = {
        {CLOCK_REALTIME, 10000000, 100000, "the shim's CLOCK_REALTIME is 10 ms ahead"},
        {CLOCK_REALTIME_COARSE, 10000000, 20000000, "so is its CLOCK_REALTIME_COARSE"},
        {CLOCK_MONOTONIC, 0, 100000, "CLOCK_MONOTONIC passes through"},
        {CLOCK_MONOTONIC_RAW, 0, 100000, "CLOCK_MONOTONIC_RAW passes through"},
    };
    for (const clock_case& c : cases) {
        timespec real, slewed;
        clock_gettime(c.clock, &real);
        const int rc = shim_clock(c.clock, &slewed);
        const std::int64_t ahead = ns_of(slewed) - ns_of(real);
        check.expect(rc == 0 && std::llabs(ahead - c.ahead_ns) < c.within_ns, c.what);
    }
    timespec fine, coarse;
    shim_clock(CLOCK_REALTIME_COARSE, &coarse);
    shim_clock(CLOCK_REALTIME, &fine);
    check.expect(ns_of(coarse) <= ns_of(fine), "the shim's coarse clock never passes its fine one");
    timeval real_tv, slewed_tv;
    gettimeofday(&real_tv, nullptr);
    shim_gettimeofday(&slewed_tv, nullptr);
    const std::int64_t tv_ahead_us =
        (static_cast<std::int64_t>(slewed_tv.tv_sec) - real_tv.tv_sec) * 1000000 +
        (slewed_tv.tv_usec - real_tv.tv_usec);
    check.expect(std::llabs(tv_ahead_us - 10000) < 100, "gettimeofday is 10 ms ahead too");
    const time_t real_seconds = time(nullptr);
    const time_t slewed_seconds = shim_time(nullptr);
    check.expect(slewed_seconds - real_seconds >= 0 && slewed_seconds - real_seconds <= 1,
                 "time() is the slewed seconds");
    dlclose(shim);
}

// `shim`: the slew shim's path, empty where it is not built.
inline int run_self_check(const std::string& shim) {
    self_check check;
    check_backward_steps(check);
    check_hand_overs(check);
    check_brackets(check);
    check_minute_maxima(check);
    check_percentiles(check);
    check_phase_summary(check);
    check_slew_parser(check);
    check_slew_offsets(check);
    check_slew_shim(check, shim);
    return check.result();
}

}  // namespace accuracy
