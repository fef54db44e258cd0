// Children: readers forked, or run again under the slew shim, their stderr
// kept, and how each ended.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "beside_executable.hpp"
#include "host_faults_clocks.hpp"
#include "host_faults_reader.hpp"
#include "host_faults_shared.hpp"

// The build names the shim it makes beside the harness.
#if !defined(ZEL_SLEW_SHIM_NAME)
#define ZEL_SLEW_SHIM_NAME "libzel_slew_shim.so"
#endif

namespace host_faults {

struct child {
    pid_t pid = -1;
    int slot = 0;
    int err = -1;  // the read end of its stderr
    std::string said;
    int status = 0;
    bool ended = false;
    bool killed = false;  // by the harness
    bool hung = false;    // it did not end when told to
};

inline void drain(child& c) {
    if (c.err < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(c.err, buffer, sizeof buffer);
        if (got > 0) {
            c.said.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
}

// Forks a child that runs `body` with its stderr to a pipe of the
// harness's, and ends with what it returns, through exit() as a program's
// main would.
inline child spawn(int slot_index, const std::function<int()>& body) {
    int fds[2];
    child c;
    c.slot = slot_index;
    if (pipe2(fds, O_CLOEXEC) != 0) return c;
    std::fflush(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::exit(body());
    }
    close(fds[1]);
    c.err = fds[0];
    fcntl(c.err, F_SETFL, O_NONBLOCK);
    return c;
}

inline child spawn_reader(const plan& how) {
    return spawn(how.slot, [how] { return reader(how); });
}

inline std::string beside_harness(const char* name) {
    const std::string path = path_beside_executable(name);
    return path.empty() ? name : path;
}

// A reader run again from the start with the slew shim preloaded, its
// schedule beginning at `start_ns` on CLOCK_MONOTONIC_RAW (before the
// schedule begins, the clock is the system's).
inline child spawn_under_shim(const plan& how, const std::string& schedule, std::int64_t start_ns) {
    return spawn(how.slot, [&] {
        setenv("LD_PRELOAD", beside_harness(ZEL_SLEW_SHIM_NAME).c_str(), 1);
        setenv("ZEL_SLEW_SCHEDULE", schedule.c_str(), 1);
        setenv("ZEL_SLEW_START_NS", std::to_string(start_ns).c_str(), 1);
        setenv(area_fd_variable, std::to_string(area_fd).c_str(), 1);
        const std::string tag = std::to_string(how.tag), index = std::to_string(how.slot),
                          window = std::to_string(how.window),
                          flags = std::string("-") + (how.back_to_back ? "b" : "") +
                                  (how.per_host ? "h" : "");
        const char* args[] = {"zel_host_faults", "--reader",     how.settings.c_str(), tag.c_str(),
                              index.c_str(),     window.c_str(), flags.c_str(),        nullptr};
        execv("/proc/self/exe", const_cast<char* const*>(args));
        std::perror("execv");
        return 5;
    });
}

inline bool reap(child& c, int options) {
    if (c.ended || c.pid <= 0) return true;
    const pid_t got = waitpid(c.pid, &c.status, options);
    if (got == c.pid) c.ended = true;
    drain(c);
    return c.ended;
}

inline bool alive(child& c) {
    return !reap(c, WNOHANG);
}

// Until the child is ready, or gone, or `guard` seconds have passed.
inline bool wait_ready(child& c, double guard) {
    const double until = monotonic_seconds() + guard;
    slot& s = area->slots[c.slot];
    while (monotonic_seconds() < until) {
        if (s.state.load() == ready) return true;
        if (s.state.load() != starting || !alive(c)) return false;
        sleep_seconds(0.001);
    }
    return false;
}

inline void kill_child(child& c, int sig = SIGKILL) {
    if (c.pid <= 0 || c.ended) return;
    kill(c.pid, sig);
    if (sig == SIGKILL) {
        c.killed = true;
        reap(c, 0);
    }
}

// Tells the child to stop, and kills it should it not end within `guard`.
inline void finish(child& c, double guard = 5.0) {
    if (c.pid <= 0) return;
    area->slots[c.slot].stop.store(1);
    const double until = monotonic_seconds() + guard;
    while (alive(c) && monotonic_seconds() < until) sleep_seconds(0.002);
    if (!c.ended) {
        c.hung = true;
        kill_child(c);
    }
    if (c.err >= 0) close(c.err);
    c.err = -1;
}

inline std::string signal_name(int sig) {
    switch (sig) {
        case SIGBUS:
            return "SIGBUS";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGABRT:
            return "SIGABRT";
        case SIGKILL:
            return "SIGKILL";
        default:
            return "signal " + std::to_string(sig);
    }
}

inline std::string ending(const child& c) {
    if (c.pid <= 0) return "not started";
    if (c.hung) return "hung, killed by the harness";
    if (c.killed) return "killed by the harness";
    if (!c.ended) return "running";
    if (WIFEXITED(c.status)) return "exit " + std::to_string(WEXITSTATUS(c.status));
    if (WIFSIGNALED(c.status)) {
        const int sig = WTERMSIG(c.status);
        return signal_name(sig) + " (a shell's exit " + std::to_string(128 + sig) + ")";
    }
    return "ended";
}

// What the child wrote to stderr: how many lines, and the first
// `shown` of them.
inline std::string said(const child& c, int shown = 1) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < c.said.size()) {
        std::size_t to = c.said.find('\n', from);
        if (to == std::string::npos) to = c.said.size();
        if (to > from) lines.push_back(c.said.substr(from, to - from));
        from = to + 1;
    }
    if (lines.empty()) return "said nothing";
    std::string text = std::to_string(lines.size()) + (lines.size() == 1 ? " line" : " lines");
    for (int i = 0; i < shown && i < static_cast<int>(lines.size()); ++i) {
        text += (i == 0 ? ": \"" : " / \"") + lines[static_cast<std::size_t>(i)] + "\"";
    }
    return text;
}

}  // namespace host_faults
