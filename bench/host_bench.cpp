// settings::per_host on one host, from one run: 50 processes share one
// page. Prints, for the defaults and for settings::precise():
//   start      the first instance() of the 49 that find a page, against the
//              first process's
//   agreement  time stamps handed between processes through shared memory
//              that read later than the receiver's next reading
//   takeover   the publisher killed with SIGKILL at random moments: until a
//              successor publishes, the largest error against
//              CLOCK_REALTIME meanwhile, and steps back
//   upkeep     zel's processor time over all 50 against one process alone
//   query      get_file_time reading the shared page against in-process
//
//     host_bench [--processes N] [--seconds S] [--upkeep-seconds S] [--kills K]
// Linux only.
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <zel/internal/host/directory.hpp>
#include <zel/internal/host/page.hpp>
#include <zel/internal/platform/host.hpp>
#include <zel/time_provider.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int most_processes = 64;

// What the processes share, in an anonymous shared mapping made before the
// first fork.
struct shared_area {
    std::atomic<int> go;    // 1: hand time stamps over; 2: stop
    std::atomic<int> idle;  // the upkeep phase: only sleep
    std::atomic<std::uint64_t> stamp[most_processes];
    std::atomic<std::uint64_t> handed[most_processes];
    std::atomic<std::uint64_t> later[most_processes];
    std::atomic<std::uint64_t> later_across_publication[most_processes];
    double start_us[most_processes];
    std::atomic<int> ready[most_processes];
    double query_ns;
};

shared_area* area = nullptr;

std::uint64_t file_time_now() {
    zel::FILETIME ft = {0, 0};
    zel::time_provider::instance().get_file_time(&ft);
    return static_cast<std::uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

// A thread's time on a processor, from the scheduler's own count in ns.
double cpu_seconds_of_task(pid_t pid, long tid) {
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%d/task/%ld/schedstat", static_cast<int>(pid), tid);
    FILE* f = std::fopen(path, "r");
    if (!f) return 0.0;
    unsigned long long ns = 0;
    const int got = std::fscanf(f, "%llu", &ns);
    std::fclose(f);
    return got == 1 ? static_cast<double>(ns) * 1e-9 : 0.0;
}

// zel's threads: every one but the main thread, which here only sleeps.
double cpu_seconds_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* dir = opendir(path);
    if (!dir) return 0.0;
    double total = 0.0;
    while (dirent* e = readdir(dir)) {
        const long tid = std::atol(e->d_name);
        if (tid > 0 && tid != pid) total += cpu_seconds_of_task(pid, tid);
    }
    closedir(dir);
    return total;
}

// One process: start, then hand stamps over until told to stop.
[[noreturn]] void child(int index, int processes, const zel::settings& s) {
    zel::time_provider::configure(s);
    const auto t0 = clock_type::now();
    zel::time_provider::instance();
    area->start_us[index] =
        std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
    area->ready[index].store(1);
    std::mt19937 random(static_cast<unsigned>(index) * 7919u + 1u);
    std::uint64_t handed = 0, later = 0, across = 0;
    while (area->go.load(std::memory_order_relaxed) != 2) {
        // Idle, the process wakes seldom: its wake-ups would interrupt the
        // publisher's measurements, which then take longer.
        if (area->go.load(std::memory_order_relaxed) == 0 || area->idle.load()) {
            usleep(200000);
            continue;
        }
        for (int i = 0; i < 1000; ++i) {
            area->stamp[index].store(file_time_now(), std::memory_order_release);
            const int from = static_cast<int>(random() % static_cast<unsigned>(processes));
            const std::uint64_t received = area->stamp[from].load(std::memory_order_acquire);
            const std::uint64_t before = zel::time_provider::status().last_round_filetime;
            const std::uint64_t mine = file_time_now();
            ++handed;
            if (received > mine) {
                ++later;
                if (zel::time_provider::status().last_round_filetime != before) ++across;
            }
        }
        area->handed[index].store(handed);
        area->later[index].store(later);
        area->later_across_publication[index].store(across);
    }
    _exit(0);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

double query_ns(const zel::settings& s) {
    const pid_t pid = fork();
    if (pid == 0) {
        zel::time_provider::configure(s);
        zel::time_provider::instance();
        constexpr int calls = 5000000;
        std::uint64_t sink = 0;
        const auto t0 = clock_type::now();
        for (int i = 0; i < calls; ++i) sink += file_time_now();
        area->query_ns =
            std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() / calls;
        _exit(sink == 1 ? 1 : 0);
    }
    waitpid(pid, nullptr, 0);
    return area->query_ns;
}

// The page the name's directory names; a successor carries on in it.
const zel::internal::host_page* open_page(zel::internal::native::host_segment& segment,
                                          const std::string& name) {
    zel::internal::host_directory d;
    void* mapped = nullptr;
    if (segment.open(name) || !segment.read_directory(d) ||
        segment.attach_page(d, sizeof(zel::internal::host_page), false, &mapped)) {
        return nullptr;
    }
    return static_cast<const zel::internal::host_page*>(mapped);
}

void run(const char* label, zel::settings s, int processes, double seconds, double upkeep_seconds,
         int kills) {
    s.per_host = true;
    const std::string name =
        zel::internal::native::host_page_name(zel::internal::settings_digest(s));
    zel::internal::native::remove_host_page(name);
    std::memset(static_cast<void*>(area), 0, sizeof *area);
    std::vector<pid_t> pids(static_cast<size_t>(processes));
    for (int i = 0; i < processes; ++i) {
        pids[static_cast<size_t>(i)] = fork();
        if (pids[static_cast<size_t>(i)] == 0) child(i, processes, s);
        // The first makes the page; the rest find it.
        while (i == 0 && !area->ready[0].load()) usleep(1000);
    }
    for (int i = 0; i < processes; ++i) {
        while (!area->ready[i].load()) usleep(1000);
    }
    std::vector<double> starts(area->start_us + 1, area->start_us + processes);
    std::printf("\n== %s, %d processes\n", label, processes);
    std::printf("start      first %.0f us; the %d that found the page: p50 %.0f us, p99 %.0f us\n",
                area->start_us[0], processes - 1, percentile(starts, 0.5),
                percentile(starts, 0.99));

    // Upkeep: the processes only sleep; their processor time is zel's.
    area->idle.store(1);
    area->go.store(1);
    std::vector<double> cpu0(static_cast<size_t>(processes));
    for (int i = 0; i < processes; ++i) cpu0[i] = cpu_seconds_of(pids[i]);
    usleep(static_cast<useconds_t>(upkeep_seconds * 1e6));
    double shared_cpu = 0.0;
    for (int i = 0; i < processes; ++i) shared_cpu += cpu_seconds_of(pids[i]) - cpu0[i];

    // Agreement, then takeovers under that load.
    area->idle.store(0);
    usleep(static_cast<useconds_t>(seconds * 1e6));
    std::uint64_t handed = 0, later = 0, across = 0;
    for (int i = 0; i < processes; ++i) {
        handed += area->handed[i].load();
        later += area->later[i].load();
        across += area->later_across_publication[i].load();
    }
    std::printf(
        "agreement  %llu handed over, %llu later than the receiver's next reading "
        "(%llu of them across a round)\n",
        static_cast<unsigned long long>(handed), static_cast<unsigned long long>(later),
        static_cast<unsigned long long>(across));

    zel::internal::native::host_segment segment;
    const zel::internal::host_page* page = open_page(segment, name);
    std::mt19937 random(2026);
    std::vector<double> takeover_ms;
    double worst_error_us = 0.0;
    int steps_back = 0;
    std::vector<bool> alive(static_cast<size_t>(processes), true);
    for (int k = 0; page && k < kills; ++k) {
        usleep(static_cast<useconds_t>(100000 + random() % 400000));
        const std::uint64_t victim = page->publisher_pid.load();
        const std::uint32_t generation = page->publishers.load();
        kill(static_cast<pid_t>(victim), SIGKILL);
        const auto t0 = clock_type::now();
        for (int i = 0; i < processes; ++i) {
            if (static_cast<std::uint64_t>(pids[i]) == victim) {
                waitpid(pids[i], nullptr, 0);
                alive[static_cast<size_t>(i)] = false;
            }
        }
        // Until a successor has published, and 200 ms beyond: the page's
        // time against CLOCK_REALTIME, and whether it ever goes back.
        std::uint64_t last = 0;
        double published_ms = -1.0;
        zel::internal::time_data td;
        while (std::chrono::duration<double, std::milli>(clock_type::now() - t0).count() <
               (published_ms < 0 ? 2000.0 : published_ms + 200.0)) {
            if (published_ms < 0 && page->publishers.load() != generation) {
                published_ms =
                    std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
            }
            if (!page->calibration.try_read(td, 100)) continue;
            // A reading between two of the system clock's, 0.2 us apart at
            // most: this process is one of many on a loaded machine.
            std::uint64_t shown = 0;
            const std::uint64_t real0 = zel::internal::native::realtime_file_time();
            const std::int64_t c = zel::internal::native::counter();
            const std::uint64_t real1 = zel::internal::native::realtime_file_time();
            if (real1 - real0 > 2) continue;
            const std::uint64_t real = real0 + (real1 - real0) / 2;
            if (!zel::internal::file_time_at(td, zel::counter_value(c), &shown)) continue;
            const double error_us =
                std::abs(static_cast<double>(static_cast<std::int64_t>(shown - real))) / 10.0;
            worst_error_us = std::max(worst_error_us, error_us);
            if (shown < last) ++steps_back;
            last = shown;
        }
        takeover_ms.push_back(published_ms);
    }
    if (!takeover_ms.empty()) {
        std::printf(
            "takeover   %zu kills: successor published after p50 %.1f ms, max %.1f ms; "
            "largest error %.1f us; %d steps back\n",
            takeover_ms.size(), percentile(takeover_ms, 0.5),
            *std::max_element(takeover_ms.begin(), takeover_ms.end()), worst_error_us, steps_back);
    }
    area->go.store(2);
    for (int i = 0; i < processes; ++i) {
        if (alive[static_cast<size_t>(i)]) waitpid(pids[i], nullptr, 0);
    }

    // One process alone, for the upkeep's comparison.
    zel::settings own = s;
    own.per_host = false;
    std::memset(static_cast<void*>(area), 0, sizeof *area);
    area->idle.store(1);
    area->go.store(1);
    const pid_t alone = fork();
    if (alone == 0) child(0, 1, own);
    while (!area->ready[0].load()) usleep(1000);
    const double alone0 = cpu_seconds_of(alone);
    usleep(static_cast<useconds_t>(upkeep_seconds * 1e6));
    const double alone_cpu = cpu_seconds_of(alone) - alone0;
    area->go.store(2);
    waitpid(alone, nullptr, 0);
    std::printf(
        "upkeep     %.0f s: all %d processes %.4f s of processor, one alone %.4f s "
        "(%.2fx)\n",
        upkeep_seconds, processes, shared_cpu, alone_cpu,
        alone_cpu > 0 ? shared_cpu / alone_cpu : 0.0);

    const double page_ns = query_ns(s);
    const double own_ns = query_ns(own);
    std::printf("query      get_file_time: %.1f ns from the shared page, %.1f ns in-process\n",
                page_ns, own_ns);
    zel::internal::native::remove_host_page(name);
}

}  // namespace

int main(int argc, char** argv) {
    int processes = 50;
    double seconds = 5.0;
    double upkeep_seconds = 60.0;
    int kills = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--processes") processes = std::atoi(argv[i + 1]);
        if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
        if (flag == "--upkeep-seconds") upkeep_seconds = std::atof(argv[i + 1]);
        if (flag == "--kills") kills = std::atoi(argv[i + 1]);
    }
    processes = std::max(2, std::min(processes, most_processes));
    void* mapped = mmap(nullptr, sizeof(shared_area), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return 1;
    area = static_cast<shared_area*>(mapped);
    run("defaults", zel::settings(), processes, seconds, upkeep_seconds, kills);
    run("precise()", zel::settings::precise(), processes, seconds, upkeep_seconds, kills);
    return 0;
}
