// steps: the system clock set at once, by steps nobody announces, and how
// long the provider takes to follow each size.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <zel/file_time.hpp>
#include <zel/settings.hpp>
#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include "accuracy_tally.hpp"
#include "campaign_options.hpp"
#include "campaign_rig.hpp"
#include "slew_schedule.h"

namespace campaign {

// ---- steps nobody announces ----

constexpr double first_step_seconds = 5.0;
constexpr double step_jitter_seconds = 0.1;
constexpr double baseline_seconds = 1.0;

// The shim's schedule: the sizes in turn, `runs` times over.
inline bool step_schedule(const options& opt, std::string& schedule) {
    std::vector<double> sizes;
    for (const char* p = opt.sizes_us.c_str(); *p;) {
        char* end = nullptr;
        const double us = std::strtod(p, &end);
        if (end == p || us == 0.0) return false;
        sizes.push_back(us);
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != 0) return false;
    }
    const std::size_t steps = sizes.size() * static_cast<std::size_t>(opt.runs);
    if (sizes.empty() || 2 * steps + 1 > ZEL_SLEW_MAX_PHASES) return false;
    std::mt19937 random(31);
    std::uniform_real_distribution<double> jitter(0.0, step_jitter_seconds);
    char phase[96];
    std::snprintf(phase, sizeof phase, "0:%g", first_step_seconds);
    schedule = phase;
    for (std::size_t i = 0; i < steps; ++i) {
        std::snprintf(phase, sizeof phase, ",step:%.0f,0:%.4f", sizes[i % sizes.size()] * 1000.0,
                      opt.gap + jitter(random));
        schedule += phase;
    }
    return true;
}

// What came of one step.
struct step_outcome {
    double step_ns = 0;
    std::int64_t at_ns = 0;       // CLOCK_MONOTONIC_RAW, the shim's time
    std::int64_t until_ns = 0;    // the next step, or the end
    double beyond_tolerance = 0;  // s after the step that |error| was last beyond
    double beyond_1us = 0;
    double largest_us = 0;
    double largest_before_us = 0;  // in the second before the step
    std::int64_t samples = 0;
    std::atomic<bool> stepped{false};  // a round said it re-anchored
};

inline std::int64_t raw_clock_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct step_watch {
    std::vector<step_outcome>* steps;
    std::atomic<std::size_t> current{0};  // the last step that has come
};

inline void on_step_round(zel::monitor_sample* s, void* pv, int reason) {
    if (reason != zel::cb_sample || !s->stepped) return;
    step_watch& watch = *static_cast<step_watch*>(pv);
    const std::size_t i = watch.current.load(std::memory_order_acquire);
    if (i < watch.steps->size()) (*watch.steps)[i].stepped = true;
}

inline double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return accuracy::percentile(values, 0.5);
}

inline int unannounced_steps(const options& opt) {
    if (!configure(opt.settings)) return 2;
    zel_slew_schedule schedule;
    const char* text = std::getenv("ZEL_SLEW_SCHEDULE");
    const char* start = std::getenv("ZEL_SLEW_START_NS");
    if (!text || !start || !zel_slew_parse(text, &schedule)) {
        std::fprintf(stderr, "steps: the shim's schedule is not in the environment\n");
        return 2;
    }
    const std::int64_t start_ns = std::atoll(start);
    std::vector<step_outcome> steps(static_cast<std::size_t>(schedule.phases / 2));
    for (int p = 0, i = 0; p < schedule.phases; ++p) {
        if (schedule.phase[p].seconds != 0.0) continue;
        step_outcome& o = steps[static_cast<std::size_t>(i++)];
        o.step_ns = schedule.phase[p].step_ns;
        o.at_ns =
            start_ns + static_cast<std::int64_t>(zel_slew_phase_start_seconds(&schedule, p) * 1e9);
        o.until_ns = start_ns + static_cast<std::int64_t>(
                                    zel_slew_phase_start_seconds(&schedule, p + 2) * 1e9);
    }
    zel::time_provider& provider = zel::time_provider::instance();
    step_watch watch{&steps};
    const zel::cb_id_type round_watch =
        provider.get_statistics().add_monitor_callback(&on_step_round, &watch);
    const double tolerance_us =
        static_cast<double>(zel::time_provider::configuration().tolerance_in_ns()) / 1000.0;
    constexpr std::int64_t unix_epoch_units = 116444736000000000;
    std::size_t next = 0;
    for (;;) {
        const std::int64_t before = realtime_ns();
        const std::int64_t zel_ns =
            (static_cast<std::int64_t>(now_units(provider)) - unix_epoch_units) * 100;
        const std::int64_t after = realtime_ns();
        const std::int64_t raw = raw_clock_ns();
        while (next < steps.size() && raw >= steps[next].at_ns) {
            watch.current.store(next, std::memory_order_release);
            ++next;
        }
        if (next == steps.size() && raw >= steps.back().until_ns) break;
        double error_ns = 0;
        if (!accuracy::bracketed_error(before, zel_ns, after, opt.max_bracket_ns, error_ns)) {
            continue;
        }
        const double error_us = std::fabs(error_ns) / 1000.0;
        if (next < steps.size() && raw >= steps[next].at_ns - baseline_seconds * 1e9) {
            steps[next].largest_before_us = std::max(steps[next].largest_before_us, error_us);
        }
        if (next == 0) continue;
        step_outcome& o = steps[next - 1];
        const double after_step = static_cast<double>(raw - o.at_ns) * 1e-9;
        ++o.samples;
        o.largest_us = std::max(o.largest_us, error_us);
        if (error_us > tolerance_us) o.beyond_tolerance = after_step;
        if (error_us > 1.0) o.beyond_1us = after_step;
    }
    provider.get_statistics().remove_monitor_callback(round_watch);

    std::vector<double> sizes;
    for (const step_outcome& o : steps) {
        if (std::find(sizes.begin(), sizes.end(), o.step_ns) == sizes.end())
            sizes.push_back(o.step_ns);
    }
    std::printf(
        "steps of CLOCK_REALTIME nobody announces, %s, %zu each, %g s apart; |error| against "
        "CLOCK_REALTIME where its bracket is at most %lld ns; seconds from the step until "
        "|error| stays within %g us and 1 us (median / largest of the runs)\n",
        opt.settings.c_str(), steps.size() / sizes.size(), opt.gap, opt.max_bracket_ns,
        tolerance_us);
    std::printf("%10s %11s %21s %21s %23s %17s\n", "step", "re-anchored", "beyond tolerance (s)",
                "beyond 1 us (s)", "largest after (us)", "before (us)");
    for (const double size : sizes) {
        std::vector<double> tolerance, one_us, largest, before;
        int stepped = 0;
        for (const step_outcome& o : steps) {
            if (o.step_ns != size) continue;
            tolerance.push_back(o.beyond_tolerance);
            one_us.push_back(o.beyond_1us);
            largest.push_back(o.largest_us);
            before.push_back(o.largest_before_us);
            if (o.stepped) ++stepped;
        }
        char name[32];
        if (std::fabs(size) >= 1e6) {
            std::snprintf(name, sizeof name, "%+g ms", size / 1e6);
        } else {
            std::snprintf(name, sizeof name, "%+g us", size / 1e3);
        }
        std::printf("%10s %7d/%-3zu %10.3f / %-8.3f %10.3f / %-8.3f %11.1f / %-9.1f %17.3f\n", name,
                    stepped, tolerance.size(), median_of(tolerance),
                    *std::max_element(tolerance.begin(), tolerance.end()), median_of(one_us),
                    *std::max_element(one_us.begin(), one_us.end()), median_of(largest),
                    *std::max_element(largest.begin(), largest.end()),
                    *std::max_element(before.begin(), before.end()));
    }
    std::printf("each run, seconds beyond the tolerance:\n");
    for (const double size : sizes) {
        std::printf("%+10.0f us:", size / 1e3);
        for (const step_outcome& o : steps) {
            if (o.step_ns == size) std::printf(" %.3f", o.beyond_tolerance);
        }
        std::printf("\n");
    }
    std::int64_t fewest = steps.front().samples;
    for (const step_outcome& o : steps) fewest = std::min(fewest, o.samples);
    std::printf("samples kept after a step: %lld at the fewest\n", static_cast<long long>(fewest));
    const zel::provider_status status = zel::time_provider::status();
    std::printf("steps seen by the provider: %llu of %zu\n",
                static_cast<unsigned long long>(status.steps_seen), steps.size());
    return 0;
}

}  // namespace campaign
