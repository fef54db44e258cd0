// callback: a slow sync or monitor callback, and the clock moved ahead
// under it.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>

#include <zel/file_time.hpp>
#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include "campaign_options.hpp"
#include "campaign_rig.hpp"

namespace campaign {

// ---- a slow callback ----

inline void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline void slow_sync(zel::sync_sample*, void* pv, int reason) {
    if (reason == zel::cb_sample) sleep_ms(*static_cast<int*>(pv));
}

inline void slow_monitor(zel::monitor_sample*, void* pv, int reason) {
    if (reason == zel::cb_sample) sleep_ms(*static_cast<int*>(pv));
}

// CLOCK_REALTIME in nanoseconds since the Unix epoch.
inline std::int64_t realtime_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int slow_callback(const options& opt) {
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

}  // namespace campaign
