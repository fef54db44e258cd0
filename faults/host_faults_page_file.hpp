// Faults of the page's file and of the system under it: /dev/shm full,
// the file cut to 0 under live processes or a stopped one, and a follower
// that can open no descriptor.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host_faults_children.hpp"
#include "host_faults_rows.hpp"
#include "host_faults_shared.hpp"

namespace host_faults {

// ---- full-shm ----

inline const char* fill_a_private_dev_shm() {
    // The new mount namespace confines what follows to the calling process and its later children,
    // so other processes keep the /dev/shm they had.
    if (unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
    // A new namespace begins with the old mounts' propagation settings. Were / or /dev/shm still
    // shared, the tmpfs mounted below would spread back to the system's own /dev/shm.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "the mounts cannot be made private";
    }
    if (mount("zel-full", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=1777") != 0) {
        return "no tmpfs can be mounted on /dev/shm";
    }
    const int fd = open("/dev/shm/filler", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return "the filler cannot be made";
    static const char block[4096] = {};
    // At most 16 blocks of 4 KiB fit into 64 KiB; once no room is left write() returns -1, which
    // ends the loop.
    while (write(fd, block, sizeof block) > 0) {
    }
    // The filler is closed but not unlinked, so it goes on holding the space.
    close(fd);
    return nullptr;
}

inline void full_shm(const std::string& settings) {
    fault_run run("full-shm", settings, "the first process, /dev/shm full");
    if (geteuid() != 0) return run.report("skipped: not root");
    plan how = run.reader(0, 0.1);
    how.prepare = &fill_a_private_dev_shm;
    child& c = run.add(spawn_reader(how));
    // The 0.2 s outlast the reader's 0.1 s window, so that finish() does not cut its readings
    // short. A child that never became ready goes straight to finish(), which kills it if it
    // hangs.
    if (wait_ready(c, 10.0)) sleep_seconds(0.2);
    finish(c);
    const slot& s = area->slots[0];
    if (s.state.load() == unprepared) return run.report(std::string("skipped: ") + s.threw);
    std::string time = "no time read";
    if (s.window.samples > 0) {
        const long long tolerance_ns = named_settings(settings).tolerance_in_ns();
        time = std::string("time ") + (s.window.surest_ns <= tolerance_ns ? "within" : "BEYOND") +
               " the tolerance, " + error_text(s.window) + " over 0.1 s";
    }
    run.report(ending(c) + "; " + said(c) + "; " + started_text(c) + "; " + time);
}

// ---- truncate ----

inline long file_size(const std::string& path) {
    // A file that is gone gives -1, which keeps it apart from one that is still there with 0
    // bytes.
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

inline void truncate_live(const std::string& settings) {
    fault_run run("truncate", settings, "the page file cut to 0 under a publisher and a follower");
    child *p, *f;
    if (!run.start_two(run.reader(1), &p, &f)) return;
    sleep_seconds(0.5);
    // The phase changes before the cut, so phase[1] holds the readings from the cut until the 2 s
    // are over.
    area->phase.store(1);
    if (truncate(run.path().c_str(), 0) != 0) return run.report("cannot cut " + run.path());
    sleep_seconds(2.0);
    // Taken before finish(): after it both have ended, and a process that lived through the cut
    // would look like one that did not.
    const bool p_lived = alive(*p), f_lived = alive(*f);
    const long size = file_size(run.path());
    area->phase.store(2);
    finish(*f);
    finish(*p);
    auto part = [](const child& c, bool lived) {
        return format("%s 2 s (%s), %s after the cut, %s", lived ? "lived" : "did NOT live",
                      ending(c).c_str(), error_text(area->slots[c.slot].phase[1].readings).c_str(),
                      said(c).c_str());
    };
    run.report("publisher " + part(*p, p_lived) + "; follower " + part(*f, f_lived) +
               format("; the file 2 s on: %ld bytes", size));
}

// ---- no-fds ----

inline std::string rounds_text(const phase_record& r) {
    return format("%llu -> %llu", static_cast<unsigned long long>(r.rounds_first),
                  static_cast<unsigned long long>(r.rounds_last));
}

// Phase 1 runs from the publisher's kill through the newcomer's start, phase 2 is the 1 s in which
// rounds are compared, and phase 3 closes it before anything is stopped.
inline void no_descriptors(const std::string& settings) {
    fault_run run("no-fds", settings, "the follower first in line can open no descriptor");
    plan starved = run.reader(1);
    starved.fill_descriptors = true;
    child *p, *f;
    if (!run.start_two(starved, &p, &f)) return;
    sleep_seconds(0.5);
    area->phase.store(1);
    kill_child(*p);
    sleep_seconds(0.3);
    child& n = run.add(spawn_reader(run.reader(2)));
    const bool up = wait_ready(n, 10.0);
    // Set only once the newcomer is ready or given up on, so its start-up time does not count in
    // the 1 s, and both slots' phase[2] cover the same stretch.
    area->phase.store(2);
    sleep_seconds(1.0);
    area->phase.store(3);
    finish(n);
    finish(*f);
    const phase_record& page = area->slots[1].phase[2];
    const phase_record& own = area->slots[2].phase[2];
    // Rounds that end where they began, such as 120 -> 120, are marked FROZEN, and so is a phase
    // with no rounds recorded (0 -> 0).
    std::string text = format("follower (%d descriptors taken) ", area->slots[1].descriptors_left) +
                       said(*f, 3) + "; over the newcomer's first 1 s the page's rounds " +
                       rounds_text(page) + (page.rounds_last > page.rounds_first ? "" : " FROZEN") +
                       " (the follower's status)";
    text += "; newcomer 0.3 s after the kill: " + started_text(n);
    if (up) text += ", its rounds " + rounds_text(own) + ", role " + role_text(own);
    run.report(text + ", " + said(n));
}

// ---- stale-truncated ----

inline void stale_truncated(const std::string& settings) {
    fault_run run("stale-truncated", settings, "the publisher stopped, the page file cut to 0");
    child* p = run.start(run.reader(0));
    if (!p) return;
    sleep_seconds(0.5);
    // With SIGSTOP kill_child() neither reaps the child nor marks it killed: the publisher still
    // exists, its mappings intact, but runs no code.
    kill_child(*p, SIGSTOP);
    if (truncate(run.path().c_str(), 0) != 0) return run.report("cannot cut " + run.path());
    child& n = run.add(spawn_reader(run.reader(1, 0.1)));
    if (wait_ready(n, 10.0)) sleep_seconds(0.15);
    finish(n);
    // Killed only after the newcomer has ended, so the publisher stays stopped throughout the
    // newcomer's run. A stopped process cannot act on the stop flag, and finish() would wait out
    // its guard, while SIGKILL works on it at once.
    kill_child(*p);
    const slot& s = area->slots[1];
    run.report("newcomer's " + started_text(n) + ", " + said(n) + ", role " +
               role_text(s.phase[0]) + ", " + error_text(s.window) + " over 0.1 s");
}

}  // namespace host_faults
