// The harness's readers: threads that sample every source at random moments,
// and the provider read back to back on one thread and handed between two.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <zel/time_provider.hpp>

#include "accuracy_clocks.hpp"
#include "accuracy_options.hpp"
#include "accuracy_tally.hpp"

namespace accuracy {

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
inline void sampler(const options& opt, double start, int seed, collected& out) {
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

inline void pin_to(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

// Back-to-back reads on one thread, kept off the tuner's processors.
inline void monotonic_checker(const options& opt, double start, accuracy::backward_steps& steps) {
    pin_to(0);
    const zel::time_provider& provider = zel::time_provider::instance();
    accuracy::watch_backward_steps([&provider] { return provider_ns(provider); },
                                   [start] { return raw_seconds() - start; }, opt.seconds, steps);
}

// Two processors for the hand-over pair: not processor 0, the one-thread
// reader's, and as far apart as the process may go, so that they are likely
// on different cores. None, and the scheduler places them, where the process
// has fewer than three.
inline std::vector<int> hand_over_cpus() {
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

inline void hand_over_checker(const options& opt, double start, accuracy::backward_steps& steps) {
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

}  // namespace accuracy
