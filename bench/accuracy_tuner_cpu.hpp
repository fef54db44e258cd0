// The tuner thread's CPU: which thread it is, told by its reports, and the
// CPU time each thread of this process has used.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <zel/statistics.hpp>

#include "accuracy_clocks.hpp"

namespace accuracy {

// The tuner thread is the only thread that reports tuning rounds, so its
// reports tell its thread id.
struct tuner_reports {
    std::atomic<pid_t> tid{0};
    std::atomic<std::int64_t> rounds{0};
    std::atomic<std::int64_t> re_anchored{0};  // rounds that took the clock for set
};

inline void on_tuning_round(zel::monitor_sample* s, void* pv, int reason) {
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
inline double thread_cpu_seconds(pid_t tid) {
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
inline std::map<pid_t, double> cpu_of_every_thread() {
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

}  // namespace accuracy
