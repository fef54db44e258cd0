// Faults of the publisher: a clock 200 ms ahead, its death with and
// without a follower left, a page long dead, and a stop of the process.
#pragma once

#include <signal.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "host_faults_children.hpp"
#include "host_faults_clocks.hpp"
#include "host_faults_rows.hpp"
#include "host_faults_shared.hpp"

namespace host_faults {

// ---- offset ----

// +100000 ppm for 2 s: 200 ms ahead from then on.
constexpr const char* ahead_schedule = "100000:2,0:100000";
// A publisher's rate is fitted over this long before it meets its fault: a
// younger line is off by its rate's error at its next round, with or
// without per_host (the peer's row shows it).
constexpr double publisher_age_seconds = 2.0;

inline std::string newcomer_text(const child& n, const std::string& window) {
    const slot& s = area->slots[n.slot];
    if (s.state.load() != ready) return "newcomer " + started_text(n);
    std::string text = "newcomer over its first " + window + ": " + error_text(s.window);
    if (s.window.samples > 0) text += format(" at %.0f ms", s.window.worst_at * 1e3);
    text += ", " + steps_text(s.window);
    if (s.last_far_ms >= 0) text += format(", over 1 ms off until %.0f ms", s.last_far_ms);
    return text + ", " + said(n);
}

enum class publisher_fate { lives, dies, dies_follower_left };

inline void offset_case(const std::string& settings, publisher_fate fate) {
    fault_run run("offset", settings,
                  fate == publisher_fate::lives ? "(a) a publisher 200 ms ahead, alive"
                  : fate == publisher_fate::dies
                      ? "(b) a publisher 200 ms ahead killed, a newcomer 0.1 s later"
                      : "(c) as (b), a follower left");
    child* p = run.start(spawn_under_shim(run.reader(0), ahead_schedule, raw_ns() - 3000000000));
    if (!p) return;
    const double shim_ms = area->slots[0].shim_offset_ns / 1e6;
    child* f = nullptr;
    if (fate == publisher_fate::dies_follower_left && !(f = run.start(run.reader(2)))) return;
    sleep_seconds(publisher_age_seconds);
    if (fate != publisher_fate::lives) {
        area->phase.store(1);
        kill_child(*p);
        sleep_seconds(0.1);
    }
    child& n = run.add(spawn_reader(run.reader(1, 0.5)));
    wait_ready(n, 10.0);
    sleep_seconds(0.6);
    finish(n);
    std::string text = std::isnan(shim_ms) ? std::string("the publisher is NOT under the shim")
                                           : format("the publisher's clock %+.1f ms", shim_ms);
    text += "; " + newcomer_text(n, "0.5 s");
    if (f) {
        finish(*f);
        const slot& fs = area->slots[2];
        text += "; follower after the kill: " + error_text(fs.phase[1].readings) +
                ", over its life " +
                steps_text(merged(fs.phase[0].readings, fs.phase[1].readings)) + ", " + said(*f);
    }
    run.report(text);
}

inline void long_dead(bool follower_left, double dead_seconds) {
    fault_run run("offset", "precise",
                  format("(d) publisher killed %g s earlier%s", dead_seconds,
                         follower_left ? ", a follower left" : ""));
    child* p = run.start(run.reader(0));
    if (!p || (follower_left && !run.start(run.reader(2)))) return;
    sleep_seconds(publisher_age_seconds);
    kill_child(*p);
    sleep_seconds(dead_seconds);
    child& n = run.add(spawn_reader(run.reader(1, 0.1)));
    wait_ready(n, 10.0);
    sleep_seconds(0.2);
    finish(n);
    run.report(newcomer_text(n, "100 ms"));
}

// The peer: a process of its own, without per_host, over its first moments.
inline void own_start(const std::string& settings, double window) {
    fault_run run("offset", settings, "(peer) without per_host, a process alone");
    plan alone = run.reader(1, window);
    alone.per_host = false;
    child& n = run.add(spawn_reader(alone));
    wait_ready(n, 10.0);
    sleep_seconds(window + 0.1);
    finish(n);
    run.report(newcomer_text(n, format("%g s", window)));
}

// ---- stopped ----

// The stop comes this long after the run begins: both processes ready, the
// follower's first second left out (a young line), 2 s before the stop.
constexpr double stop_after_seconds = 5.0;

inline void stopped(const std::string& settings, double stop_seconds, double slew_ppm) {
    fault_run run(
        "stopped", settings,
        format("the publisher stopped %g s", stop_seconds) +
            (slew_ppm != 0.0 ? format(", the clock slewing %+g ppm from then on", slew_ppm)
                             : std::string()));
    plan watched = run.reader(1);
    watched.back_to_back = true;
    const std::int64_t stop_at = raw_ns() + static_cast<std::int64_t>(stop_after_seconds * 1e9);
    // Both processes see the same system clock, slewing from the stop on.
    const std::string slew = format("%g:100000", slew_ppm);
    // And the peer: a process alone on the same clock.
    plan alone = run.reader(2);
    alone.per_host = false;
    child* p = nullptr;
    child* f = nullptr;
    if (slew_ppm == 0.0) {
        if (!run.start_two(watched, &p, &f)) return;
    } else if (!(p = run.start(spawn_under_shim(run.reader(0), slew, stop_at))) ||
               !(f = run.start(spawn_under_shim(watched, slew, stop_at))) ||
               !run.start(spawn_under_shim(alone, slew, stop_at))) {
        return;
    }
    sleep_seconds(1.0);
    area->phase.store(1);
    const double left = static_cast<double>(stop_at - raw_ns()) / 1e9;
    if (left < 1.0) return run.report("the processes were not ready in time");
    sleep_seconds(left);
    area->phase.store(2);
    kill_child(*p, SIGSTOP);
    sleep_seconds(stop_seconds);
    area->phase.store(3);
    kill_child(*p, SIGCONT);
    sleep_seconds(2.0);
    area->phase.store(4);
    finish(*f);
    finish(*p);
    const slot& s = area->slots[1];
    auto during = [&s](int phase) {
        const phase_record& r = s.phase[phase];
        return error_text(r.readings) + ", " + steps_text(merged(r.readings, r.back_to_back)) +
               ", role " + role_text(r);
    };
    std::string text = "follower before: " + error_text(s.phase[1].readings) +
                       "; during the stop: " + during(2) + "; 2 s after SIGCONT: " + during(3) +
                       "; " + said(*f);
    if (slew_ppm != 0.0) {
        const slot& peer = area->slots[2];
        text += "; the peer, a process alone on the same clock: during the stop " +
                error_text(peer.phase[2].readings) + ", 2 s after " +
                error_text(peer.phase[3].readings);
    }
    run.report(text);
}

}  // namespace host_faults
