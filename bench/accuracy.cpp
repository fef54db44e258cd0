// How close to true UTC each timestamp is, measured side by side.
//
// Several threads wake at random moments and read a clock between two reads
// of CLOCK_REALTIME at full resolution; the error is the reading minus the
// middle of that bracket, and a sample whose bracket is wider than
// --max-bracket-ns is dropped. zel's provider, absl::Now() and the coarse
// system file time are sampled the same way. One more thread reads the
// provider back to back and counts the times it went backwards, and by how
// much; a pair of threads hands readings to each other and counts those that
// came out below the one handed over. Besides the percentiles over the run,
// the harness prints the largest error of each minute, where a slow sawtooth
// shows, how long the provider's construction took and how much CPU its
// tuner thread used.
//
// --slew runs the harness again under an LD_PRELOAD shim (slew_shim.c) that
// slews this process's CLOCK_REALTIME, and nothing else, through a schedule
// of rates. The reference is then the slewed clock, which the provider must
// follow; a table shows how it did in each phase of the schedule.
//
//   zel_accuracy [--seconds N] [--warmup N] [--threads N] [--csv FILE]
//                [--settings default|precise|continuous-ticks|stepping-precise]
//                [--max-interval-ms N] [--max-bracket-ns N] [--slew] [--slew-schedule PPM:S,...]
//                [--shim PATH] [--self-check]
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <zel/file_time.hpp>
#include <zel/internal/platform/native.hpp>
#include <zel/time_provider.hpp>

#include "accuracy_clocks.hpp"
#include "accuracy_options.hpp"
#include "accuracy_report.hpp"
#include "accuracy_sampling.hpp"
#include "accuracy_self_check.hpp"
#include "accuracy_shim.hpp"
#include "accuracy_tally.hpp"
#include "accuracy_tuner_cpu.hpp"
#include "slew_schedule.h"

int main(int argc, char** argv) {
    using namespace accuracy;
    options opt;
    if (!parse(argc, argv, opt)) return 2;
    if (opt.help) {
        std::printf(usage, argv[0]);
        std::printf("%s", help_text);
        return 0;
    }
    if (opt.self_check) {
        return accuracy::run_self_check(opt.shim.empty() ? shim_beside_executable() : opt.shim);
    }

    slew_shim shim;
    zel_slew_schedule schedule = {};
    std::string schedule_text;
    std::int64_t slew_start_ns = 0;
    if (opt.slew) {
        if (!find_loaded_shim(shim)) {
            if (std::getenv("ZEL_SLEW_UNDER_SHIM")) {
                std::fprintf(stderr, "%s: --slew: the shim did not load (LD_PRELOAD=%s)\n", argv[0],
                             std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "");
                return 2;
            }
            return run_under_shim(opt, argv);
        }
        if (!shim_schedule(shim, schedule, schedule_text)) {
            std::fprintf(stderr, "%s: --slew: the shim runs no schedule (ZEL_SLEW_SCHEDULE=%s)\n",
                         argv[0], schedule_text.c_str());
            return 2;
        }
        if (opt.seconds_given) {
            std::fprintf(stderr, "%s: --slew: the run lasts the schedule; --seconds is ignored\n",
                         argv[0]);
        }
        opt.seconds = zel_slew_total_seconds(&schedule);
        slew_start_ns = shim.start_ns();
    }
    if (opt.warmup >= opt.seconds) opt.warmup = 0;
    std::string why;
    if (!configure_provider(opt.settings, opt.max_interval_ms, why)) {
        std::fprintf(stderr, "%s: --settings %s: %s\n", argv[0], opt.settings.c_str(), why.c_str());
        return 2;
    }

    // The construction, in system ticks (every tick edge it waited for) and
    // in wall time.
    const zel::FILETIME before =
        zel::file_time(zel::internal::native::system_file_time()).filetime();
    const double construction_start = raw_seconds();
    zel::time_provider& provider = zel::time_provider::instance();
    const double construction_seconds = raw_seconds() - construction_start;
    const zel::FILETIME after =
        zel::file_time(zel::internal::native::system_file_time()).filetime();
    const std::int64_t ticks =
        (filetime_ns(after) - filetime_ns(before)) / 100 /
        static_cast<std::int64_t>(zel::internal::native::system_time_adjustment().step());

    tuner_reports reports;
    const zel::cb_id_type reports_id =
        provider.get_statistics().add_monitor_callback(on_tuning_round, &reports);
    const std::map<pid_t, double> cpu_at_start = cpu_of_every_thread();

    collected out;
    // A slewed run is timed from the schedule's start, so that every sample
    // falls in its phase.
    const double start = opt.slew ? static_cast<double>(slew_start_ns) * 1e-9 : raw_seconds();
    accuracy::backward_steps steps(opt.seconds);
    accuracy::backward_steps handed(opt.seconds);
    const double run_start = raw_seconds();
    std::vector<std::thread> threads;
    for (int t = 0; t < opt.threads; ++t) {
        threads.emplace_back(sampler, std::cref(opt), start, 12345 + t, std::ref(out));
    }
    threads.emplace_back(monotonic_checker, std::cref(opt), start, std::ref(steps));
    threads.emplace_back(hand_over_checker, std::cref(opt), start, std::ref(handed));
    for (std::thread& t : threads) t.join();
    const double run_seconds = raw_seconds() - run_start;

    const pid_t tuner = reports.tid.load(std::memory_order_relaxed);
    const auto tuner_at_start = cpu_at_start.find(tuner);
    const double tuner_at_end = tuner != 0 ? thread_cpu_seconds(tuner) : -1;
    const bool tuner_measured =
        tuner_at_start != cpu_at_start.end() && tuner_at_start->second >= 0 && tuner_at_end >= 0;
    provider.get_statistics().remove_monitor_callback(reports_id);
    const std::int64_t rounds = reports.rounds.load(std::memory_order_relaxed);

    std::vector<sample> samples = out.take_samples();
    accuracy::minute_maxima maxima(opt.seconds, source_count);
    for (const sample& x : samples) maxima.add(x.at, x.source, std::fabs(x.error_us));

    std::printf("zel accuracy harness: %.0f s, first %.0f s left out, %d sampling threads\n",
                opt.seconds, opt.warmup, opt.threads);
    print_settings(opt.settings, zel::time_provider::configuration());
    std::printf("samples kept when their CLOCK_REALTIME bracket is at most %lld ns wide\n",
                opt.max_bracket_ns);
    if (opt.slew) {
        std::printf("slew: %s (%.0f s), CLOCK_REALTIME slewed by %s\n", schedule_text.c_str(),
                    opt.seconds, shim.path.c_str());
    }
    std::printf("\n%-26s %9s %10s %10s %10s %10s\n", "|error| against CLOCK_REALTIME", "samples",
                "p50 (us)", "p99 (us)", "p99.9 (us)", "max (us)");
    double p50[source_count] = {};
    for (int s = 0; s < source_count; ++s) {
        std::vector<double> errors;
        for (const sample& x : samples) {
            if (x.source == s && x.at >= opt.warmup) errors.push_back(std::fabs(x.error_us));
        }
        if (errors.empty()) continue;
        std::sort(errors.begin(), errors.end());
        p50[s] = accuracy::percentile(errors, 0.5);
        std::printf("%-26s %9zu %10.3f %10.3f %10.3f %10.3f\n", source_names[s], errors.size(),
                    p50[s], accuracy::percentile(errors, 0.99), accuracy::percentile(errors, 0.999),
                    errors.back());
    }
    std::printf("\nsamples kept: %lld; dropped (bracket over %lld ns): %lld\n",
                static_cast<long long>(out.kept()), opt.max_bracket_ns,
                static_cast<long long>(out.dropped()));
    std::printf("backward steps on one thread: %lld in %lld reads (largest %.3f us)\n",
                static_cast<long long>(steps.count()), static_cast<long long>(steps.reads()),
                static_cast<double>(steps.largest_ns()) / 1000.0);
    if (steps.count() > 0) print_backward_step_sizes("one-thread", steps);
    std::printf(
        "backward steps across threads: %lld in %lld hand-overs between %d threads (largest "
        "%.3f us)\n",
        static_cast<long long>(handed.count()), static_cast<long long>(handed.reads()),
        hand_over_threads, static_cast<double>(handed.largest_ns()) / 1000.0);
    if (handed.count() > 0) print_backward_step_sizes("hand-over", handed);
    if (p50[absl_now] > 0) {
        std::printf("p50 |error| of zel over absl::Now(): %.2f\n",
                    p50[zel_provider] / p50[absl_now]);
    }
    std::printf("construction: %lld system ticks, %.3f ms\n", static_cast<long long>(ticks),
                construction_seconds * 1e3);
    const double tuner_share =
        tuner_measured ? 100.0 * (tuner_at_end - tuner_at_start->second) / run_seconds : -1.0;
    if (tuner_measured) {
        std::printf(
            "tuner thread CPU: %.3f %% of one core (thread %d, which reported %lld tuning "
            "rounds)\n",
            tuner_share, static_cast<int>(tuner), static_cast<long long>(rounds));
    } else {
        std::printf("tuner thread CPU: not measured (%lld tuning rounds reported)\n",
                    static_cast<long long>(rounds));
    }
    std::printf("rounds that found the system clock set and re-anchored: %lld\n",
                static_cast<long long>(reports.re_anchored.load(std::memory_order_relaxed)));
    print_minutes(opt, maxima, steps, handed);
    if (opt.slew) {
        print_phases(schedule, samples, tuner_share);
        print_shim_check(shim, schedule, slew_start_ns);
    }

    if (!opt.csv.empty()) {
        FILE* file = std::fopen(opt.csv.c_str(), "w");
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", opt.csv.c_str());
            return 1;
        }
        std::fprintf(file, "Time(s),Source,Error(us)\n");
        for (const sample& x : samples) {
            if (x.at >= opt.warmup)
                std::fprintf(file, "%.6f,%s,%.3f\n", x.at, source_names[x.source], x.error_us);
        }
        std::fclose(file);
    }
    return 0;
}
