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

// Prints the results once the reader threads have been joined, from tallies and samples that it
// only reads. The minute table puts three tallies side by side, so they must cover the same run.
// For a slewed run, print_phases sorts the samples into the schedule's phases, prints a row for
// each, and gathers the provider's figures by size of slew for a summary below the table. The shim
// check comes last and compares the process's clock with the kernel's and with the schedule.
const char* const step_size_classes[] = {"to 0.1 us", "to 1 us", "to 10 us", "to 100 us",
                                         "over 100 us"};
// print_backward_step_sizes indexes the names by class number, so a class added without a name
// would read past the end of the array.
static_assert(sizeof step_size_classes / sizeof step_size_classes[0] ==
                  accuracy::backward_steps::size_classes,
              "a name for every size class");

inline void print_backward_step_sizes(const char* what, const accuracy::backward_steps& steps) {
    std::printf("%s step sizes:", what);
    for (std::size_t c = 0; c < accuracy::backward_steps::size_classes; ++c) {
        // The first class gets an empty separator and the others a comma, so the line has no
        // trailing comma.
        std::printf("%s %s %lld", c == 0 ? "" : ",", step_size_classes[c],
                    static_cast<long long>(steps.of_size_class(c)));
    }
    std::printf("\n");
}

// Header and rows both take their width from here, which keeps them aligned. The 23 characters of
// GetSystemTimeAsFileTime widen its column beyond the minimum of 10.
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
        // The last minute may be cut short: in a run of 90 s, the row that begins at 60 ends at
        // 90.
        const double to = std::min(from + accuracy::seconds_per_minute, opt.seconds);
        std::printf("%8.0f %7.0f", from, to);
        for (int s = 0; s < source_count; ++s) {
            if (!measured(s)) continue;
            const double largest = maxima.largest(m, s);
            // NaN means there is no maximum to show, and a dash keeps that apart from an error of
            // zero.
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

// The system file time gets no columns in the phase table, but it does appear in the line on the
// largest error over the run.
const int phase_sources[] = {zel_provider, absl_now};

// The changes of rate of one size, both signs: the largest |error| of the
// provider in the phases that begin with a slew and in those that end one,
// and the longest time back under the bound after either.
struct slew_summary {
    // The magnitude of the rate, without its sign, and the key by which add_to_sizes finds the
    // entry.
    double ppm = 0;
    int starts = 0, ends = 0;
    double start_largest = 0, end_largest = 0;
    double start_settled = 0, end_settled = 0;  // NAN: some phase never settled
};

inline void add_to(double& longest, double settled) {
    // NaN has to stick: std::max(longest, NAN) would return longest and lose the phase that never
    // settled. After 0.4, NAN and 0.2 the result is still NAN.
    longest = std::isnan(settled) || std::isnan(longest) ? NAN : std::max(longest, settled);
}

inline void print_settled(double settled) {
    if (std::isnan(settled)) {
        std::printf(" %14s", "never");
    } else {
        std::printf(" %14.3f", settled);
    }
}

// A phase that slews starts a slew; a steady one after it ends one.
inline void add_to_sizes(std::vector<slew_summary>& sizes, const zel_slew_schedule& schedule, int p,
                         const phase_errors& e) {
    // Going straight from one slew to another counts as a start only. With rates 0, 100, -100, 0
    // the entry for 100 ppm gets two starts and one end.
    const bool starts = schedule.phase[p].ppm != 0;
    // A steady phase is no end of a slew if it or the phase before it has a step, since the error
    // would then also reflect the clock being set at once.
    const bool ends = !starts && p > 0 && schedule.phase[p - 1].ppm != 0 &&
                      schedule.phase[p].step_ns == 0 && schedule.phase[p - 1].step_ns == 0;
    if (!starts && !ends) return;
    // A phase that ends a slew has rate 0 itself, so the size comes from the phase before it.
    const double ppm = std::fabs(schedule.phase[starts ? p : p - 1].ppm);
    // The comparison is exact: 50 and -50 share an entry, while rates that differ at all get their
    // own. Entries stay in order of first appearance.
    auto z = std::find_if(sizes.begin(), sizes.end(),
                          [ppm](const slew_summary& x) { return x.ppm == ppm; });
    if (z == sizes.end()) {
        sizes.push_back(slew_summary());
        // push_back may reallocate and invalidate z, so it is taken again from the vector.
        z = sizes.end() - 1;
        z->ppm = ppm;
    }
    if (starts) {
        ++z->starts;
        z->start_largest = std::max(z->start_largest, e.largest);
        add_to(z->start_settled, e.settled_after);
    } else {
        ++z->ends;
        z->end_largest = std::max(z->end_largest, e.largest);
        add_to(z->end_settled, e.settled_after);
    }
}

inline void print_slew_summary(const std::vector<slew_summary>& sizes, double tuner_share) {
    std::printf(
        "\nslews by size, both signs: the largest |error| of zel (us) in the phase a slew "
        "starts and in the one\nit ends, and the longest time (s) back under %.0f us after "
        "either; tuner thread CPU ",
        settled_bound_us);
    // main passes -1 when the tuner's CPU time could not be measured.
    if (tuner_share >= 0) {
        std::printf("%.3f %% of one core\n", tuner_share);
    } else {
        std::printf("not measured\n");
    }
    std::printf("%10s %7s %12s %14s %7s %12s %14s\n", "rate (ppm)", "starts", "start max",
                "start settled", "ends", "end max", "end settled");
    for (const slew_summary& z : sizes) {
        std::printf("%10.1f %7d %12.3f", z.ppm, z.starts, z.start_largest);
        print_settled(z.start_settled);
        std::printf(" %7d %12.3f", z.ends, z.end_largest);
        print_settled(z.end_settled);
        std::printf("\n");
    }
}

inline void print_phases(const zel_slew_schedule& schedule, const std::vector<sample>& samples,
                         double tuner_share) {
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
        // Finds the last phase that has begun by the sample's time, so a sample exactly on a
        // boundary belongs to the later phase. With starts at 0, 3 and 13 s, a sample at 3.0 falls
        // in the second.
        int phase = 0;
        while (phase + 1 < schedule.phases &&
               x.at >= zel_slew_phase_start_seconds(&schedule, phase + 1)) {
            ++phase;
        }
        // The search would put a sample from before the start in the first phase and one from
        // after the end in the last, so both are dropped here.
        if (x.at < 0 || x.at >= total) continue;
        // The vector is flat, with source_count slots to a phase: phase index 2 and absl_now,
        // which is 1, give slot 2 * 3 + 1 = 7.
        in_phase[static_cast<std::size_t>(phase) * source_count +
                 static_cast<std::size_t>(x.source)]
            .push_back({x.at, std::fabs(x.error_us)});
    }
    std::vector<slew_summary> sizes;
    for (int p = 0; p < schedule.phases; ++p) {
        const double from = zel_slew_phase_start_seconds(&schedule, p);
        const double to = from + schedule.phase[p].seconds;
        // The offset is the one reached at the phase's end, not its start; 100 ppm held for 10 s
        // adds 1 ms to it.
        std::printf("%5d %10.1f %8.1f %8.1f %12.3f", p + 1, schedule.phase[p].ppm, from,
                    schedule.phase[p].seconds, zel_slew_offset_ns(&schedule, to * 1e9) / 1e6);
        for (int s : phase_sources) {
            if (!measured(s)) continue;
            const accuracy::phase_errors e = accuracy::summarize_phase(
                in_phase[static_cast<std::size_t>(p) * source_count + static_cast<std::size_t>(s)],
                from, settled_bound_us);
            // A phase without samples for this source gets dashes and skips add_to_sizes, so it
            // does not count as a start or an end in the summary.
            if (e.samples == 0) {
                std::printf("  %9s %9s %12s", "-", "-", "-");
                continue;
            }
            if (s == zel_provider) add_to_sizes(sizes, schedule, p, e);
            std::printf("  %9.3f %9.3f", e.largest, e.p99);
            if (std::isnan(e.settled_after)) {
                std::printf(" %12s", "never");
            } else {
                std::printf(" %12.3f", e.settled_after);
            }
        }
        std::printf("\n");
    }
    // Empty when no phase with provider samples started or ended a slew, as in a schedule of
    // steady phases alone.
    if (!sizes.empty()) print_slew_summary(sizes, tuner_share);
    std::printf("largest |error| over the run:");
    bool first = true;
    // Searches all samples, including the warm-up's and those outside the schedule that the phase
    // table drops. A source with no samples is left out of the line.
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
    // The system call goes to the kernel directly, while realtime_ns calls clock_gettime, which
    // the shim slews. Replacing it with clock_gettime would compare the slewed clock with itself.
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &kernel);
    const std::int64_t slewed_after = realtime_ns();
    const std::int64_t slewed = slewed_before + (slewed_after - slewed_before) / 2;
    // Read just after the bracket, not inside it. The delay hardly matters: at 100 ppm, 1 us
    // shifts the expected offset by 0.1 ns.
    const std::int64_t at = raw_ns();
    const double expected_ms =
        zel_slew_offset_ns(&schedule, static_cast<double>(at - start_ns)) / 1e6;
    const double seen_ms =
        static_cast<double>(
            slewed - (static_cast<std::int64_t>(kernel.tv_sec) * 1000000000LL + kernel.tv_nsec)) /
        1e6;
    // MISMATCH appears when the measured offset is 0.01 ms (10 us) or more from the schedule's.
    // The shim's own figure is printed for comparison and does not affect the verdict.
    std::printf(
        "shim check: CLOCK_REALTIME is %+.3f ms from the kernel's at the end; the shim says "
        "%+.3f ms, the schedule %+.3f ms%s\n",
        seen_ms, static_cast<double>(shim.offset_ns()) / 1e6, expected_ms,
        std::fabs(seen_ms - expected_ms) < 0.01 ? "" : "  MISMATCH");
}

}  // namespace accuracy
