// chrony itself, for the end-to-end tests and the bound's table: started
// only with -x, so that it never touches the clock, on a loopback command
// port, over a reference clock (refclock SHM) that the caller feeds.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_chrony_port.hpp"

extern char** environ;

namespace zel_test {

// Starts chrony with args, its output to log, in this process's
// environment (a preloaded clock shim goes with it); refuses, and starts
// nothing, unless -x is among them, since without it the daemon disciplines
// the clock.
inline pid_t start_chrony_daemon(const std::string& chrony, const std::vector<std::string>& args,
                                 const std::string& log, std::string& refusal) {
    bool no_clock_control = false;
    for (const auto& a : args) no_clock_control = no_clock_control || a == "-x";
    if (!no_clock_control) {
        refusal = "chronyd is started only with -x";
        return -1;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(chrony.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, chrony.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (error != 0) {
        refusal = "posix_spawn failed";
        return -1;
    }
    return pid;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One daemon in a directory of its own, polling the reference of NTP
// shared-memory unit `shm_unit` four times a second.
class chrony_daemon {
public:
    chrony_daemon() = default;
    chrony_daemon(const chrony_daemon&) = delete;
    chrony_daemon& operator=(const chrony_daemon&) = delete;
    ~chrony_daemon() {
        stop();
        for (const char* f : {"/chrony.conf", "/daemon.log", "/daemon.pid", "/daemon.sock"})
            unlink((m_dir + f).c_str());
        if (!m_dir.empty()) rmdir(m_dir.c_str());
    }

    // Empty on success, else what failed.
    std::string start(const std::string& chrony, int shm_unit) {
        char dir[] = "/tmp/zel_chrony_XXXXXX";
        if (mkdtemp(dir) == nullptr) return "no directory for chrony";
        m_dir = dir;  // mkdtemp makes it 0700, as chrony wants its socket's directory
        // A port that was free a moment ago; chrony binds it next.
        const int probe = bound_loopback_socket(m_port);
        if (probe < 0) return "no free loopback port";
        close(probe);
        const std::string conf = m_dir + "/chrony.conf";
        std::ofstream(conf) << "port 0\n"
                            << "cmdport " << m_port << "\n"
                            << "bindcmdaddress 127.0.0.1\n"
                            << "bindcmdaddress " << m_dir << "/daemon.sock\n"
                            << "pidfile " << m_dir << "/daemon.pid\n"
                            << "refclock SHM " << shm_unit << " poll 0 dpoll -2 refid ZTST\n";
        std::vector<std::string> args = {"-x", "-d", "-f", conf};
        // As root, chrony would drop to its package's user, which an
        // extracted package does not create.
        if (geteuid() == 0) args.insert(args.end(), {"-u", "root"});
        std::string refusal;
        m_log = m_dir + "/daemon.log";
        m_pid = start_chrony_daemon(chrony, args, m_log, refusal);
        return m_pid > 0 ? std::string() : refusal;
    }

    // SIGTERM, then SIGKILL after a few seconds.
    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(m_pid, &status, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }

    bool alive() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
    std::uint16_t port() const { return m_port; }
    std::string log() const { return m_log.empty() ? std::string() : read_text(m_log); }

private:
    std::string m_dir;
    std::string m_log;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace zel_test
