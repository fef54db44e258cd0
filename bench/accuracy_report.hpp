// The report's tables: backward steps by size, the largest |error| of each
// minute, each phase of a slew, and the check that the shim moved the clock.
#pragma once

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "accuracy_clocks.hpp"
#include "accuracy_options.hpp"
#include "accuracy_sampling.hpp"
#include "accuracy_shim.hpp"
#include "accuracy_tally.hpp"
#include "slew_schedule.h"

namespace accuracy {

const char* const step_size_classes[] = {"to 0.1 us", "to 1 us", "to 10 us", "to 100 us",
                                         "over 100 us"};
static_assert(sizeof step_size_classes / sizeof step_size_classes[0] ==
                  accuracy::backward_steps::size_classes,
              "a name for every size class");

inline void print_backward_step_sizes(const char* what, const accuracy::backward_steps& steps) {
    std::printf("%s step sizes:", what);
    for (std::size_t c = 0; c < accuracy::backward_steps::size_classes; ++c) {
        std::printf("%s %s %lld", c == 0 ? "" : ",", step_size_classes[c],
                    static_cast<long long>(steps.of_size_class(c)));
    }
    std::printf("\n");
}

inline int column_width(int s) {
    return std::max(10, static_cast<int>(std::strlen(source_names[s])));
}

inline void print_minutes(const options& opt, const accuracy::minute_maxima& maxima,
                          const accuracy::backward_steps& steps,
                          const accuracy::backward_steps& handed) {
    std::printf(
        "\nlargest |error| in each minute (us), warm-up included, and backward steps on one "
        "thread and handed between threads\n");
    std::printf("%8s %7s", "from (s)", "to (s)");
    for (int s = 0; s < source_count; ++s) {
        if (measured(s)) std::printf("  %*s", column_width(s), source_names[s]);
    }
    std::printf("  %6s  %17s  %6s  %19s\n", "steps", "largest step (us)", "handed",
                "largest handed (us)");
    for (std::size_t m = 0; m < maxima.minutes(); ++m) {
        const double from = static_cast<double>(m) * accuracy::seconds_per_minute;
        const double to = std::min(from + accuracy::seconds_per_minute, opt.seconds);
        std::printf("%8.0f %7.0f", from, to);
        for (int s = 0; s < source_count; ++s) {
            if (!measured(s)) continue;
            const double largest = maxima.largest(m, s);
            if (std::isnan(largest)) {
                std::printf("  %*s", column_width(s), "-");
            } else {
                std::printf("  %*.3f", column_width(s), largest);
            }
        }
        std::printf("  %6lld  %17.3f  %6lld  %19.3f\n", static_cast<long long>(steps.in_minute(m)),
                    static_cast<double>(steps.largest_in_minute_ns(m)) / 1000.0,
                    static_cast<long long>(handed.in_minute(m)),
                    static_cast<double>(handed.largest_in_minute_ns(m)) / 1000.0);
    }
}

// |error| under this for the rest of a phase is where the provider has
// caught up with the slew.
constexpr double settled_bound_us = 1.0;

const int phase_sources[] = {zel_provider, absl_now};

inline void print_phases(const zel_slew_schedule& schedule, const std::vector<sample>& samples) {
    std::printf(
        "\nslew phases: |error| against the slewed CLOCK_REALTIME (us); settled: seconds from "
        "the phase's start\nuntil |error| stays under %.0f us for the rest of it\n",
        settled_bound_us);
    std::printf("%5s %10s %8s %8s %12s", "phase", "rate (ppm)", "from (s)", "for (s)",
                "offset (ms)");
    for (int s : phase_sources) {
        if (!measured(s)) continue;
        const std::string name = s == zel_provider ? "zel" : "absl";
        std::printf("  %9s %9s %12s", (name + " max").c_str(), (name + " p99").c_str(),
                    (name + " settled").c_str());
    }
    std::printf("\n");
    // Each phase's samples, by source.
    std::vector<std::vector<std::pair<double, double>>> in_phase(
        static_cast<std::size_t>(schedule.phases) * source_count);
    const double total = zel_slew_total_seconds(&schedule);
    for (const sample& x : samples) {
        int phase = 0;
        while (phase + 1 < schedule.phases &&
               x.at >= zel_slew_phase_start_seconds(&schedule, phase + 1)) {
            ++phase;
        }
        if (x.at < 0 || x.at >= total) continue;
        in_phase[static_cast<std::size_t>(phase) * source_count +
                 static_cast<std::size_t>(x.source)]
            .push_back({x.at, std::fabs(x.error_us)});
    }
    for (int p = 0; p < schedule.phases; ++p) {
        const double from = zel_slew_phase_start_seconds(&schedule, p);
        const double to = from + schedule.phase[p].seconds;
        std::printf("%5d %10.1f %8.1f %8.1f %12.3f", p + 1, schedule.phase[p].ppm, from,
                    schedule.phase[p].seconds, zel_slew_offset_ns(&schedule, to * 1e9) / 1e6);
        for (int s : phase_sources) {
            if (!measured(s)) continue;
            const accuracy::phase_errors e = accuracy::summarize_phase(
                in_phase[static_cast<std::size_t>(p) * source_count + static_cast<std::size_t>(s)],
                from, settled_bound_us);
            if (e.samples == 0) {
                std::printf("  %9s %9s %12s", "-", "-", "-");
                continue;
            }
            std::printf("  %9.3f %9.3f", e.largest, e.p99);
            if (std::isnan(e.settled_after)) {
                std::printf(" %12s", "never");
            } else {
                std::printf(" %12.3f", e.settled_after);
            }
        }
        std::printf("\n");
    }
    std::printf("largest |error| over the run:");
    bool first = true;
    for (int s = 0; s < source_count; ++s) {
        if (!measured(s)) continue;
        const sample* worst = nullptr;
        for (const sample& x : samples) {
            if (x.source == s && (!worst || std::fabs(x.error_us) > std::fabs(worst->error_us))) {
                worst = &x;
            }
        }
        if (!worst) continue;
        std::printf("%s %s %.3f us at %.3f s", first ? "" : ",", source_names[s],
                    std::fabs(worst->error_us), worst->at);
        first = false;
    }
    std::printf("\n");
}

// That the shim really moved this process's CLOCK_REALTIME: the clock as the
// process reads it against the kernel's, asked directly.
inline void print_shim_check(const slew_shim& shim, const zel_slew_schedule& schedule,
                             std::int64_t start_ns) {
    // The kernel's read between two of the slewed clock, against their middle.
    timespec kernel;
    const std::int64_t slewed_before = realtime_ns();
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &kernel);
    const std::int64_t slewed_after = realtime_ns();
    const std::int64_t slewed = slewed_before + (slewed_after - slewed_before) / 2;
    const std::int64_t at = raw_ns();
    const double expected_ms =
        zel_slew_offset_ns(&schedule, static_cast<double>(at - start_ns)) / 1e6;
    const double seen_ms =
        static_cast<double>(
            slewed - (static_cast<std::int64_t>(kernel.tv_sec) * 1000000000LL + kernel.tv_nsec)) /
        1e6;
    std::printf(
        "shim check: CLOCK_REALTIME is %+.3f ms from the kernel's at the end; the shim says "
        "%+.3f ms, the schedule %+.3f ms%s\n",
        seen_ms, static_cast<double>(shim.offset_ns()) / 1e6, expected_ms,
        std::fabs(seen_ms - expected_ms) < 0.01 ? "" : "  MISMATCH");
}

}  // namespace accuracy
