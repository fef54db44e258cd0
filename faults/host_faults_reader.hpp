// A reader: makes the provider and reads the time until told to stop,
// noting each phase's status in its slot.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include "host_faults_clocks.hpp"
#include "host_faults_settings.hpp"
#include "host_faults_shared.hpp"
#include "host_faults_versions.hpp"

namespace host_faults {

// Runs one child's measurement and leaves its results in that child's slot of the shared area.
// reader() prepares, configures zel, makes the provider, publishes a state and then loops until
// the slot's stop flag is set. Each pass tallies a bracketed reading and the provider's status
// under the phase number the harness last stored. An optional second thread tallies unbracketed
// readings into a record of its own, so the two threads never write the same tally.
struct plan {
    std::string settings = "precise";
    int tag = 0;
    int slot = 0;
    bool per_host = true;
    double window = 0.5;
    bool back_to_back = false;  // a thread that reads back to back for steps back
    bool fill_descriptors = false;
    std::function<const char*()> prepare;  // before instance(): null, or why it failed
};

// Looked up by name at run time, so the harness links without the shim; NaN when no loaded object
// has the symbol.
inline double shim_offset_ns() {
    void* found = dlsym(RTLD_DEFAULT, "zel_slew_shim_offset_ns");
    if (!found) return NAN;
    long long (*offset)() = nullptr;
    std::memcpy(&offset, &found, sizeof offset);
    return static_cast<double>(offset());
}

// Lowers the descriptor limit and takes every descriptor left: how many
// were taken.
inline int take_every_descriptor() {
    // Only the soft limit drops, and one already below 64 stays. With descriptors 0 to 4 open and
    // a limit of 64, the loop takes 59 and leaves them open.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 64);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    int taken = 0;
    while (open("/dev/null", O_RDONLY) >= 0) ++taken;
    return taken;
}

inline void note_status(phase_record& p) {
    const zel::provider_status st = zel::time_provider::status();
    const int role = role_of(st);
    const char* reason = reason_of(st);
    // The stored reason holds at most text_size - 1 characters, so the comparison stops there; a
    // longer one would otherwise look changed at each call.
    if (!p.status_seen || role != p.role ||
        std::strncmp(p.reason, reason ? reason : "", text_size - 1) != 0) {
        p.role = role;
        copy_text(p.reason, reason);
    }
    if (!p.status_seen) {
        p.first_role = role;
        p.rounds_first = st.rounds;
    }
    p.status_seen = true;
    p.rounds_last = st.rounds;
    // clear_area() starts this at UINT64_MAX, so the first status sets it; from zero it could
    // never rise.
    p.rounds_least = std::min(p.rounds_least, st.rounds);
    p.syncs_last = st.sync_points;
}

inline int current_phase() {
    return std::min(std::max(area->phase.load(std::memory_order_relaxed), 0), most_phases - 1);
}

inline void read_back_to_back(const zel::time_provider& provider, slot& me) {
    std::uint64_t last = 0;
    while (!me.stop.load(std::memory_order_relaxed)) {
        zel::FILETIME ft = {};
        provider.get_file_time(&ft);
        reading r;
        r.units = zel::file_time(&ft).units();
        // add() checks for a step back before it rejects a wide bracket, so steps still count
        // while samples and errors stay untouched.
        r.half_bracket_ns = widest_bracket_ns;  // no bracket: counted for its steps only
        error_tally& t = me.phase[current_phase()].back_to_back;
        // Each phase goes on from the reading before it.
        t.last_units = last;
        t.add(r);
        last = r.units;
    }
}

inline int reader(const plan& how) {
    slot& me = area->slots[how.slot];
    if (how.prepare) {
        if (const char* why = how.prepare()) {
            copy_text(me.threw, why);
            me.state.store(unprepared);
            return 4;
        }
    }
    zel::time_provider::configure(run_settings(how.settings, how.tag, how.per_host));
    const double began = monotonic_seconds();
    const zel::time_provider* provider = nullptr;
    try {
        provider = &zel::time_provider::instance();
    } catch (const std::exception& e) {
        copy_text(me.threw, e.what());
        me.state.store(threw);
        return 1;
    }
    const double made = monotonic_seconds();
    me.instance_ms = (made - began) * 1e3;
    me.per_host_after = zel::time_provider::configuration().per_host;
    me.shim_offset_ns = shim_offset_ns();
    if (how.fill_descriptors) me.descriptors_left = take_every_descriptor();
    // Stored after the plain fields above, so a harness that loads ready also sees them written.
    me.state.store(ready);
    std::thread b2b;
    if (how.back_to_back) b2b = std::thread([&] { read_back_to_back(*provider, me); });
    std::uint64_t last = 0;
    while (!me.stop.load(std::memory_order_relaxed)) {
        const reading r = read_against_realtime(*provider);
        const double at = monotonic_seconds() - made;
        phase_record& p = me.phase[current_phase()];
        // Carries the last reading across a phase change: 1000 units, then 990 as a new phase's
        // first reading, is a step of 1000 ns in the new phase. Zero, before any reading, skips
        // the check.
        p.readings.last_units = last;
        p.readings.add(r);
        if (at < how.window) {
            me.window.add(r, at);
            if (std::abs(r.error_ns) > far_ns) me.last_far_ms = at * 1e3;
        }
        last = r.units;
        note_status(p);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The thread ends on the same stop flag; destroying it unjoined would terminate the process.
    if (b2b.joinable()) b2b.join();
    return 0;
}

}  // namespace host_faults
