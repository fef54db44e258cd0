// tickwatch's platform on Linux and other POSIX systems.
//
// The stop signals are SIGINT (Ctrl-C), SIGHUP (the terminal went away) and
// SIGTERM (shutdown). Their handler only flips an atomic flag and writes a
// byte into a pipe, which the main loop polls together with the reports.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace console_platform_detail {

constexpr int stop_signals[] = {SIGINT, SIGHUP, SIGTERM};
constexpr int stop_signal_count = sizeof stop_signals / sizeof stop_signals[0];

// All that the signal handler touches. Lock-free, and set before it is
// installed.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "a signal handler may only use lock-free atomics");
inline std::atomic<bool> stopAsked{false};
inline std::atomic<int> stopPipeWrite{-1};

inline int stopPipeRead = -1;
// What each stop signal did before the handler took it over.
inline struct sigaction previousActions[stop_signal_count];
inline bool replaced[stop_signal_count];

// Neither end ever blocks: the handler and the tuner thread must not wait,
// and the waiter drains what is there.
inline bool makePipe(int ends[2]) {
    return 0 == pipe2(ends, O_CLOEXEC | O_NONBLOCK);
}

inline void onStopSignal(int signal) {
    const int savedErrno = errno;
    if (stopAsked.exchange(true)) {
        // Stopping already: the signal's default, which ends the process by
        // it. The signal is blocked while its handler runs, so the one raised
        // arrives as soon as the handler returns.
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
        raise(signal);
    } else {
        const unsigned char stop = 1;
        [[maybe_unused]] const ssize_t written =
            write(stopPipeWrite.load(std::memory_order_relaxed), &stop, 1);
    }
    errno = savedErrno;
}

// Whether a Windows computer name can hold the character. The name goes into
// file names, so a host name must not bring in what Windows keeps out: path
// separators, control characters, spaces and the characters reserved in
// file names.
inline bool fitsComputerName(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    switch (c) {
        case ' ':
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            return false;
        default:
            return true;
    }
}

}  // namespace console_platform_detail

inline bool installStopHandler() {
    using namespace console_platform_detail;
    int ends[2];
    if (!makePipe(ends)) return false;
    stopPipeRead = ends[0];
    stopPipeWrite.store(ends[1]);
    for (int i = 0; i < stop_signal_count; ++i) {
        struct sigaction found;
        if (0 != sigaction(stop_signals[i], nullptr, &found)) return false;
        // The process was started not to hear it (nohup, for one).
        if (SIG_IGN == found.sa_handler) continue;
        struct sigaction action = {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        // Writes on the other threads go on through a signal.
        action.sa_flags = SA_RESTART;
        if (0 != sigaction(stop_signals[i], &action, &previousActions[i])) return false;
        replaced[i] = true;
    }
    return true;
}

// The pipe stays open: a handler that has begun may still write to it.
inline void removeStopHandler() {
    using namespace console_platform_detail;
    for (int i = 0; i < stop_signal_count; ++i) {
        if (replaced[i]) sigaction(stop_signals[i], &previousActions[i], nullptr);
        replaced[i] = false;
    }
}

// Nothing waits for it here: the process does not end when a handler
// returns.
inline void markStopped() {}

class report_signal {
public:
    report_signal() {
        if (!console_platform_detail::makePipe(m_ends)) m_ends[0] = m_ends[1] = -1;
    }
    ~report_signal() {
        for (const int end : m_ends) {
            if (end >= 0) close(end);
        }
    }
    report_signal(const report_signal&) = delete;
    report_signal& operator=(const report_signal&) = delete;

    // A full pipe has wakes enough waiting.
    void notify() {
        if (m_ends[1] < 0) return;
        const unsigned char report = 1;
        [[maybe_unused]] const ssize_t written = write(m_ends[1], &report, 1);
    }

    int readEnd() const { return m_ends[0]; }

    // Takes every report that came, so that the next wait waits.
    void take() {
        unsigned char reports[64];
        while (read(m_ends[0], reports, sizeof reports) > 0) {
        }
    }

private:
    int m_ends[2];
};

inline bool waitForStop(report_signal& reported, unsigned timeoutMs) {
    using namespace console_platform_detail;
    pollfd waitFor[] = {{stopPipeRead, POLLIN, 0}, {reported.readEnd(), POLLIN, 0}};
    const int woken = poll(waitFor, 2, static_cast<int>(timeoutMs));
    if (stopAsked.load()) return true;
    // A signal that is no stop request wakes it with EINTR, as a wait that
    // ends early.
    if (woken < 0 && EINTR != errno) {
        while (!stopAsked.load()) poll(waitFor, 1, -1);
        return true;
    }
    if (woken > 0 && 0 != (waitFor[1].revents & POLLIN)) reported.take();
    return false;
}

class line_file {
public:
    line_file() = default;
    ~line_file() { close(); }
    line_file(const line_file&) = delete;
    line_file& operator=(const line_file&) = delete;

    data_file_creation create(const std::string& name) {
        close();
        do {
            m_fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        } while (m_fd < 0 && EINTR == errno);
        if (m_fd < 0) return EEXIST == errno ? data_file_name_taken : data_file_not_created;
        m_end = 0;
        return data_file_created;
    }

    bool append(const std::string& line, std::error_code& reason) {
        reason.clear();
        std::size_t written = 0;
        while (written < line.size()) {
            const ssize_t n = write(m_fd, line.data() + written, line.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && EINTR == errno) continue;
            // Nothing written and no error would loop for ever.
            if (n < 0) reason.assign(errno, std::generic_category());
            if (written > 0) cutBack();
            return false;
        }
        m_end += static_cast<off_t>(written);
        return true;
    }

    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    // Shrinking is allowed at a file-size limit and on a full disk alike.
    void cutBack() {
        while (0 != ftruncate(m_fd, m_end) && EINTR == errno) {
        }
        lseek(m_fd, m_end, SEEK_SET);
    }

    int m_fd = -1;
    // Where the last whole line ends.
    off_t m_end = 0;
};

inline void deleteFile(const std::string& name) {
    unlink(name.c_str());
}

// As long as a computer name can be on Windows.
constexpr std::size_t max_computer_name_length = 15;

// The computer name a host name stands for: its first label, cut to the
// length of a Windows computer name, with every character that a computer
// name cannot hold replaced by '-'.
inline std::string computerNameOf(const char* szHostName) {
    std::string name;
    for (const char* p = szHostName;
         *p != '\0' && *p != '.' && name.size() < max_computer_name_length; ++p) {
        name += console_platform_detail::fitsComputerName(*p) ? *p : '-';
    }
    return name;
}

inline std::string computerName() {
    // Far more than HOST_NAME_MAX; the last byte stays a terminator.
    char szHostName[256] = {};
    if (0 != gethostname(szHostName, sizeof szHostName - 1)) return std::string();
    return computerNameOf(szHostName);
}

inline bool isConsole(standard_stream stream) {
    return 1 == isatty(standard_error == stream ? STDERR_FILENO : STDOUT_FILENO);
}

// A terminal takes escape sequences by itself.
class console_escapes {
public:
    bool enable() { return isConsole(standard_error); }
    void restore() {}
};

inline void sleepMilliseconds(unsigned milliseconds) {
    timespec left = {static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
    while (0 != nanosleep(&left, &left) && EINTR == errno) {
    }
}
