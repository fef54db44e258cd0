// settings::per_host under faults, one table row per run: each mode provokes
// one fault in child processes and prints what came of it, so that the same
// program, built against two versions of the library, gives before and
// after figures. It uses the public interface only, and the page's name to
// find its file under /dev/shm. Linux only; full-shm needs root.
//
//   zel_host_faults all|<mode> [--settings precise|default|both] [--stop-seconds S]
//                   [--dead-seconds S] [--slew-ppm P]
//
//   full-shm         the first process starts while /dev/shm is full (a
//                    64 KiB tmpfs of its own, filled): how it ended, what it
//                    said, whether its time is right
//   truncate         the page's file cut to 0 under a publisher and a
//                    follower that read the time: whether each lives 2 s on
//   no-fds           a follower that can open no descriptor is first in line
//                    when the publisher is killed; a newcomer comes 0.3 s
//                    later: whether its rounds advance within 1 s
//   offset           a publisher whose clock reads 200 ms ahead (the slew
//                    shim): a newcomer joins it live, after its death, after
//                    its death with a follower left; a page whose publisher
//                    died --dead-seconds (10) earlier; and, the peer, a
//                    process alone over its first moments
//   stale-truncated  a stopped publisher's page file cut to 0: how long a
//                    newcomer's instance() takes
//   stopped          the publisher stopped (SIGSTOP) for --stop-seconds (5):
//                    a follower's largest error against CLOCK_REALTIME and
//                    its steps back, during the stop and 2 s after it; with
//                    --slew-ppm, both processes' clock (the slew shim's)
//                    slews by that much from the stop on, as a time daemon
//                    may while nobody publishes
//   fork             a publisher, a follower that asked for its registry,
//                    and a process without per_host fork a child that
//                    registers a monitor callback: its callbacks per second
//   status           a follower's role with its publisher alive, stopped and
//                    killed; the counts across the takeover; the settings
//                    after a refused page (a name of mode 0644)
//
// Errors are of readings bracketed by two of CLOCK_REALTIME at most 0.2 us
// apart. Each run's settings carry a sync_priority of their own (a setting
// Linux does not use) so that its page is its own, whatever else runs here.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zel/status.hpp>
#include <zel/version.hpp>

#include "host_faults_children.hpp"
#include "host_faults_fork.hpp"
#include "host_faults_page_file.hpp"
#include "host_faults_publisher.hpp"
#include "host_faults_reader.hpp"
#include "host_faults_shared.hpp"
#include "host_faults_status.hpp"
#include "host_faults_versions.hpp"

namespace host_faults {
namespace {

struct options {
    std::string mode;
    std::string settings = "both";
    double stop_seconds = 5.0;
    double dead_seconds = 10.0;
    double slew_ppm = 0.0;
};

std::vector<std::string> settings_list(const options& opt) {
    if (opt.settings == "both") return {"precise", "default"};
    return {opt.settings};
}

bool run_mode(const std::string& mode, const options& opt) {
    const std::vector<std::string> each = settings_list(opt);
    const bool all = mode == "all";
    bool known = false;
    auto wants = [&](const char* name) {
        const bool yes = all || mode == name;
        known = known || yes;
        return yes;
    };
    if (wants("full-shm")) {
        for (const std::string& s : each) full_shm(s);
    }
    if (wants("truncate")) {
        for (const std::string& s : each) truncate_live(s);
    }
    if (wants("no-fds")) {
        for (const std::string& s : each) no_descriptors(s);
    }
    if (wants("offset")) {
        for (const std::string& s : each) {
            for (publisher_fate fate : {publisher_fate::lives, publisher_fate::dies,
                                        publisher_fate::dies_follower_left}) {
                offset_case(s, fate);
            }
        }
        for (const std::string& s : each) own_start(s, 0.5);
        if (opt.settings != "default") {
            long_dead(false, opt.dead_seconds);
            long_dead(true, opt.dead_seconds);
            own_start("precise", 0.1);
        }
    }
    if (wants("stale-truncated")) {
        for (const std::string& s : each) stale_truncated(s);
    }
    if (wants("stopped")) {
        for (const std::string& s : each) stopped(s, opt.stop_seconds, opt.slew_ppm);
    }
    if (wants("fork")) {
        for (const std::string& s : each) {
            for (forker who : {forker::publisher, forker::follower, forker::alone}) {
                fork_case(s, who);
            }
        }
    }
    if (wants("status")) {
        follower_roles();
        refused_settings();
    }
    return known;
}

bool parse(int argc, char** argv, options& opt) {
    if (argc < 2) return false;
    opt.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--settings") {
            opt.settings = argv[i + 1];
        } else if (flag == "--stop-seconds") {
            opt.stop_seconds = std::atof(argv[i + 1]);
        } else if (flag == "--dead-seconds") {
            opt.dead_seconds = std::atof(argv[i + 1]);
        } else if (flag == "--slew-ppm") {
            opt.slew_ppm = std::atof(argv[i + 1]);
        } else {
            return false;
        }
    }
    return argc % 2 == 0 &&
           (opt.settings == "both" || opt.settings == "precise" || opt.settings == "default");
}

// A reader run again under the shim:
//   --reader <settings> <tag> <slot> <window> -[b][h]
// (b: a back-to-back reader too; h: per_host).
int exec_reader(int argc, char** argv) {
    const char* fd = std::getenv(area_fd_variable);
    if (argc != 7 || !fd || !map_area(std::atoi(fd))) return 6;
    plan how = reader_plan(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
    how.slot = std::min(std::max(how.slot, 0), most_slots - 1);
    how.back_to_back = std::strchr(argv[6], 'b') != nullptr;
    how.per_host = std::strchr(argv[6], 'h') != nullptr;
    return reader(how);
}

}  // namespace
}  // namespace host_faults

int main(int argc, char** argv) {
    using namespace host_faults;
    if (argc > 1 && std::strcmp(argv[1], "--reader") == 0) return exec_reader(argc, argv);
    options opt;
    if (!parse(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: %s all|full-shm|truncate|no-fds|offset|stale-truncated|stopped|fork|"
                     "status [--settings precise|default|both] [--stop-seconds S] "
                     "[--dead-seconds S] [--slew-ppm P]; see the source's head\n",
                     argv[0]);
        return 2;
    }
    if (!make_area()) {
        std::perror("zel_host_faults: shared memory");
        return 1;
    }
    std::printf("zel %d.%d.%d, provider_status::role %s\n", ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR,
                ZEL_VERSION_PATCH, has_role<zel::provider_status>::value ? "present" : "absent");
    std::printf("| mode | settings | run | what came of it |\n|---|---|---|---|\n");
    if (!run_mode(opt.mode, opt)) {
        std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], opt.mode.c_str());
        return 2;
    }
    return 0;
}
