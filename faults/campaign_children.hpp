// Rows whose faults end child processes: reads while the process exits,
// forks under callback churn, and starts starved of processor time.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <zel/file_time.hpp>
#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include "campaign_options.hpp"
#include "campaign_rig.hpp"

namespace campaign {

// ---- exit-reads ----

inline bool agrees_with_realtime() {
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

inline int exit_read_child(bool with_thread) {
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

inline int exit_reads(const options& opt) {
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

inline void quiet(zel::sync_sample*, void*, int) {}

inline int forks(const options& opt) {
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

inline int start(const options& opt) {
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

}  // namespace campaign
