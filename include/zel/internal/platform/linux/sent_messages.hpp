// Sent messages: SendMessage and its relatives, and the running of messages
// sent to a thread's windows from other threads.
//
// A message sent to a window of the calling thread goes straight to its
// procedure. One sent to another thread's window waits in that thread's list
// and runs on that thread, inside its next PeekMessage or GetMessage (or
// while it waits for a send of its own); it is never handed out as a MSG.
#pragma once

#include "kernel_objects.hpp"
#include "last_error.hpp"
#include "thread_identity.hpp"
#include "types.hpp"
#include "user_objects.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace zel {
namespace internal {
namespace platform {

// Runs every message sent to the calling thread's windows, oldest first,
// messages that arrive meanwhile included. `lock` holds hub().lock, and is
// released while a procedure runs.
inline void run_sent_messages(std::unique_lock<std::mutex>& lock, message_queue& queue) {
    const DWORD self = current_thread_id();
    while (!queue.sent.empty()) {
        const sent_message_ref message = std::move(queue.sent.front());
        queue.sent.pop_front();
        const window_record* window = find_window(message->hwnd);
        if (!window || window->thread != self) {
            message->progress = sent_message::state::failed;
            announce_change();
            continue;
        }
        const WNDPROC procedure = window->procedure;
        message->progress = sent_message::state::running;
        lock.unlock();
        const LRESULT result =
            procedure ? procedure(message->hwnd, message->message, message->wparam, message->lparam)
                      : 0;
        lock.lock();
        message->result = result;
        message->progress = sent_message::state::answered;
        queue.last_look = monotonic_clock::now();
        announce_change();
    }
}

struct send_options {
    bool wait;                     // false: SendNotifyMessage
    bool run_incoming;             // run messages sent to this thread while waiting
    bool abort_if_hung;            // give up as soon as the receiver does not respond
    bool no_time_out_if_not_hung;  // the time-out counts only while it does not respond
    DWORD time_out_ms;             // INFINITE: none
};

inline send_options timeout_options(UINT flags, DWORD time_out_ms) {
    return send_options{true, (flags & SMTO_BLOCK) == 0, (flags & SMTO_ABORTIFHUNG) != 0,
                        (flags & SMTO_NOTIMEOUTIFNOTHUNG) != 0, time_out_ms};
}

constexpr send_options plain_send{true, true, false, false, INFINITE};
constexpr send_options notify_send{false, false, false, false, 0};

enum class send_outcome { answered, no_window, timed_out, receiver_gone };

// Sends one message to one window.
inline send_outcome send_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                 const send_options& how, LRESULT* result) {
    *result = 0;
    std::unique_lock<std::mutex> lock(hub().lock);
    const window_record* window = find_window(hwnd);
    if (!window) return send_outcome::no_window;
    const DWORD self = current_thread_id();
    if (window->thread == self) {
        const WNDPROC procedure = window->procedure;
        lock.unlock();
        *result = procedure ? procedure(hwnd, message, wparam, lparam) : 0;
        return send_outcome::answered;
    }

    const DWORD receiver = window->thread;
    const auto sent = std::make_shared<sent_message>(sent_message{hwnd, message, wparam, lparam});
    find_queue(receiver)->sent.push_back(sent);  // a window's thread has a queue
    announce_change();
    if (!how.wait) return send_outcome::answered;

    const monotonic_time deadline =
        how.time_out_ms == INFINITE
            ? monotonic_time::max()
            : monotonic_after(monotonic_clock::now(), std::int64_t{how.time_out_ms} * 1000000);
    for (;;) {
        if (sent->progress == sent_message::state::answered) {
            *result = sent->result;
            return send_outcome::answered;
        }
        if (sent->progress == sent_message::state::failed) return send_outcome::receiver_gone;
        message_queue* own = find_queue(self);
        if (how.run_incoming && own && !own->sent.empty()) {
            run_sent_messages(lock, *own);
            continue;
        }

        message_queue* receiving = find_queue(receiver);
        if (!receiving) return send_outcome::receiver_gone;
        message_queue& target = *receiving;
        const monotonic_time now = monotonic_clock::now();
        const bool hung = thread_hung(target, now);
        const bool expired = now >= deadline && (!how.no_time_out_if_not_hung || hung);
        if ((how.abort_if_hung && hung) || expired) {
            // A message not yet taken is withdrawn; one that runs already runs to its end.
            const auto waiting = std::find(target.sent.begin(), target.sent.end(), sent);
            if (waiting != target.sent.end()) target.sent.erase(waiting);
            return send_outcome::timed_out;
        }

        monotonic_time wake = now < deadline ? deadline : monotonic_time::max();
        if (how.abort_if_hung || how.no_time_out_if_not_hung) {
            // When the receiver would be hung at the earliest, if nothing changes before.
            const monotonic_time hung_at = (target.input_waits ? now : target.last_look) +
                                           hung_after + std::chrono::milliseconds(1);
            wake = std::min(wake, hung_at);
        }
        if (wake == monotonic_time::max()) {
            hub().changed.wait(lock);
        } else {
            hub().changed.wait_until(lock, wake);
        }
    }
}

// Messages from WM_USER to 0xBFFF mean something only to one window class,
// so they are never broadcast; system messages and registered ones are.
inline bool broadcast_reaches(UINT message) {
    return message < WM_USER || message >= 0xC000;
}

// The top-level windows as a broadcast finds them, oldest first.
inline std::vector<HWND> top_level_windows() {
    std::vector<HWND> found;
    std::lock_guard<std::mutex> guard(hub().lock);
    for (const auto& window : users().windows) {
        if (!window.second.child) found.push_back(window.first);
    }
    std::sort(found.begin(), found.end(), [](HWND a, HWND b) {
        return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
    });
    return found;
}

// Sends to one window, or to every top-level window one after the other for
// HWND_BROADCAST, and sets the last error as the Send functions report it.
// A broadcast reports no single window's outcome: it answers 1.
inline send_outcome send_or_broadcast(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                      const send_options& how, LRESULT* result) {
    if (hwnd != HWND_BROADCAST) {
        const send_outcome outcome = send_message(hwnd, message, wparam, lparam, how, result);
        switch (outcome) {
            case send_outcome::no_window:
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                break;
            case send_outcome::timed_out:
                SetLastError(ERROR_TIMEOUT);
                break;
            case send_outcome::receiver_gone:
                SetLastError(ERROR_ACCESS_DENIED);
                break;
            case send_outcome::answered:
                break;
        }
        return outcome;
    }
    if (broadcast_reaches(message)) {
        for (const HWND window : top_level_windows()) {
            LRESULT ignored;
            if (send_message(window, message, wparam, lparam, how, &ignored) ==
                send_outcome::timed_out) {
                SetLastError(ERROR_TIMEOUT);
            }
        }
    }
    *result = 1;
    return send_outcome::answered;
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

// Waits for the answer however long it takes, running messages sent to this
// thread meanwhile. 0 when the window does not exist or goes before it answers.
inline LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    using namespace zel::internal::platform;
    LRESULT result = 0;
    try {
        send_or_broadcast(hwnd, message, wparam, lparam, plain_send, &result);
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, LRESULT{0});
    }
    return result;
}

// A broadcast gives each window the whole time-out in turn. On a time-out
// the answer reads 0 and the last error ERROR_TIMEOUT; a message that the
// receiver has not yet taken by then is withdrawn.
inline LRESULT SendMessageTimeoutA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                   UINT flags, UINT time_out_ms, PDWORD_PTR result) {
    using namespace zel::internal::platform;
    LRESULT answer = 0;
    send_outcome outcome;
    try {
        outcome = send_or_broadcast(hwnd, message, wparam, lparam,
                                    timeout_options(flags, time_out_ms), &answer);
    } catch (const std::bad_alloc&) {
        outcome = send_outcome::receiver_gone;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (result) *result = static_cast<DWORD_PTR>(answer);
    return outcome == send_outcome::answered ? 1 : 0;
}

// Waits only for a window of the calling thread, whose procedure it calls.
inline BOOL SendNotifyMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    using namespace zel::internal::platform;
    LRESULT ignored;
    try {
        return send_or_broadcast(hwnd, message, wparam, lparam, notify_send, &ignored) ==
                       send_outcome::answered
                   ? TRUE
                   : FALSE;
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

}  // namespace win32
}  // namespace zel
