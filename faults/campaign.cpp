// The fault campaign, one row per run: each mode provokes one fault and
// prints what came of it, so that the same program, built against two
// versions of the library, gives before and after figures.
//
//   zel_campaign readers [--seconds N] [--readers N] [--busy N]
//                        [--settings default|precise|continuous-ticks]
//                        [--slew-ppm P --slew-period S] [--stop-at S --stop-for S]
//       Readers (up to 64) read the time back to back and count steps back
//       on one thread, and hand-overs back: each reader takes the latest
//       reading any reader handed over (an acquire load), reads, compares
//       with it when another reader handed it, and hands its own over (a
//       release store). --busy spins that many threads beside them.
//       --slew-ppm slews this process's CLOCK_REALTIME in a triangle, +P
//       and -P ppm for half the period each, through the LD_PRELOAD shim
//       beside the program; --stop-at stops the process (SIGSTOP) that many
//       seconds into the run, for --stop-for seconds, from a parent.
//   zel_campaign exit-reads [--runs N]
//       Children whose static made before the provider reads the time in its
//       destructor, and whose thread still reads while main returns; counts
//       those that ended other than normally (under AddressSanitizer, a read
//       of freed memory ends a child with a report).
//   zel_campaign forks [--forks N] [--guard-ms N]
//       Forks while two threads add and remove callbacks; each child adds
//       and removes one. Counts the children that had not ended within the
//       guard.
//   zel_campaign callback [--callback-ms N] [--on sync|monitor] [--step-at S]
//                         [--step-ms N] [--seconds N] [--settings ...]
//       A sync or monitor callback that takes N ms on every report, and the
//       system clock moved ahead by --step-ms (through the shim, at 10 % in
//       a tenth of its size in seconds, which every setting takes for a set
//       clock) --step-at seconds in: prints the largest error against
//       CLOCK_REALTIME before the step and from 2 s after it on.
//   zel_campaign steps [--sizes-us LIST] [--runs N] [--gap S] [--settings ...]
//                      [--max-bracket-ns N]
//       The system clock set at once by each size in LIST (microseconds,
//       comma-separated; by default -10000,-1000,-100,100,500,1000,2000,
//       10000,100000) through the shim, which nobody announces: the list
//       over and over, --runs times (10), a step every --gap seconds (3)
//       plus up to 0.1 s at random, so that steps fall anywhere between two
//       tuning rounds; the first comes 5 s in. One thread reads the time
//       back to back between two reads of CLOCK_REALTIME, kept where that
//       bracket is at most --max-bracket-ns wide (120). Prints for each size
//       how long after the step |error| was last beyond the tolerance and
//       beyond 1 us, the largest |error| after it and in the second before
//       it, and whether a round said it re-anchored (stepped).
//   zel_campaign start [--runs N] [--busy N] [--nice N]
//       Children that make the provider with the default settings at the
//       given niceness, beside busy processes; prints how long each start
//       took and what a failed one said.
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <zel/file_time.hpp>
#include <zel/settings.hpp>
#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include "accuracy_tally.hpp"
#include "slew_schedule.h"

namespace {

struct options {
    std::string mode;
    double seconds = 20.0;
    int readers = 8;
    int busy = 4;
    std::string settings = "precise";
    double slew_ppm = 0.0;
    double slew_period = 1.0;
    double stop_at = 0.0;
    double stop_for = 0.0;
    int runs = 10;
    int forks = 100;
    int guard_ms = 2000;
    int nice = 19;
    int callback_ms = 300;
    std::string on = "monitor";
    double step_at = 10.0;
    double step_ms = 10.0;
    std::string sizes_us = "-10000,-1000,-100,100,500,1000,2000,10000,100000";
    double gap = 3.0;
    long long max_bracket_ns = 120;
};

double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint64_t now_units(const zel::time_provider& provider) {
    zel::FILETIME ft = {};
    provider.get_file_time(&ft);
    return zel::file_time(&ft).units();
}

bool configure(const std::string& name) {
    zel::settings s;
    if (name == "precise") {
        s = zel::settings::precise();
    } else if (name == "continuous-ticks") {
        s = zel::settings::continuous_ticks();
    } else if (name != "default") {
        std::fprintf(stderr, "unknown settings %s\n", name.c_str());
        return false;
    }
    zel::time_provider::configure(s);
    return true;
}

// Threads that spin until told to stop.
class busy_loops {
public:
    explicit busy_loops(int n) {
        for (int i = 0; i < n; ++i) {
            m_threads.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (m_running.load(std::memory_order_relaxed)) x = x + 1;
            });
        }
    }
    ~busy_loops() {
        m_running = false;
        for (std::thread& t : m_threads) t.join();
    }
    busy_loops(const busy_loops&) = delete;
    busy_loops& operator=(const busy_loops&) = delete;

private:
    std::atomic<bool> m_running{true};
    std::vector<std::thread> m_threads;
};

// ---- readers ----

struct back_steps {
    std::int64_t count = 0;
    std::uint64_t largest_units = 0;
    void add(std::uint64_t by) {
        ++count;
        largest_units = std::max(largest_units, by);
    }
    void merge(const back_steps& o) {
        count += o.count;
        largest_units = std::max(largest_units, o.largest_units);
    }
};

// The shim's schedule for a triangle of the clock's offset: +ppm and -ppm
// for half the period each, for the whole run.
std::string triangle(double ppm, double period, double seconds) {
    std::string text;
    char phase[64];
    for (double at = 0; at < seconds + 5.0; at += period) {
        std::snprintf(phase, sizeof phase, "%s%g:%g,%g:%g", text.empty() ? "" : ",", ppm,
                      period / 2, -ppm, period / 2);
        text += phase;
    }
    return text;
}

// Runs the program again from the start with the shim preloaded; returns
// only when that cannot be done.
int run_under_shim(char** argv, const std::string& schedule) {
#if defined(ZEL_SLEW_SHIM_NAME)
    char self[PATH_MAX];
    const ssize_t got = readlink("/proc/self/exe", self, sizeof self - 1);
    if (got <= 0) return 2;
    self[got] = 0;
    std::string shim = self;
    shim.erase(shim.find_last_of('/') + 1);
    shim += ZEL_SLEW_SHIM_NAME;
    setenv("LD_PRELOAD", shim.c_str(), 1);
    setenv("ZEL_SLEW_SCHEDULE", schedule.c_str(), 1);
    timespec raw;
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    setenv("ZEL_SLEW_START_NS",
           std::to_string(static_cast<long long>(raw.tv_sec) * 1000000000LL + raw.tv_nsec).c_str(),
           1);
    setenv("ZEL_CAMPAIGN_UNDER_SHIM", "1", 1);
    std::fflush(nullptr);
    execv("/proc/self/exe", argv);
    std::perror("execv");
#else
    static_cast<void>(argv);
    static_cast<void>(schedule);
    std::fprintf(stderr, "no slew shim is built here\n");
#endif
    return 2;
}

constexpr unsigned reader_bits = 6;
constexpr std::uint64_t reader_mask = (1u << reader_bits) - 1;

int readers(const options& opt) {
    if (!configure(opt.settings)) return 2;
    const zel::time_provider& provider = zel::time_provider::instance();
    busy_loops busy(opt.busy);
    std::atomic<std::uint64_t> handed{0};
    std::atomic<bool> running{true};
    std::vector<back_steps> own(static_cast<std::size_t>(opt.readers));
    std::vector<back_steps> across(static_cast<std::size_t>(opt.readers));
    std::vector<std::int64_t> reads(static_cast<std::size_t>(opt.readers));
    std::vector<std::thread> threads;
    for (int r = 0; r < opt.readers; ++r) {
        threads.emplace_back([&, r] {
            const auto i = static_cast<std::size_t>(r);
            std::uint64_t last = now_units(provider);
            std::int64_t n = 0;
            while (running.load(std::memory_order_relaxed)) {
                // A reading handed over carries its reader in the low bits,
                // so that only readings from other threads are compared.
                const std::uint64_t given = handed.load(std::memory_order_acquire);
                const std::uint64_t now = now_units(provider);
                if (now < last) own[i].add(last - now);
                const std::uint64_t given_units = given >> reader_bits;
                if ((given & reader_mask) != i && now < given_units) {
                    across[i].add(given_units - now);
                }
                handed.store(now << reader_bits | i, std::memory_order_release);
                last = now;
                ++n;
            }
            reads[i] = n;
        });
    }
    const double until = monotonic_seconds() + opt.seconds;
    while (monotonic_seconds() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    running = false;
    for (std::thread& t : threads) t.join();
    back_steps one_thread, handed_over;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < own.size(); ++i) {
        one_thread.merge(own[i]);
        handed_over.merge(across[i]);
        total += reads[i];
    }
    std::printf(
        "readers %d, busy %d, %.0f s, %s%s: %lld reads; steps back on one thread %lld (largest "
        "%.1f us), hand-overs back %lld (largest %.1f us)\n",
        opt.readers, opt.busy, opt.seconds, opt.settings.c_str(),
        std::getenv("ZEL_CAMPAIGN_UNDER_SHIM") ? ", slewed" : "", static_cast<long long>(total),
        static_cast<long long>(one_thread.count),
        static_cast<double>(one_thread.largest_units) / 10.0,
        static_cast<long long>(handed_over.count),
        static_cast<double>(handed_over.largest_units) / 10.0);
    std::fflush(stdout);
    return 0;
}

// The readers in a child that a parent stops and lets go again.
int stopped_readers(const options& opt) {
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) _exit(readers(opt));
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.stop_at));
    kill(child, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.stop_for));
    kill(child, SIGCONT);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// ---- exit-reads ----

bool agrees_with_realtime() {
    timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    const std::uint64_t now = now_units(zel::time_provider::instance());
    clock_gettime(CLOCK_REALTIME, &after);
    const auto units = [](const timespec& ts) {
        return 116444736000000000ull + static_cast<std::uint64_t>(ts.tv_sec) * 10000000u +
               static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
    };
    constexpr std::uint64_t slack = 50000;  // 5 ms
    return now + slack >= units(before) && now <= units(after) + slack;
}

struct reads_when_destroyed {
    ~reads_when_destroyed() {
        if (!agrees_with_realtime()) _exit(3);
    }
};

int exit_read_child(bool with_thread) {
    static reads_when_destroyed reader;
    zel::time_provider::configure(zel::settings::precise());
    const zel::time_provider& provider = zel::time_provider::instance();
    if (with_thread) {
        static std::atomic<bool> reading{false};
        std::thread([&provider] {
            std::uint64_t last = 0;
            for (;;) {
                const std::uint64_t now = now_units(provider);
                if (now < last) _exit(4);
                last = now;
                reading.store(true, std::memory_order_relaxed);
            }
        }).detach();
        while (!reading.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    std::exit(0);
}

int exit_reads(const options& opt) {
    int bad = 0;
    for (int i = 0; i < opt.runs; ++i) {
        const pid_t child = fork();
        if (child < 0) return 2;
        if (child == 0) {
            // ASan's report goes to stderr; the count says enough here.
            if (!std::getenv("ZEL_CAMPAIGN_VERBOSE")) {
                if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(5);
            }
            exit_read_child(i % 2 == 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
    }
    std::printf(
        "exit reads: %d children (half with a thread reading through the exit), %d ended "
        "other than normally\n",
        opt.runs, bad);
    return 0;
}

// ---- forks ----

void quiet(zel::sync_sample*, void*, int) {}

int forks(const options& opt) {
    zel::statistics registry;
    std::atomic<bool> churning{true};
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t) {
        churn.emplace_back([&] {
            while (churning.load(std::memory_order_relaxed)) {
                registry.remove_sync_callback(registry.add_sync_callback(&quiet, nullptr));
            }
        });
    }
    int hung = 0, failed = 0;
    for (int i = 0; i < opt.forks; ++i) {
        const pid_t child = fork();
        if (child < 0) return 2;
        if (child == 0) {
            const zel::cb_id_type id = registry.add_sync_callback(&quiet, nullptr);
            _exit(registry.remove_sync_callback(id) ? 0 : 1);
        }
        int status = 0;
        const double give_up = monotonic_seconds() + opt.guard_ms / 1000.0;
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && monotonic_seconds() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (done == 0) {
            ++hung;
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    churning = false;
    for (std::thread& t : churn) t.join();
    std::printf("forks: %d under callback churn; %d hung (not ended within %d ms), %d failed\n",
                opt.forks, hung, opt.guard_ms, failed);
    return 0;
}

// ---- start ----

int start(const options& opt) {
    std::vector<pid_t> busy;
    for (int i = 0; i < opt.busy; ++i) {
        const pid_t p = fork();
        if (p == 0) {
            volatile std::uint64_t x = 0;
            for (;;) x = x + 1;
        }
        busy.push_back(p);
    }
    int failed = 0;
    for (int run = 0; run < opt.runs; ++run) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return 2;
        const double began = monotonic_seconds();
        const pid_t child = fork();
        if (child == 0) {
            close(pipe_fds[0]);
            if (setpriority(PRIO_PROCESS, 0, opt.nice) != 0) _exit(2);
            std::string said = "started";
            try {
                zel::time_provider::instance();
            } catch (const std::exception& e) {
                said = e.what();
            }
            if (write(pipe_fds[1], said.data(), said.size()) < 0) _exit(2);
            _exit(said == "started" ? 0 : 1);
        }
        close(pipe_fds[1]);
        std::string said;
        char buffer[512];
        ssize_t got = 0;
        while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
            said.append(buffer, static_cast<std::size_t>(got));
        }
        close(pipe_fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok) ++failed;
        std::printf("start %d at nice %d beside %d busy: %.1f s, %s\n", run + 1, opt.nice, opt.busy,
                    monotonic_seconds() - began, said.c_str());
        std::fflush(stdout);
    }
    for (const pid_t p : busy) kill(p, SIGKILL);
    for (const pid_t p : busy) waitpid(p, nullptr, 0);
    std::printf("starts: %d of %d threw\n", failed, opt.runs);
    return 0;
}

// ---- a slow callback ----

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void slow_sync(zel::sync_sample*, void* pv, int reason) {
    if (reason == zel::cb_sample) sleep_ms(*static_cast<int*>(pv));
}

void slow_monitor(zel::monitor_sample*, void* pv, int reason) {
    if (reason == zel::cb_sample) sleep_ms(*static_cast<int*>(pv));
}

// CLOCK_REALTIME in nanoseconds since the Unix epoch.
std::int64_t realtime_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int slow_callback(const options& opt) {
    if (!configure(opt.settings)) return 2;
    zel::time_provider& provider = zel::time_provider::instance();
    int ms = opt.callback_ms;
    if (opt.on == "sync") {
        provider.get_statistics().add_sync_callback(&slow_sync, &ms);
    } else {
        provider.get_statistics().add_monitor_callback(&slow_monitor, &ms);
    }
    const double begun = monotonic_seconds();
    const double step_done = opt.step_at + opt.step_ms / 100.0;
    double worst_before = 0.0;
    double worst_after = 0.0;
    std::int64_t samples = 0;
    for (;;) {
        const double at = monotonic_seconds() - begun;
        if (at >= opt.seconds) break;
        const std::int64_t before = realtime_ns();
        const std::uint64_t zel = now_units(provider);
        const std::int64_t after = realtime_ns();
        // Only a reading bracketed within 200 ns says where zel was.
        if (after - before > 200) continue;
        ++samples;
        constexpr std::int64_t unix_epoch_units = 116444736000000000;
        const std::int64_t zel_ns = (static_cast<std::int64_t>(zel) - unix_epoch_units) * 100;
        const double error =
            std::fabs(static_cast<double>(zel_ns - (before + (after - before) / 2))) / 1000.0;
        // The shim's schedule began when the program did, before this loop.
        if (at > 3.0 && at < opt.step_at - 0.5) worst_before = std::max(worst_before, error);
        if (at > step_done + 2.0) worst_after = std::max(worst_after, error);
        sleep_ms(1);
    }
    std::printf(
        "callback %d ms on %s, step +%g ms at %g s, %s: largest |error| %.3f us before "
        "the step, %.3f us from 2 s after it (%lld samples)\n",
        opt.callback_ms, opt.on.c_str(), opt.step_ms, opt.step_at, opt.settings.c_str(),
        worst_before, worst_after, static_cast<long long>(samples));
    return 0;
}

// ---- steps nobody announces ----

constexpr double first_step_seconds = 5.0;
constexpr double step_jitter_seconds = 0.1;
constexpr double baseline_seconds = 1.0;

// The shim's schedule: the sizes in turn, `runs` times over.
bool step_schedule(const options& opt, std::string& schedule) {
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

std::int64_t raw_clock_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct step_watch {
    std::vector<step_outcome>* steps;
    std::atomic<std::size_t> current{0};  // the last step that has come
};

void on_step_round(zel::monitor_sample* s, void* pv, int reason) {
    if (reason != zel::cb_sample || !s->stepped) return;
    step_watch& watch = *static_cast<step_watch*>(pv);
    const std::size_t i = watch.current.load(std::memory_order_acquire);
    if (i < watch.steps->size()) (*watch.steps)[i].stepped = true;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return accuracy::percentile(values, 0.5);
}

int unannounced_steps(const options& opt) {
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

bool parse(int argc, char** argv, options& opt) {
    if (argc < 2) return false;
    opt.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (arg == "--seconds") {
            opt.seconds = std::atof(value);
        } else if (arg == "--readers") {
            opt.readers = std::min(64, std::max(1, std::atoi(value)));
        } else if (arg == "--busy") {
            opt.busy = std::max(0, std::atoi(value));
        } else if (arg == "--settings") {
            opt.settings = value;
        } else if (arg == "--slew-ppm") {
            opt.slew_ppm = std::atof(value);
        } else if (arg == "--slew-period") {
            opt.slew_period = std::atof(value);
        } else if (arg == "--stop-at") {
            opt.stop_at = std::atof(value);
        } else if (arg == "--stop-for") {
            opt.stop_for = std::atof(value);
        } else if (arg == "--runs") {
            opt.runs = std::max(1, std::atoi(value));
        } else if (arg == "--forks") {
            opt.forks = std::max(1, std::atoi(value));
        } else if (arg == "--guard-ms") {
            opt.guard_ms = std::max(1, std::atoi(value));
        } else if (arg == "--nice") {
            opt.nice = std::atoi(value);
        } else if (arg == "--callback-ms") {
            opt.callback_ms = std::max(0, std::atoi(value));
        } else if (arg == "--on") {
            opt.on = value;
        } else if (arg == "--step-at") {
            opt.step_at = std::atof(value);
        } else if (arg == "--step-ms") {
            opt.step_ms = std::atof(value);
        } else if (arg == "--sizes-us") {
            opt.sizes_us = value;
        } else if (arg == "--gap") {
            opt.gap = std::max(0.5, std::atof(value));
        } else if (arg == "--max-bracket-ns") {
            opt.max_bracket_ns = std::max(1LL, std::atoll(value));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    if (!parse(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: %s readers|exit-reads|forks|start|callback|steps [options]; see the "
                     "source's "
                     "head\n",
                     argv[0]);
        return 2;
    }
    if (opt.mode == "readers") {
        if (opt.slew_ppm != 0.0 && !std::getenv("ZEL_CAMPAIGN_UNDER_SHIM")) {
            return run_under_shim(argv, triangle(opt.slew_ppm, opt.slew_period, opt.seconds));
        }
        if (opt.stop_for > 0.0) return stopped_readers(opt);
        return readers(opt);
    }
    if (opt.mode == "callback") {
        if (!std::getenv("ZEL_CAMPAIGN_UNDER_SHIM")) {
            char schedule[128];
            std::snprintf(schedule, sizeof schedule, "0:%g,100000:%g,0:%g", opt.step_at,
                          opt.step_ms / 100.0, opt.seconds + 5.0);
            return run_under_shim(argv, schedule);
        }
        return slow_callback(opt);
    }
    if (opt.mode == "steps") {
        if (!std::getenv("ZEL_CAMPAIGN_UNDER_SHIM")) {
            std::string schedule;
            if (!step_schedule(opt, schedule)) {
                std::fprintf(stderr,
                             "%s steps: --sizes-us %s with --runs %d: not a list of steps "
                             "that are not 0, or too many of them\n",
                             argv[0], opt.sizes_us.c_str(), opt.runs);
                return 2;
            }
            return run_under_shim(argv, schedule);
        }
        return unannounced_steps(opt);
    }
    if (opt.mode == "exit-reads") return exit_reads(opt);
    if (opt.mode == "forks") return forks(opt);
    if (opt.mode == "start") return start(opt);
    std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], opt.mode.c_str());
    return 2;
}
