// status: a follower's role with its publisher alive, stopped and killed,
// and the settings after a refused page.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <zel/status.hpp>
#include <zel/time_provider.hpp>

#include "host_faults_children.hpp"
#include "host_faults_rows.hpp"
#include "host_faults_settings.hpp"
#include "host_faults_shared.hpp"
#include "host_faults_versions.hpp"

namespace host_faults {

// ---- status ----

inline std::string counts_text(const phase_record& before, const phase_record& after) {
    // Compares the least count of the later phase, not its last, so a dip that recovers still
    // shows: 40 before and 38 at the least is "WENT BACK", even if it ends at 45.
    return format("rounds %llu -> %llu at the least, %llu 1 s on (%s); sync points %llu -> %llu",
                  static_cast<unsigned long long>(before.rounds_last),
                  static_cast<unsigned long long>(after.rounds_least),
                  static_cast<unsigned long long>(after.rounds_last),
                  after.rounds_least < before.rounds_last ? "WENT BACK" : "never back",
                  static_cast<unsigned long long>(before.syncs_last),
                  static_cast<unsigned long long>(after.syncs_last));
}

inline void follower_roles() {
    fault_run run("status", "precise", "a follower's role; its counts across the takeover");
    child *p, *f;
    if (!run.start_two(run.reader(1), &p, &f)) return;
    sleep_seconds(2.0);
    // The phase changes before the signal, so no reading taken after the stop lands in phase 0; a
    // few from just before it may land in phase 1.
    area->phase.store(1);
    kill_child(*p, SIGSTOP);
    sleep_seconds(1.0);
    area->phase.store(2);
    kill_child(*p, SIGCONT);
    sleep_seconds(1.0);
    area->phase.store(3);
    kill_child(*p);
    sleep_seconds(1.0);
    // Keeps what the follower reads while it is being ended out of phase 3, whose counts are
    // reported.
    area->phase.store(4);
    finish(*f);
    const slot& s = area->slots[1];
    run.report("publisher alive: " + role_text(s.phase[0]) + "; stopped: " + role_text(s.phase[1]) +
               "; running again: " + role_text(s.phase[2]) + "; killed: " + role_text(s.phase[3]) +
               "; " + counts_text(s.phase[2], s.phase[3]) + "; " + said(*f));
}

inline void refused_settings() {
    fault_run run("status", "precise", "a page refused (its name of mode 0644)");
    // Must come after the run is constructed, which unlinks this path, and before the reader
    // starts. The umask can narrow the mode given to open(), for example 0644 to 0600 under 077,
    // so fchmod() sets it exactly.
    const int fd = open(run.path().c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0 || fchmod(fd, 0644) != 0) return run.report("no name made");
    close(fd);
    child* n = run.start(run.reader(2));
    if (!n) return;
    sleep_seconds(0.1);
    finish(*n);
    const slot& s = area->slots[2];
    run.report(std::string("configuration().per_host ") + (s.per_host_after ? "true" : "false") +
               ", role " + role_text(s.phase[0]) + ", " + said(*n));
}

}  // namespace host_faults
