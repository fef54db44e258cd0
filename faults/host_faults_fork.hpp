// fork: a publisher, a follower and a process without per_host fork a
// child that registers a monitor callback: its callbacks per second.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include "host_faults_children.hpp"
#include "host_faults_rows.hpp"
#include "host_faults_shared.hpp"

namespace host_faults {

// ---- fork ----

inline void count_monitor(zel::monitor_sample*, void* pv, int reason) {
    if (reason == zel::cb_sample) static_cast<std::atomic<long>*>(pv)->fetch_add(1);
}

constexpr double fork_count_seconds = 3.0;

// In a process with the provider made: forks a child that registers a
// monitor callback and counts its calls; the counts go to `me`. The
// child's registry holds the parent's callbacks too: each counts apart.
inline int fork_and_count(slot& me, bool observe_here) {
    static std::atomic<long> here{0}, in_child{0};
    zel::time_provider& provider = zel::time_provider::instance();
    if (observe_here) provider.get_statistics().add_monitor_callback(&count_monitor, &here);
    sleep_seconds(0.5);
    const long here_before = here.load();
    const double forked_at = monotonic_seconds();
    const pid_t c = fork();
    if (c == 0) {
        provider.get_statistics().add_monitor_callback(&count_monitor, &in_child);
        sleep_seconds(fork_count_seconds);
        me.child_callbacks_per_second = static_cast<double>(in_child.load()) / fork_count_seconds;
        _exit(0);
    }
    if (c < 0) return 2;
    const double until = forked_at + fork_count_seconds + 3.0;
    int status = 0;
    while (waitpid(c, &status, WNOHANG) == 0) {
        if (monotonic_seconds() > until) {
            copy_text(me.threw, "the forked child did not end");
            kill(c, SIGKILL);
            waitpid(c, &status, 0);
            break;
        }
        sleep_seconds(0.01);
    }
    me.own_callbacks_per_second =
        static_cast<double>(here.load() - here_before) / (monotonic_seconds() - forked_at);
    return 0;
}

enum class forker { publisher, follower, alone };

inline void fork_case(const std::string& settings, forker who) {
    fault_run run("fork", settings,
                  who == forker::publisher  ? "(a) a publisher forks"
                  : who == forker::follower ? "(b) a follower that observes forks"
                                            : "(c) without per_host, a process forks");
    if (who == forker::follower && !run.start(run.reader(0))) return;
    slot& me = area->slots[1];
    const zel::settings chosen = run_settings(settings, run.tag(), who != forker::alone);
    child& x = run.add(spawn(1, [chosen, who, &me] {
        zel::time_provider::configure(chosen);
        return fork_and_count(me, who == forker::follower);
    }));
    const double until = monotonic_seconds() + fork_count_seconds + 15.0;
    while (alive(x) && monotonic_seconds() < until) sleep_seconds(0.01);
    finish(x);
    std::string text =
        format("the child's callbacks: %.1f a second", me.child_callbacks_per_second);
    if (who == forker::follower) {
        text += format(" (the follower's own: %.1f)", me.own_callbacks_per_second);
    }
    if (me.threw[0]) text += std::string("; ") + me.threw;
    run.report(text + "; " + ending(x) + ", " + said(x));
}

}  // namespace host_faults
