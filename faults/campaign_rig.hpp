// What every row uses: the named settings, the time in file time units, a
// monotonic clock, and busy loops beside.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <zel/file_time.hpp>
#include <zel/settings.hpp>
#include <zel/time_provider.hpp>

#include "monotonic_clock.hpp"

namespace campaign {

using faults::monotonic_seconds;

inline std::uint64_t now_units(const zel::time_provider& provider) {
    zel::FILETIME ft = {};
    provider.get_file_time(&ft);
    return zel::file_time(&ft).units();
}

inline bool configure(const std::string& name) {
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

}  // namespace campaign
