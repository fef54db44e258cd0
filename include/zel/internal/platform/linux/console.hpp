// Console control handlers, fed by SIGINT (Ctrl-C), SIGHUP (the terminal
// went away) and SIGTERM (shutdown).
//
// The signal handler only writes the signal number into a pipe. A dispatcher
// thread reads it and runs the handler chain of each event on a thread of
// its own, as Windows does, so handlers may block, take locks and overlap.
#pragma once

#include "last_error.hpp"
#include "types.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zel {
namespace internal {
namespace platform {

constexpr int console_signals[] = {SIGINT, SIGHUP, SIGTERM};
constexpr int console_signal_count = sizeof console_signals / sizeof console_signals[0];

struct console_control {
    std::mutex lock;
    std::vector<PHANDLER_ROUTINE> handlers;  // called from the back
    bool ignore_ctrl_c = false;
    // The dispositions found before ours replaced them, per console_signals entry.
    struct sigaction previous[console_signal_count];
    bool replaced[console_signal_count] = {};
    int pipe_read = -1;
    sigset_t mask_before_fork;  // the forking thread's, while it forks
};

// The control as its fork handlers reach it: they are registered while it
// is made, and must not wait on the guard of that making.
inline std::atomic<console_control*>& made_console() {
    static std::atomic<console_control*> made{nullptr};
    return made;
}

inline void hold_console_for_fork();
inline void release_console_after_fork();
inline void forget_console_in_child();

inline console_control& console() {
    static console_control* instance = [] {
        console_control* made = new console_control;
        made_console().store(made);
        pthread_atfork(hold_console_for_fork, release_console_after_fork, forget_console_in_child);
        return made;
    }();
    return *instance;
}

// The signal handler's only access to state: a lock-free atomic.
inline std::atomic<int>& console_signal_pipe() {
    static std::atomic<int> write_end{-1};
    return write_end;
}

inline void on_console_signal(int signal) {
    const int saved_errno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    const int pipe = console_signal_pipe().load(std::memory_order_relaxed);
    if (pipe >= 0) {
        // A full pipe drops the event; hundreds are already waiting then.
        [[maybe_unused]] const ssize_t written = write(pipe, &number, 1);
    }
    errno = saved_errno;
}

inline DWORD console_event_of(int signal) {
    switch (signal) {
        case SIGINT:
            return CTRL_C_EVENT;
        case SIGHUP:
            return CTRL_CLOSE_EVENT;
        default:
            return CTRL_SHUTDOWN_EVENT;
    }
}

// What Windows' default handler does: the process ends, here as the signal
// would have ended it.
[[noreturn]] inline void end_process_by(int signal) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

// On the event's own thread: handlers from the last registered on, until one
// returns TRUE.
inline void run_console_handlers(int signal) {
    std::vector<PHANDLER_ROUTINE> chain;
    {
        console_control& control = console();
        std::lock_guard<std::mutex> guard(control.lock);
        if (signal == SIGINT && control.ignore_ctrl_c) return;
        chain = control.handlers;
    }
    const DWORD event = console_event_of(signal);
    for (auto handler = chain.rbegin(); handler != chain.rend(); ++handler) {
        if ((*handler)(event)) return;
    }
    end_process_by(signal);
}

inline void dispatch_console_events(int pipe) {
    for (;;) {
        unsigned char number;
        const ssize_t got = read(pipe, &number, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) return;
        const int signal = number;
        try {
            std::thread(run_console_handlers, signal).detach();
        } catch (const std::system_error&) {
            run_console_handlers(signal);  // late rather than never
        }
    }
}

// Starts the dispatcher once; it lives as long as the process. Under control.lock.
inline bool start_console_dispatcher(console_control& control) {
    if (control.pipe_read >= 0) return true;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    // The signal handler must never block.
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    try {
        std::thread(dispatch_console_events, ends[0]).detach();
    } catch (const std::system_error&) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    control.pipe_read = ends[0];
    console_signal_pipe().store(ends[1], std::memory_order_relaxed);
    return true;
}

// Puts in place what the registrations ask for: ours while handlers exist,
// SIG_IGN for SIGINT while Ctrl-C is ignored, otherwise what was there
// before. A signal found ignored stays ignored: the process was started not
// to hear it (nohup, for one), and a handler must not undo that. Under
// control.lock.
inline void apply_console_dispositions(console_control& control) {
    for (int i = 0; i < console_signal_count; ++i) {
        const int signal = console_signals[i];
        if (!control.replaced[i]) sigaction(signal, nullptr, &control.previous[i]);
        const bool found_ignored = control.previous[i].sa_handler == SIG_IGN;
        struct sigaction action = {};
        sigemptyset(&action.sa_mask);
        if (signal == SIGINT && control.ignore_ctrl_c) {
            action.sa_handler = SIG_IGN;
        } else if (!control.handlers.empty() && !found_ignored) {
            action.sa_handler = on_console_signal;
            action.sa_flags = SA_RESTART;
        } else {
            if (control.replaced[i]) sigaction(signal, &control.previous[i], nullptr);
            control.replaced[i] = false;
            continue;
        }
        sigaction(signal, &action, control.replaced[i] ? nullptr : &control.previous[i]);
        control.replaced[i] = true;
    }
}

// Console signals stay pending on the forking thread while it forks: one
// that reached the child before its handler has run would go through the
// shared pipe to the parent's dispatcher.
inline void hold_console_for_fork() {
    console_control& control = *made_console().load();
    control.lock.lock();
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : console_signals) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &control.mask_before_fork);
}

inline void release_console_after_fork() {
    console_control& control = *made_console().load();
    pthread_sigmask(SIG_SETMASK, &control.mask_before_fork, nullptr);
    control.lock.unlock();
}

// The dispatcher thread is not there in the child. Like a new process, the
// child starts without handlers, with the dispositions found before ours
// (Ctrl-C stays ignored if it was, as a new process inherits that), and its
// first SetConsoleCtrlHandler starts a dispatcher and a pipe of its own.
inline void forget_console_in_child() {
    console_control& control = *made_console().load();
    const int pipe_write = console_signal_pipe().exchange(-1);
    if (pipe_write >= 0) close(pipe_write);
    if (control.pipe_read >= 0) close(control.pipe_read);
    control.pipe_read = -1;
    control.handlers.clear();
    apply_console_dispositions(control);
    release_console_after_fork();
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

// (NULL, TRUE) makes the process ignore Ctrl-C, (NULL, FALSE) undoes that.
inline BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    using namespace zel::internal::platform;
    console_control& control = console();
    std::lock_guard<std::mutex> guard(control.lock);
    if (!handler) {
        control.ignore_ctrl_c = add != FALSE;
    } else if (add) {
        if (!start_console_dispatcher(control)) return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        control.handlers.push_back(handler);
    } else {
        const auto found = std::find(control.handlers.rbegin(), control.handlers.rend(), handler);
        if (found == control.handlers.rend()) return fail(ERROR_INVALID_PARAMETER, FALSE);
        control.handlers.erase(std::next(found).base());
    }
    apply_console_dispositions(control);
    return TRUE;
}

}  // namespace win32
}  // namespace zel
