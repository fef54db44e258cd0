// The cost of one time query, beside the clocks a user would otherwise call,
// on 1 and 8 threads in one run. After the usual table it prints each
// query's cost as a ratio of its peers' from the same run, since only
// ratios survive a shared, noisy machine.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(ZEL_BENCH_WITH_ABSL)
#include <absl/time/clock.h>
#endif

#include <unistd.h>
#include <zel/internal/host/host_link.hpp>
#include <zel/time_provider.hpp>

namespace {

zel::time_provider& provider() {
    return zel::time_provider::instance();
}

void counter_read(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(zel::counter_value::now());
}

#if defined(__x86_64__) || defined(__i386__)
// The counter's two ordered forms beside the bare one it replaced: rdtsc
// may run before the loads that precede it, so a time handed from another
// thread could read later than one taken after it.
void bare_rdtsc(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(__builtin_ia32_rdtsc());
}

void lfence_rdtsc(benchmark::State& state) {
    for (auto _ : state) {
        __builtin_ia32_lfence();
        benchmark::DoNotOptimize(__builtin_ia32_rdtsc());
    }
}

void rdtscp(benchmark::State& state) {
    unsigned int processor = 0;
    for (auto _ : state) benchmark::DoNotOptimize(__builtin_ia32_rdtscp(&processor));
}
#endif

void get_file_time(benchmark::State& state) {
    zel::FILETIME ft{};
    for (auto _ : state) {
        provider().get_file_time(&ft);
        benchmark::DoNotOptimize(ft);
    }
}

// The time with its error bound: a copy of the bound's terms, a counter
// read and two multiply-adds, beside get_file_time's copy and division.
void get_time_bound(benchmark::State& state) {
    zel::time_bound b;
    for (auto _ : state) {
        provider().get_time_bound(&b);
        benchmark::DoNotOptimize(b);
    }
}

void counter_to_file_time(benchmark::State& state) {
    const zel::counter_value counter = provider().get_counter();
    zel::FILETIME ft{};
    for (auto _ : state) {
        provider().counter_to_file_time(counter, &ft);
        benchmark::DoNotOptimize(ft);
    }
}

#if !defined(_WIN32)
// The same conversion reading the calibration from a shared page, as a
// process with settings::per_host does: mapped from a page this bench
// publishes into itself, beside its own provider.
const zel::internal::calibration_route& shared_page() {
    static const std::string name = "/zel-bench-" + std::to_string(getpid());
    static zel::internal::calibration_route route;
    static std::unique_ptr<zel::internal::host_link> link = [] {
        zel::settings s = zel::settings::precise();
        s.per_host = true;
        const char* why = "";
        auto made = zel::internal::host_link::open(s, name, route, &why);
        zel::internal::native::remove_host_page(name);
        if (!made) std::fprintf(stderr, "no shared page: %s\n", why);
        return made;
    }();
    return route;
}

// What a follower's query does: the route into the page, the counter, the
// conversion.
void get_file_time_shared_page(benchmark::State& state) {
    const zel::internal::calibration_route& page = shared_page();
    std::uint64_t units = 0;
    for (auto _ : state) {
        page.file_time_now<zel::internal::native::clock_source>(&units);
        benchmark::DoNotOptimize(units);
    }
}
#endif

void get_system_time(benchmark::State& state) {
    zel::SYSTEMTIME st{};
    for (auto _ : state) {
        provider().get_system_time(&st);
        benchmark::DoNotOptimize(st);
    }
}

// The status snapshot, which a program may take as often as it takes the
// time: it should cost less than a query.
void provider_status(benchmark::State& state) {
    zel::time_provider::instance();
    for (auto _ : state) {
        zel::provider_status s = zel::time_provider::status();
        benchmark::DoNotOptimize(s);
    }
}

void clock_gettime_realtime(benchmark::State& state) {
    timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}

void system_clock_now(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(std::chrono::system_clock::now());
}

#if defined(ZEL_BENCH_WITH_ABSL)
void absl_now(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(absl::Now());
}
#endif

// Collects the per-query times of every run and prints the ratios last.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            // Real time per iteration: with 8 threads this is the cost of one
            // query spread over the threads, i.e. the inverse throughput.
            const double ns = run.GetAdjustedRealTime();
            const std::string name = run.run_name.function_name;
            m_ns[name][run.threads] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios within this run (lower is cheaper):\n");
        for (int threads : {1, 8}) {
            std::printf("  %d thread%s:\n", threads, threads == 1 ? "" : "s");
            for (const char* query :
                 {"get_file_time", "get_time_bound", "counter_to_file_time", "get_system_time"}) {
                for (const char* peer :
                     {"get_file_time", "clock_gettime_realtime", "system_clock_now", "absl_now",
                      "counter_read", "lfence_rdtsc", "rdtscp", "bare_rdtsc"}) {
                    if (std::strcmp(query, peer) == 0) continue;
                    const double a = ns(query, threads);
                    const double b = ns(peer, threads);
                    if (a > 0 && b > 0) {
                        std::printf("    %-22s / %-24s %6.2f\n", query, peer, a / b);
                    }
                }
            }
        }
        std::printf("  the counter's reads, 1 thread:\n");
        for (const char* read : {"counter_read", "lfence_rdtsc", "rdtscp"}) {
            for (const char* peer : {"bare_rdtsc", "clock_gettime_realtime"}) {
                const double a = ns(read, 1);
                const double b = ns(peer, 1);
                if (a > 0 && b > 0) std::printf("    %-22s / %-24s %6.2f\n", read, peer, a / b);
            }
        }
        std::printf("  throughput, 8 threads over 1:\n");
        for (const auto& entry : m_ns) {
            const double one = ns(entry.first, 1);
            const double eight = ns(entry.first, 8);
            if (one > 0 && eight > 0) {
                std::printf("    %-24s %6.2fx\n", entry.first.c_str(), one / eight);
            }
        }
    }

private:
    double ns(const std::string& name, int threads) const {
        const auto by_name = m_ns.find(name);
        if (by_name == m_ns.end()) return 0;
        const auto by_threads = by_name->second.find(threads);
        return by_threads == by_name->second.end() ? 0 : by_threads->second;
    }

    std::map<std::string, std::map<int, double>> m_ns;
};

}  // namespace

#define ZEL_QUERY_BENCHMARK(fn) BENCHMARK(fn)->Threads(1)->Threads(8)->UseRealTime()

ZEL_QUERY_BENCHMARK(counter_read);
#if defined(__x86_64__) || defined(__i386__)
ZEL_QUERY_BENCHMARK(bare_rdtsc);
ZEL_QUERY_BENCHMARK(lfence_rdtsc);
ZEL_QUERY_BENCHMARK(rdtscp);
#endif
ZEL_QUERY_BENCHMARK(get_file_time);
ZEL_QUERY_BENCHMARK(get_time_bound);
#if !defined(_WIN32)
ZEL_QUERY_BENCHMARK(get_file_time_shared_page);
#endif
ZEL_QUERY_BENCHMARK(counter_to_file_time);
ZEL_QUERY_BENCHMARK(get_system_time);
ZEL_QUERY_BENCHMARK(provider_status);
ZEL_QUERY_BENCHMARK(clock_gettime_realtime);
ZEL_QUERY_BENCHMARK(system_clock_now);
#if defined(ZEL_BENCH_WITH_ABSL)
ZEL_QUERY_BENCHMARK(absl_now);
#endif

int main(int argc, char** argv) {
    // The bound needs a source that gives one: where no daemon answers (a
    // build machine), an assumed one, which costs a query the same.
    zel::settings chosen;
    chosen.error_bound.assumed_seconds = 1e-3;
    zel::time_provider::configure(chosen);
    // The calibration takes half a second; keep it out of every measurement.
    zel::time_bound bound;
    provider().get_time_bound(&bound);
    const auto bound_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!provider().get_time_bound(&bound) && std::chrono::steady_clock::now() < bound_by) {
    }
    if (!zel::bound_holds(bound.status))
        std::fprintf(stderr, "the bound does not hold: its cost is not that of a query\n");
#if !defined(_WIN32)
    shared_page();
#endif
#if defined(ZEL_BENCH_WITH_ABSL)
    // Abseil calibrates its cycle clock over its first seconds of use and
    // takes a slow path until then; measure it warm, as a user would see it.
    const auto warm = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < warm) benchmark::DoNotOptimize(absl::Now());
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
