// The window manager's state: one message queue per thread that asked for
// one, the windows and the threads they belong to, and the watcher that
// turns a set system clock into WM_TIMECHANGE for the top-level windows.
// Queues and windows share the kernel objects' lock, so that one wait can
// cover handles and a queue.
#pragma once

#include "clocks.hpp"
#include "kernel_objects.hpp"
#include "thread_identity.hpp"
#include "types.hpp"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace zel {
namespace internal {
namespace platform {

struct posted_message {
    HWND hwnd;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    DWORD time;
    std::uint64_t serial;
};

// A message sent to a window of another thread. It waits in that thread's
// list until the thread next looks at its queue, and runs there; the sender
// (if it waits) watches `progress` for the answer.
struct sent_message {
    enum class state { waiting, running, answered, failed };

    HWND hwnd;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    state progress = state::waiting;
    LRESULT result = 0;
};

using sent_message_ref = std::shared_ptr<sent_message>;

struct message_queue {
    std::deque<posted_message> messages;
    // Sent messages not yet taken, oldest first.
    std::deque<sent_message_ref> sent;
    // Messages from this serial on arrived after the thread last looked at
    // its queue: the only ones that wake MsgWaitForMultipleObjects.
    std::uint64_t first_new = 0;
    // What tells a hung thread: when it last looked at its queue, and
    // whether it is waiting for input now.
    monotonic_time last_look = monotonic_clock::now();
    int input_waits = 0;
};

// Windows' measure: a thread that has not looked at its queue for five
// seconds, and is not waiting for input, does not respond.
constexpr std::chrono::seconds hung_after{5};

inline bool thread_hung(const message_queue& queue, monotonic_time now) {
    return queue.input_waits == 0 && now - queue.last_look > hung_after;
}

// Releases the senders of messages that will never run: they fail.
// Under hub().lock; the caller announces the change.
inline void fail_sent_messages(std::deque<sent_message_ref>& sent, HWND only = nullptr) {
    for (auto message = sent.begin(); message != sent.end();) {
        if (only && (*message)->hwnd != only) {
            ++message;
            continue;
        }
        (*message)->progress = sent_message::state::failed;
        message = sent.erase(message);
    }
}

struct window_record {
    DWORD thread;
    WNDPROC procedure;
    HWND parent;  // or owner, when not a child
    bool child;   // else top-level
    ATOM class_atom;
    bool destroying;
};

// Windows' default limit of posted messages per queue.
constexpr std::size_t posted_message_limit = 10000;

struct user_state {
    std::unordered_map<DWORD, message_queue> queues;
    std::unordered_map<HWND, window_record> windows;
    std::uintptr_t last_window = 0x10000;  // never reused, as handles
    std::uint64_t next_serial = 1;
};

inline void forget_vanished_threads_user_objects(DWORD forking_thread);

// Guarded by hub().lock.
inline user_state& users() {
    static user_state* state = [] {
        user_state* made = new user_state;
        hub_state_after_fork().store(forget_vanished_threads_user_objects);
        return made;
    }();
    return *state;
}

// In a forked child, under hub().lock: only the forking thread keeps its
// queue, with what was posted and sent to it, and its windows. The other
// threads' go, and whoever waits for a message sent to one of them is let go.
inline void forget_vanished_threads_user_objects(DWORD forking_thread) {
    user_state& state = users();
    for (auto queue = state.queues.begin(); queue != state.queues.end();) {
        if (queue->first == forking_thread) {
            ++queue;
            continue;
        }
        fail_sent_messages(queue->second.sent);
        queue = state.queues.erase(queue);
    }
    for (auto window = state.windows.begin(); window != state.windows.end();) {
        if (window->second.thread == forking_thread) {
            ++window;
        } else {
            window = state.windows.erase(window);
        }
    }
}

// Queues a message; false when the queue is full. Under hub().lock; the
// caller announces the change.
inline bool post_to_queue(message_queue& queue, HWND hwnd, UINT message, WPARAM wparam,
                          LPARAM lparam) {
    if (queue.messages.size() >= posted_message_limit) return false;
    queue.messages.push_back(
        {hwnd, message, wparam, lparam, GetTickCount(), users().next_serial++});
    return true;
}

inline void update_time_change_watcher();

// Removes a thread's queue and windows. Only the thread itself calls it, as
// it ends; its window procedures are not called any more, and whoever waits
// for a message sent to it is let go.
inline void release_thread_user_objects(DWORD thread) {
    bool top_level_gone = false;
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        user_state& state = users();
        const auto queue = state.queues.find(thread);
        if (queue != state.queues.end()) {
            fail_sent_messages(queue->second.sent);
            state.queues.erase(queue);
        }
        for (auto window = state.windows.begin(); window != state.windows.end();) {
            if (window->second.thread != thread) {
                ++window;
                continue;
            }
            top_level_gone = top_level_gone || !window->second.child;
            window = state.windows.erase(window);
        }
    }
    announce_change();
    if (top_level_gone) update_time_change_watcher();
}

// Ties the queue's life to its thread, also for threads that CreateThread did not start.
struct queue_owner {
    DWORD thread = 0;
    ~queue_owner() {
        if (thread) release_thread_user_objects(thread);
    }
};

// The calling thread's queue, created on first use. Under hub().lock.
inline message_queue& own_queue() {
    const DWORD thread = current_thread_id();
    thread_local queue_owner owner;
    owner.thread = thread;
    return users().queues[thread];
}

// Under hub().lock.
inline window_record* find_window(HWND hwnd) {
    const auto found = users().windows.find(hwnd);
    return found == users().windows.end() ? nullptr : &found->second;
}

// Under hub().lock.
inline message_queue* find_queue(DWORD thread) {
    const auto found = users().queues.find(thread);
    return found == users().queues.end() ? nullptr : &found->second;
}

// Sends WM_TIMECHANGE to every top-level window, as Windows does when the
// system time is set, without waiting for any of them: each hears of it
// inside its thread's next PeekMessage or GetMessage. A window that still
// has one waiting gets no second one, so a thread that never looks at its
// queue does not gather them. The watcher calls it; tests call it directly.
inline void broadcast_time_change() {
    try {
        std::lock_guard<std::mutex> guard(hub().lock);
        for (const auto& window : users().windows) {
            if (window.second.child) continue;
            message_queue* queue = find_queue(window.second.thread);
            if (!queue) continue;
            const bool waiting = std::any_of(
                queue->sent.begin(), queue->sent.end(), [&](const sent_message_ref& sent) {
                    return sent->hwnd == window.first && sent->message == WM_TIMECHANGE;
                });
            if (!waiting) {
                queue->sent.push_back(std::make_shared<sent_message>(
                    sent_message{window.first, WM_TIMECHANGE, 0, 0}));
            }
        }
    } catch (const std::bad_alloc&) {
        // The windows that were reached have it; the others hear of the next change.
    }
    announce_change();
}

// Arms `timer` so that a discontinuous change of CLOCK_REALTIME cancels it;
// true when such a change happened since the timer was last armed or read.
inline bool arm_clock_set_timer(int timer) {
    itimerspec spec{};
    clock_gettime(CLOCK_REALTIME, &spec.it_value);
    spec.it_value.tv_sec += 365 * 24 * 3600;  // far enough never to expire
    return timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) !=
               0 &&
           errno == ECANCELED;
}

inline void watch_time_changes(int timer, int stop) {
    for (;;) {
        if (arm_clock_set_timer(timer)) broadcast_time_change();
        pollfd fds[2] = {{timer, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            std::uint64_t expiries = 0;
            if (read(timer, &expiries, sizeof expiries) < 0 && errno == ECANCELED) {
                broadcast_time_change();
            }
        } else if (fds[0].revents != 0) {
            return;  // the timer broke; don't spin on it
        }
    }
}

struct time_change_watcher {
    std::mutex control;  // taken before hub().lock, never inside it
    std::thread thread;
    int timer = -1;
    int stop = -1;
};

// The watcher as its fork handlers reach it (see made_hub).
inline std::atomic<time_change_watcher*>& made_watcher() {
    static std::atomic<time_change_watcher*> made{nullptr};
    return made;
}

inline void forget_watcher_in_child();

inline time_change_watcher& watcher() {
    static time_change_watcher* instance = [] {
        // The hub registers its fork handlers first, so that ours take the
        // control mutex before its lock is taken, as everywhere.
        hub();
        time_change_watcher* made = new time_change_watcher;
        made_watcher().store(made);
        pthread_atfork([] { made_watcher().load()->control.lock(); },
                       [] { made_watcher().load()->control.unlock(); }, forget_watcher_in_child);
        return made;
    }();
    return *instance;
}

inline void close_watcher_files(time_change_watcher& w) {
    if (w.timer >= 0) close(w.timer);
    if (w.stop >= 0) close(w.stop);
    w.timer = w.stop = -1;
}

// The watcher thread is not there in the child, and its std::thread, still
// joinable, must not be destroyed: a fresh one takes its place. The child
// closes its copies of the watcher's files, so that its next top-level
// window starts a watcher of its own; until then its windows hear of no
// time change.
inline void forget_watcher_in_child() {
    time_change_watcher& w = *made_watcher().load();
    new (&w.thread) std::thread;
    close_watcher_files(w);
    w.control.unlock();
}

// Runs the watcher exactly while top-level windows exist. Each call looks at
// the windows as they are, so racing creations and destructions settle correctly.
inline void update_time_change_watcher() {
    time_change_watcher& w = watcher();
    std::lock_guard<std::mutex> control(w.control);
    bool wanted = false;
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        for (const auto& window : users().windows) wanted = wanted || !window.second.child;
    }
    if (wanted == w.thread.joinable()) return;
    if (!wanted) {
        const std::uint64_t one = 1;
        // An eventfd far from its maximum count cannot refuse this.
        [[maybe_unused]] const ssize_t written = write(w.stop, &one, sizeof one);
        w.thread.join();
        close_watcher_files(w);
        return;
    }
    // Without a watcher, windows still work; they just hear of no time change.
    w.timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    w.stop = eventfd(0, EFD_CLOEXEC);
    if (w.timer < 0 || w.stop < 0) {
        close_watcher_files(w);
        return;
    }
    try {
        w.thread = std::thread(watch_time_changes, w.timer, w.stop);
    } catch (const std::system_error&) {
        close_watcher_files(w);
    }
}

// For tests: whether the watcher thread runs.
inline bool time_change_watcher_running() {
    time_change_watcher& w = watcher();
    std::lock_guard<std::mutex> control(w.control);
    return w.thread.joinable();
}

}  // namespace platform
}  // namespace internal
}  // namespace zel
