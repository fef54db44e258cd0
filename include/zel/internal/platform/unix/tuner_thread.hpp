// The tuner thread on Linux, and one poll over everything that wakes it:
// two CLOCK_MONOTONIC timers (the periodic check and the next round), a
// CLOCK_REALTIME timer that the kernel cancels whenever the system time is
// set, and an event for the quit. No other thread, no signal.
#pragma once

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "../platform_types.hpp"

namespace zel {
namespace internal {
namespace native {

inline timespec timespec_of(double seconds) noexcept {
    // Never 0, which would disarm; never beyond what the kernel takes.
    if (!(seconds > 1e-9)) seconds = 1e-9;
    if (seconds > 1e9) seconds = 1e9;
    const auto ns = static_cast<std::int64_t>(seconds * 1e9 + 0.5);
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Reads an expiry count or event value; false when there was none after all.
inline bool consume(int fd) noexcept {
    std::uint64_t value = 0;
    for (;;) {
        const ssize_t got = read(fd, &value, sizeof value);
        if (got == static_cast<ssize_t>(sizeof value)) return true;
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}

class tuner_thread {
public:
    tuner_thread() noexcept
        : m_quit(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          m_check(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
          m_round(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
          m_time_change(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {
        if (m_time_change >= 0) watch_time_changes();
    }

    ~tuner_thread() {
        for (const int fd : {m_quit, m_check, m_round, m_time_change}) {
            if (fd >= 0) close(fd);
        }
    }

    tuner_thread(const tuner_thread&) = delete;
    tuner_thread& operator=(const tuner_thread&) = delete;

    const char* creation_failure() const noexcept {
        if (m_quit < 0) return "Failed to create event";
        if (m_check < 0 || m_round < 0 || m_time_change < 0) return "Failed to create timers";
        return nullptr;
    }

    // The thread takes no signal: they are the program's, and one meant for
    // a thread of its own that waits for it must not land here.
    bool start(void (*run)(void*), void* context) noexcept {
        m_run = run;
        m_context = context;
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        m_started = pthread_create(&m_thread, nullptr, &thread_main, this) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        m_owner = getpid();
        return m_started;
    }

    // The quit stays readable, so every later wait sees it too. A forked
    // child has no tuner thread: there is nothing to wait for.
    void stop() noexcept {
        if (!m_started) return;
        m_started = false;
        if (getpid() != m_owner) return;
        request_quit();
        pthread_join(m_thread, nullptr);
    }

    // From any thread; stop() also waits for the thread.
    void request_quit() noexcept {
        const std::uint64_t one = 1;
        while (write(m_quit, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void arm_check(double delay) noexcept { arm(m_check, delay); }
    void arm_round(double delay) noexcept { arm(m_round, delay); }

    tuner_event wait() noexcept {
        for (;;) {
            pollfd fds[4] = {{m_time_change, POLLIN, 0},
                             {m_quit, POLLIN, 0},
                             {m_check, POLLIN, 0},
                             {m_round, POLLIN, 0}};
            const int ready = poll(fds, 4, tuner_wait_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return tuner_event::timeout;
            if (fds[0].revents && take_time_change()) return tuner_event::time_changed;
            if (fds[1].revents) return tuner_event::quit;
            if (fds[2].revents && consume(m_check)) return tuner_event::check;
            if (fds[3].revents && consume(m_round)) return tuner_event::round;
        }
    }

    // The kernel cancels the watch, and its read fails with ECANCELED, when
    // the system time is set; an expiry (the clock set beyond it) says the
    // same. Either way the watch is armed again.
    bool take_time_change() noexcept {
        std::uint64_t expiries = 0;
        ssize_t got;
        do {
            got = read(m_time_change, &expiries, sizeof expiries);
        } while (got < 0 && errno == EINTR);
        const bool changed =
            got == static_cast<ssize_t>(sizeof expiries) || (got < 0 && errno == ECANCELED);
        if (changed) watch_time_changes();
        return changed;
    }

    // For tests, which must not set the system time: the watch, to make it
    // expire at once.
    int time_change_descriptor() const noexcept { return m_time_change; }

private:
    static void* thread_main(void* self) {
        tuner_thread& u = *static_cast<tuner_thread*>(self);
        pthread_setname_np(pthread_self(), "zel tuner");
        u.m_run(u.m_context);
        return nullptr;
    }

    static void arm(int timer, double delay) noexcept {
        const itimerspec spec = {timespec{0, 0}, timespec_of(delay)};
        timerfd_settime(timer, 0, &spec, nullptr);
    }

    // Ten years ahead: only a set clock ever reaches it.
    void watch_time_changes() noexcept {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        itimerspec spec = {timespec{0, 0}, now};
        spec.it_value.tv_sec += 10 * 366 * 86400;
        timerfd_settime(m_time_change, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
    }

    int m_quit;
    int m_check;
    int m_round;
    int m_time_change;
    void (*m_run)(void*) = nullptr;
    void* m_context = nullptr;
    pthread_t m_thread{};
    bool m_started = false;
    pid_t m_owner = 0;
};

}  // namespace native
}  // namespace internal
}  // namespace zel
