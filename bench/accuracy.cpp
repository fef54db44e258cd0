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
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include <zel/internal/platform/native.hpp>
#include <zel/time_provider.hpp>

#include "accuracy_self_check.hpp"
#include "accuracy_tally.hpp"
#include "slew_schedule.h"

namespace {

constexpr std::int64_t unix_epoch_in_100ns = 116444736000000000LL;

struct options {
    double seconds = 60.0;
    bool seconds_given = false;
    double warmup = 10.0;
    int threads = 4;
    std::string csv;
    std::string settings = "default";
    // A kept sample is uncertain by half of this; two reads of
    // CLOCK_REALTIME alone take some 50 ns.
    long long max_bracket_ns = 200;
    int max_interval_ms = 0;  // 0: the named settings' own
    bool slew = false;
    std::string slew_schedule = ZEL_SLEW_DEFAULT_SCHEDULE;
    std::string shim;
    bool self_check = false;
    bool help = false;
};

// ---- The provider's settings ----

// The precise tracking before sync points against the precise time, the
// fitted rate and continuous correction: a tight tolerance, and the
// reference stepping to each fresh sync point.
zel::settings stepping_precise() {
    zel::settings s;
    s.tolerance_us = 1;
    s.min_rate_error = 5e-9;
    return s;
}

zel::settings default_settings() {
    return zel::settings{};
}

struct named_settings {
    const char* name;
    zel::settings (*make)();
};

const named_settings settings_table[] = {
    {"default", default_settings},
    {"precise", zel::settings::precise},
    {"continuous-ticks", zel::settings::continuous_ticks},
    {"stepping-precise", stepping_precise},
};

const named_settings* find_settings(const std::string& name) {
    for (const named_settings& known : settings_table) {
        if (name == known.name) return &known;
    }
    return nullptr;
}

// Gives the provider the named settings; must run before the first
// instance(). False, with the reason, when they are refused.
bool configure_provider(const std::string& name, int max_interval_ms, std::string& why) {
    const named_settings* chosen = find_settings(name);
    if (!chosen) {
        why = "unknown";
        return false;
    }
    try {
        zel::settings s = chosen->make();
        if (max_interval_ms > 0) s.max_interval_ms = max_interval_ms;
        zel::time_provider::configure(s);
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    return true;
}

const char* source_name(zel::sync_source source) {
    switch (source) {
        case zel::sync_source::tick_edges:
            return "tick_edges";
        case zel::sync_source::precise_time:
            return "precise_time";
    }
    return "?";
}

void print_settings(const std::string& name, const zel::settings& s) {
    std::printf("provider settings: %s\n", name.c_str());
    std::printf(
        "  tolerance_us %d, tolerance_ns %d (%lld ns in force), min_rate_error %g,\n"
        "  source %s, continuous %s, fitted_rate %s,\n"
        "  intervals %d..%d ms, sync_priority %d, affinity_mask 0x%llx\n",
        s.tolerance_us, s.tolerance_ns, s.tolerance_in_ns(), s.min_rate_error,
        source_name(s.source), s.tracking() == zel::tracking_mode::continuous ? "on" : "off",
        s.fitted_rate ? "on" : "off", s.min_interval_ms, s.max_interval_ms, s.sync_priority,
        static_cast<unsigned long long>(s.affinity_mask));
}

// ---- Clocks ----

// Nanoseconds since 1970-01-01 UTC (since 1601 they would not fit in 64
// bits), from CLOCK_REALTIME at full resolution.
std::int64_t realtime_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The run's own time: CLOCK_MONOTONIC_RAW, which the shim leaves alone and
// times its schedule by, so that a sample's time places it in its phase.
std::int64_t raw_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double raw_seconds() {
    return static_cast<double>(raw_ns()) * 1e-9;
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
        m_kept += static_cast<std::int64_t>(samples.size());
        m_dropped += dropped;
    }
    // Once every sampler has finished; a long run holds millions.
    std::vector<sample> take_samples() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_samples);
    }
    std::int64_t kept() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kept;
    }
    std::int64_t dropped() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dropped;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<sample> m_samples;
    std::int64_t m_kept = 0;
    std::int64_t m_dropped = 0;
};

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
        const double at = raw_seconds() - start;
        if (at >= opt.seconds) break;
        for (int s = 0; s < source_count; ++s) {
            if (!measured(s)) continue;
            const std::int64_t before = realtime_ns();
            const std::int64_t value = read_source(provider, static_cast<source>(s));
            const std::int64_t after = realtime_ns();
            double error_ns = 0;
            if (!accuracy::bracketed_error(before, value, after, opt.max_bracket_ns, error_ns)) {
                ++dropped;
                continue;
            }
            samples.push_back(sample{at, s, error_ns / 1000.0});
        }
    }
    out.add(samples, dropped);
}

void pin_to(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

// Back-to-back reads on one thread, kept off the tuner's processors.
void monotonic_checker(const options& opt, double start, accuracy::backward_steps& steps) {
    pin_to(0);
    const zel::time_provider& provider = zel::time_provider::instance();
    accuracy::watch_backward_steps([&provider] { return provider_ns(provider); },
                                   [start] { return raw_seconds() - start; }, opt.seconds, steps);
}

// Two processors for the hand-over pair: not processor 0, the one-thread
// reader's, and as far apart as the process may go, so that they are likely
// on different cores. None, and the scheduler places them, where the process
// has fewer than three.
std::vector<int> hand_over_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 3) return {};
    std::vector<int> cpus;
    for (int cpu = 1; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    if (cpus.size() < 2) return {};
    return {cpus.front(), cpus.back()};
}

constexpr int hand_over_threads = 2;

void hand_over_checker(const options& opt, double start, accuracy::backward_steps& steps) {
    const zel::time_provider& provider = zel::time_provider::instance();
    const std::vector<int> cpus = hand_over_cpus();
    accuracy::watch_hand_overs([&provider] { return provider_ns(provider); },
                               [start] { return raw_seconds() - start; }, opt.seconds,
                               hand_over_threads,
                               [&cpus](int thread) {
                                   if (!cpus.empty()) pin_to(cpus[thread % cpus.size()]);
                               },
                               steps);
}

// ---- The tuner thread's CPU ----

// The tuner thread is the only thread that reports tuning rounds, so its
// reports tell its thread id.
struct tuner_reports {
    std::atomic<pid_t> tid{0};
    std::atomic<std::int64_t> rounds{0};
    std::atomic<std::int64_t> re_anchored{0};  // rounds that took the clock for set
};

void on_tuning_round(zel::monitor_sample* s, void* pv, int reason) {
    if (reason != zel::cb_reason::cb_sample) return;
    tuner_reports& reports = *static_cast<tuner_reports*>(pv);
    if (reports.tid.load(std::memory_order_relaxed) == 0) {
        reports.tid.store(current_tid(), std::memory_order_relaxed);
    }
    reports.rounds.fetch_add(1, std::memory_order_relaxed);
    if (s->stepped) reports.re_anchored.fetch_add(1, std::memory_order_relaxed);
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

// ---- The slew shim ----

// The shim's own functions, found in this process when it is preloaded.
struct slew_shim {
    long long (*start_ns)() = nullptr;
    int (*phases)() = nullptr;
    long long (*offset_ns)() = nullptr;
    std::string path;
};

template <class F>
bool find_function(const char* name, F& f) {
    void* found = dlsym(RTLD_DEFAULT, name);
    if (found) std::memcpy(&f, &found, sizeof f);
    return found != nullptr;
}

bool find_loaded_shim(slew_shim& shim) {
    if (!find_function("zel_slew_shim_start_ns", shim.start_ns) ||
        !find_function("zel_slew_shim_phases", shim.phases) ||
        !find_function("zel_slew_shim_offset_ns", shim.offset_ns)) {
        return false;
    }
    Dl_info info;
    void* start = nullptr;
    std::memcpy(&start, &shim.start_ns, sizeof start);
    if (dladdr(start, &info) && info.dli_fname) shim.path = info.dli_fname;
    return true;
}

// The shim the build puts beside the harness; empty where it builds none.
std::string shim_beside_executable() {
#if defined(ZEL_SLEW_SHIM_NAME)
    char self[PATH_MAX];
    const ssize_t got = readlink("/proc/self/exe", self, sizeof self - 1);
    if (got <= 0) return {};
    self[got] = 0;
    std::string dir = self;
    dir.erase(dir.find_last_of('/') + 1);
    return dir + ZEL_SLEW_SHIM_NAME;
#else
    return {};
#endif
}

// Runs the harness again, from the start, with the shim preloaded and the
// schedule in its environment; returns only when that cannot be done. The
// schedule starts now: the provider's construction falls in its first phase.
int run_under_shim(const options& opt, char** argv) {
    const std::string wanted = opt.shim.empty() ? shim_beside_executable() : opt.shim;
    char resolved[PATH_MAX];
    if (wanted.empty() || !realpath(wanted.c_str(), resolved)) {
        std::fprintf(stderr, "%s: --slew: no shim at \"%s\" (give one with --shim PATH)\n", argv[0],
                     wanted.c_str());
        return 2;
    }
    const std::string shim = resolved;
    // LD_PRELOAD splits its list at both.
    if (shim.find_first_of(": ") != std::string::npos) {
        std::fprintf(stderr, "%s: --slew: LD_PRELOAD cannot name \"%s\"\n", argv[0], shim.c_str());
        return 2;
    }
    std::string preload = shim;
    const char* others = std::getenv("LD_PRELOAD");
    if (others && *others) preload += std::string(":") + others;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ZEL_SLEW_SCHEDULE", opt.slew_schedule.c_str(), 1);
    setenv("ZEL_SLEW_START_NS", std::to_string(raw_ns()).c_str(), 1);
    setenv("ZEL_SLEW_UNDER_SHIM", "1", 1);
    std::fflush(nullptr);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "%s: --slew: cannot run again under the shim: %s\n", argv[0],
                 std::strerror(errno));
    return 2;
}

// The schedule as the shim has it: from the same variable, with the same
// default and the same parser.
bool shim_schedule(const slew_shim& shim, zel_slew_schedule& schedule, std::string& text) {
    const char* from_environment = std::getenv("ZEL_SLEW_SCHEDULE");
    text = from_environment ? from_environment : ZEL_SLEW_DEFAULT_SCHEDULE;
    return zel_slew_parse(text.c_str(), &schedule) && schedule.phases == shim.phases();
}

// ---- Options ----

const char usage[] =
    "usage: %s [--seconds N] [--warmup N] [--threads N] [--csv FILE]\n"
    "          [--settings default|precise|continuous-ticks|stepping-precise]\n"
    "          [--max-interval-ms N] [--max-bracket-ns N] [--slew] [--slew-schedule PPM:S,...] "
    "[--shim PATH]\n"
    "          [--self-check]\n";

#if defined(ZEL_SLEW_SHIM_NAME)
#define ZEL_BENCH_SHIM_HELP ZEL_SLEW_SHIM_NAME " beside the harness"
#else
#define ZEL_BENCH_SHIM_HELP "none is built here"
#endif

const char help_text[] =
    "  --seconds N          length of the run (60; with --slew, the schedule's)\n"
    "  --warmup N           seconds at the start left out of the percentiles and the CSV (10)\n"
    "  --threads N          threads sampling at random moments (4)\n"
    "  --csv FILE           also write every sample after the warm-up to FILE\n"
    "  --settings NAME      the provider's settings (default):\n"
    "                         default           zel::settings{}\n"
    "                         precise           zel::settings::precise()\n"
    "                         continuous-ticks  zel::settings::continuous_ticks()\n"
    "                         stepping-precise  tolerance_us 1, min_rate_error 5e-9\n"
    "  --max-interval-ms N  the settings' longest interval between rounds, in place of\n"
    "                       theirs (the continuous modes' rounds come no further apart)\n"
    "  --max-bracket-ns N   keep only samples whose CLOCK_REALTIME bracket is at most\n"
    "                       N ns wide (200)\n"
    "  --slew               slew this process's CLOCK_REALTIME through a schedule, by\n"
    "                       an LD_PRELOAD shim, and report each phase of it\n"
    "  --slew-schedule S    the schedule, ppm:seconds,... where a phase may be step:ns,\n"
    "                       a set at once (implies --slew; default\n"
    "                       " ZEL_SLEW_DEFAULT_SCHEDULE
    ")\n"
    "  --shim PATH          the shim (" ZEL_BENCH_SHIM_HELP
    ")\n"
    "  --self-check         check the bookkeeping on a scripted clock, the schedule's\n"
    "                       parser and offsets, and the shim, then exit\n";

bool parse(int argc, char** argv, options& opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--seconds" && has_value) {
            opt.seconds = std::atof(argv[++i]);
            opt.seconds_given = true;
        } else if (arg == "--warmup" && has_value) {
            opt.warmup = std::atof(argv[++i]);
        } else if (arg == "--threads" && has_value) {
            opt.threads = std::atoi(argv[++i]);
        } else if (arg == "--csv" && has_value) {
            opt.csv = argv[++i];
        } else if (arg == "--settings" && has_value) {
            opt.settings = argv[++i];
            if (!find_settings(opt.settings)) {
                std::fprintf(stderr,
                             "%s: --settings %s: not default, precise, continuous-ticks or "
                             "stepping-precise\n",
                             argv[0], opt.settings.c_str());
                return false;
            }
        } else if (arg == "--max-interval-ms" && has_value) {
            char* end = nullptr;
            opt.max_interval_ms = static_cast<int>(std::strtol(argv[++i], &end, 10));
            if (*end != 0 || opt.max_interval_ms <= 0) {
                std::fprintf(stderr, "%s: --max-interval-ms %s: not a positive number\n", argv[0],
                             argv[i]);
                return false;
            }
        } else if (arg == "--max-bracket-ns" && has_value) {
            char* end = nullptr;
            opt.max_bracket_ns = std::strtoll(argv[++i], &end, 10);
            if (*end != 0 || opt.max_bracket_ns <= 0) {
                std::fprintf(stderr, "%s: --max-bracket-ns %s: not a positive number\n", argv[0],
                             argv[i]);
                return false;
            }
        } else if (arg == "--slew") {
            opt.slew = true;
        } else if (arg == "--slew-schedule" && has_value) {
            opt.slew = true;
            opt.slew_schedule = argv[++i];
            zel_slew_schedule schedule;
            if (!zel_slew_parse(opt.slew_schedule.c_str(), &schedule)) {
                std::fprintf(stderr,
                             "%s: --slew-schedule \"%s\": not ppm:seconds,... (at most %d phases, "
                             "|ppm| at most %g, seconds above 0)\n",
                             argv[0], argv[i], ZEL_SLEW_MAX_PHASES, ZEL_SLEW_MAX_PPM);
                return false;
            }
        } else if (arg == "--shim" && has_value) {
            opt.shim = argv[++i];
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
    if (opt.threads < 1) opt.threads = 1;
    return opt.seconds > 0;
}

// ---- The report ----

const char* const step_size_classes[] = {"to 0.1 us", "to 1 us", "to 10 us", "to 100 us",
                                         "over 100 us"};
static_assert(sizeof step_size_classes / sizeof step_size_classes[0] ==
                  accuracy::backward_steps::size_classes,
              "a name for every size class");

void print_backward_step_sizes(const char* what, const accuracy::backward_steps& steps) {
    std::printf("%s step sizes:", what);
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
                   const accuracy::backward_steps& steps, const accuracy::backward_steps& handed) {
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

void print_phases(const zel_slew_schedule& schedule, const std::vector<sample>& samples) {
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
void print_shim_check(const slew_shim& shim, const zel_slew_schedule& schedule,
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

}  // namespace

int main(int argc, char** argv) {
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
    std::printf("rounds that found the system clock set and re-anchored: %lld\n",
                static_cast<long long>(reports.re_anchored.load(std::memory_order_relaxed)));
    print_minutes(opt, maxima, steps, handed);
    if (opt.slew) {
        print_phases(schedule, samples);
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
