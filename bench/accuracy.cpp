// How close to true UTC each timestamp is, measured side by side.
//
// Several threads wake at random moments and read a clock between two reads
// of CLOCK_REALTIME at full resolution; the error is the reading minus the
// middle of that bracket. zel's provider, absl::Now() and the coarse system
// file time are sampled the same way. One more thread reads the provider
// back to back and counts the times it went backwards, and by how much.
// Besides the percentiles over the run, the harness prints the largest error
// of each minute, where a slow sawtooth shows, how many system ticks the
// provider's construction took and how much CPU its tuner thread used.
//
//   zel_accuracy [--seconds N] [--warmup N] [--threads N] [--csv FILE]
//                [--settings default|precise] [--self-check]
#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(ZEL_BENCH_WITH_ABSL)
#include <absl/time/clock.h>
#include <absl/time/time.h>
#endif

#include <zel/file_time.hpp>
#include <zel/internal/native.hpp>
#include <zel/time_provider.hpp>

#include "accuracy_self_check.hpp"
#include "accuracy_tally.hpp"

namespace {

constexpr std::int64_t unix_epoch_in_100ns = 116444736000000000LL;

struct options {
    double seconds = 60.0;
    double warmup = 10.0;
    int threads = 4;
    std::string csv;
    std::string settings = "default";
    bool self_check = false;
    bool help = false;
};

// ---- The provider's settings ----

const char* const settings_names[] = {"default", "precise"};

bool known_settings(const std::string& name) {
    for (const char* known : settings_names) {
        if (name == known) return true;
    }
    return false;
}

// Gives the provider the named settings; must run before the first
// instance(). False, with the reason, when they are refused.
bool configure_provider(const std::string& name, std::string& why) {
    try {
        zel::time_provider::configure(name == "precise" ? zel::settings::precise()
                                                        : zel::settings{});
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    return true;
}

// ---- Clocks ----

// Nanoseconds since 1970-01-01 UTC (since 1601 they would not fit in 64
// bits), from CLOCK_REALTIME at full resolution.
std::int64_t realtime_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::int64_t filetime_ns(const zel::FILETIME& ft) {
    const std::uint64_t units = zel::file_time(&ft).units();
    return (static_cast<std::int64_t>(units) - unix_epoch_in_100ns) * 100;
}

// Never false for a reading of the counter now; zero otherwise.
std::int64_t provider_ns(const zel::time_provider& provider) {
    zel::FILETIME ft = {};
    provider.get_file_time(&ft);
    return filetime_ns(ft);
}

pid_t current_tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

enum source { zel_provider, absl_now, system_file_time, source_count };
const char* const source_names[source_count] = {"zel get_file_time", "absl::Now()",
                                                "GetSystemTimeAsFileTime"};

bool measured(int s) {
#if defined(ZEL_BENCH_WITH_ABSL)
    return s >= 0 && s < source_count;
#else
    return s != absl_now;
#endif
}

std::int64_t read_source(const zel::time_provider& provider, source s) {
    switch (s) {
        case zel_provider:
            return provider_ns(provider);
        case absl_now:
#if defined(ZEL_BENCH_WITH_ABSL)
            return absl::ToUnixNanos(absl::Now());
#else
            return 0;
#endif
        case system_file_time:
            return filetime_ns(
                zel::file_time(zel::internal::native::system_file_time()).filetime());
        default:
            return 0;
    }
}

// ---- Sampling at random moments ----

struct sample {
    double at;  // seconds since the start of the run
    int source;
    double error_us;
};

class collected {
public:
    void add(const std::vector<sample>& samples, std::int64_t dropped) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_samples.insert(m_samples.end(), samples.begin(), samples.end());
        m_dropped += dropped;
    }
    // Once every sampler has finished; a long run holds millions.
    std::vector<sample> take_samples() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_samples);
    }
    std::int64_t dropped() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dropped;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<sample> m_samples;
    std::int64_t m_dropped = 0;
};

// A bracket wider than this means the thread was held up between the reads
// (preempted, or the virtual machine was); such a sample says little about
// the clock and is dropped. The error is taken against the bracket's middle,
// so a kept sample is uncertain by at most half of this: 0.5 us, where two
// reads of CLOCK_REALTIME alone take some 50 ns.
constexpr std::int64_t widest_bracket_ns = 1000;

// Keeps the warm-up's samples too: the percentiles leave them out, the
// minutes do not.
void sampler(const options& opt, double start, int seed, collected& out) {
    const zel::time_provider& provider = zel::time_provider::instance();
    std::mt19937 random(static_cast<unsigned>(seed));
    std::uniform_int_distribution<int> pause_us(0, 2000);
    std::vector<sample> samples;
    std::int64_t dropped = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        const double at = monotonic_seconds() - start;
        if (at >= opt.seconds) break;
        for (int s = 0; s < source_count; ++s) {
            if (!measured(s)) continue;
            const std::int64_t before = realtime_ns();
            const std::int64_t value = read_source(provider, static_cast<source>(s));
            const std::int64_t after = realtime_ns();
            if (after - before > widest_bracket_ns) {
                ++dropped;
                continue;
            }
            const double error_ns =
                static_cast<double>(value - before) - static_cast<double>(after - before) / 2;
            samples.push_back(sample{at, s, error_ns / 1000.0});
        }
    }
    out.add(samples, dropped);
}

// Back-to-back reads on one thread, kept off the tuner's processors.
void monotonic_checker(const options& opt, double start, accuracy::backward_steps& steps) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);
    const zel::time_provider& provider = zel::time_provider::instance();
    accuracy::watch_backward_steps([&provider] { return provider_ns(provider); },
                                   [start] { return monotonic_seconds() - start; }, opt.seconds,
                                   steps);
}

// ---- The tuner thread's CPU ----

// The tuner thread is the only thread that reports tuning rounds, so its
// reports tell its thread id.
struct tuner_reports {
    std::atomic<pid_t> tid{0};
    std::atomic<std::int64_t> rounds{0};
};

void on_tuning_round(zel::monitor_sample*, void* pv, int reason) {
    if (reason != zel::cb_reason::cb_sample) return;
    tuner_reports& reports = *static_cast<tuner_reports*>(pv);
    if (reports.tid.load(std::memory_order_relaxed) == 0) {
        reports.tid.store(current_tid(), std::memory_order_relaxed);
    }
    reports.rounds.fetch_add(1, std::memory_order_relaxed);
}

// CPU seconds one thread of this process has used: from its schedstat in
// nanoseconds where the kernel keeps that, else from its stat in clock
// ticks. Negative when the thread cannot be read.
double thread_cpu_seconds(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    if (FILE* file = std::fopen((task + "/schedstat").c_str(), "r")) {
        unsigned long long ns = 0;
        const int got = std::fscanf(file, "%llu", &ns);
        std::fclose(file);
        if (got == 1) return static_cast<double>(ns) * 1e-9;
    }
    FILE* file = std::fopen((task + "/stat").c_str(), "r");
    if (!file) return -1;
    char line[1024] = {};
    const std::size_t got = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[got] = 0;
    // Fields 14 and 15 (utime, stime) follow the command name's ')'.
    const char* rest = std::strrchr(line, ')');
    unsigned long utime = 0, stime = 0;
    if (!rest || std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                             &utime, &stime) != 2) {
        return -1;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Taken before the run, when it is not yet known which thread is the tuner.
std::map<pid_t, double> cpu_of_every_thread() {
    std::map<pid_t, double> cpu;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return cpu;
    while (dirent* entry = readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid > 0) cpu[tid] = thread_cpu_seconds(tid);
    }
    closedir(tasks);
    return cpu;
}

// ---- Options ----

const char usage[] =
    "usage: %s [--seconds N] [--warmup N] [--threads N] [--csv FILE]\n"
    "          [--settings default|precise] [--self-check]\n";

const char help_text[] =
    "  --seconds N      length of the run (60)\n"
    "  --warmup N       seconds at the start left out of the percentiles and the CSV (10)\n"
    "  --threads N      threads sampling at random moments (4)\n"
    "  --csv FILE       also write every sample after the warm-up to FILE\n"
    "  --settings NAME  the provider's settings, default or precise (default)\n"
    "  --self-check     check the step counting and the per-minute figures on a\n"
    "                   scripted clock, then exit\n";

bool parse(int argc, char** argv, options& opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--seconds" && has_value) {
            opt.seconds = std::atof(argv[++i]);
        } else if (arg == "--warmup" && has_value) {
            opt.warmup = std::atof(argv[++i]);
        } else if (arg == "--threads" && has_value) {
            opt.threads = std::atoi(argv[++i]);
        } else if (arg == "--csv" && has_value) {
            opt.csv = argv[++i];
        } else if (arg == "--settings" && has_value && known_settings(argv[i + 1])) {
            opt.settings = argv[++i];
        } else if (arg == "--self-check") {
            opt.self_check = true;
        } else if (arg == "--help") {
            opt.help = true;
            return true;
        } else {
            std::fprintf(stderr, usage, argv[0]);
            return false;
        }
    }
    if (opt.warmup >= opt.seconds) opt.warmup = 0;
    if (opt.threads < 1) opt.threads = 1;
    return opt.seconds > 0;
}

// ---- The report ----

const char* const step_size_classes[] = {"to 0.1 us", "to 1 us", "to 10 us", "to 100 us",
                                         "over 100 us"};
static_assert(sizeof step_size_classes / sizeof step_size_classes[0] ==
                  accuracy::backward_steps::size_classes,
              "a name for every size class");

void print_backward_step_sizes(const accuracy::backward_steps& steps) {
    std::printf("backward step sizes:");
    for (std::size_t c = 0; c < accuracy::backward_steps::size_classes; ++c) {
        std::printf("%s %s %lld", c == 0 ? "" : ",", step_size_classes[c],
                    static_cast<long long>(steps.of_size_class(c)));
    }
    std::printf("\n");
}

int column_width(int s) {
    return std::max(10, static_cast<int>(std::strlen(source_names[s])));
}

void print_minutes(const options& opt, const accuracy::minute_maxima& maxima,
                   const accuracy::backward_steps& steps) {
    std::printf("\nlargest |error| in each minute (us), warm-up included, and backward steps\n");
    std::printf("%8s %7s", "from (s)", "to (s)");
    for (int s = 0; s < source_count; ++s) {
        if (measured(s)) std::printf("  %*s", column_width(s), source_names[s]);
    }
    std::printf("  %6s  %17s\n", "steps", "largest step (us)");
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
        std::printf("  %6lld  %17.3f\n", static_cast<long long>(steps.in_minute(m)),
                    static_cast<double>(steps.largest_in_minute_ns(m)) / 1000.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    if (!parse(argc, argv, opt)) return 2;
    if (opt.help) {
        std::printf(usage, argv[0]);
        std::printf("%s", help_text);
        return 0;
    }
    if (opt.self_check) return accuracy::run_self_check();
    std::string why;
    if (!configure_provider(opt.settings, why)) {
        std::fprintf(stderr, "%s: --settings %s: %s\n", argv[0], opt.settings.c_str(), why.c_str());
        return 2;
    }

    // The construction, in system ticks: every tick edge it waited for.
    const zel::FILETIME before =
        zel::file_time(zel::internal::native::system_file_time()).filetime();
    const double construction_start = monotonic_seconds();
    zel::time_provider& provider = zel::time_provider::instance();
    const double construction_seconds = monotonic_seconds() - construction_start;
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
    const double start = monotonic_seconds();
    accuracy::backward_steps steps(opt.seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < opt.threads; ++t) {
        threads.emplace_back(sampler, std::cref(opt), start, 12345 + t, std::ref(out));
    }
    threads.emplace_back(monotonic_checker, std::cref(opt), start, std::ref(steps));
    for (std::thread& t : threads) t.join();
    const double run_seconds = monotonic_seconds() - start;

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
    std::printf("provider settings: %s\n\n", opt.settings.c_str());
    std::printf("%-26s %9s %10s %10s %10s %10s\n", "|error| against CLOCK_REALTIME", "samples",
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
    std::printf("\nsamples dropped (bracket over %lld ns): %lld\n",
                static_cast<long long>(widest_bracket_ns), static_cast<long long>(out.dropped()));
    std::printf("backward steps on one thread: %lld in %lld reads (largest %.3f us)\n",
                static_cast<long long>(steps.count()), static_cast<long long>(steps.reads()),
                static_cast<double>(steps.largest_ns()) / 1000.0);
    if (steps.count() > 0) print_backward_step_sizes(steps);
    if (p50[absl_now] > 0) {
        std::printf("p50 |error| of zel over absl::Now(): %.2f\n",
                    p50[zel_provider] / p50[absl_now]);
    }
    std::printf("construction: %lld system ticks (%.3f s)\n", static_cast<long long>(ticks),
                construction_seconds);
    if (tuner_measured) {
        std::printf(
            "tuner thread CPU: %.3f %% of one core (thread %d, which reported %lld tuning "
            "rounds)\n",
            100.0 * (tuner_at_end - tuner_at_start->second) / run_seconds, static_cast<int>(tuner),
            static_cast<long long>(rounds));
    } else {
        std::printf("tuner thread CPU: not measured (%lld tuning rounds reported)\n",
                    static_cast<long long>(rounds));
    }
    print_minutes(opt, maxima, steps);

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
