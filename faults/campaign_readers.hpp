// readers: threads that read the time back to back and hand readings over,
// counting steps back, under a slew or across a stop of the process.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <zel/file_time.hpp>
#include <zel/time_provider.hpp>

#include "campaign_options.hpp"
#include "campaign_rig.hpp"

namespace campaign {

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

constexpr unsigned reader_bits = 6;
constexpr std::uint64_t reader_mask = (1u << reader_bits) - 1;

inline int readers(const options& opt) {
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
inline int stopped_readers(const options& opt) {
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

}  // namespace campaign
