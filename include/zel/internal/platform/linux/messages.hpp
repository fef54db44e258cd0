// Message queues: posting, reading (which first runs the messages sent to
// the thread's windows), dispatching to window procedures, and waiting for
// input together with kernel objects.
// There is no input device, so posted and sent messages are the only input.
#pragma once

#include "kernel_objects.hpp"
#include "last_error.hpp"
#include "sent_messages.hpp"
#include "thread_identity.hpp"
#include "types.hpp"
#include "user_objects.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zel {
namespace internal {
namespace platform {

// The hwnd filter of PeekMessage and GetMessage that selects thread messages.
inline HWND thread_messages_only() {
    return reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));
}

inline bool message_matches(const posted_message& message, HWND hwnd, UINT first, UINT last) {
    if (hwnd == thread_messages_only()) {
        if (message.hwnd) return false;
    } else if (hwnd && message.hwnd != hwnd) {
        return false;
    }
    return (first == 0 && last == 0) || (message.message >= first && message.message <= last);
}

inline bool valid_message_filter(HWND hwnd) {
    return !hwnd || hwnd == thread_messages_only() || find_window(hwnd);
}

// Looks at the calling thread's queue, which makes everything in it old
// input. Under hub().lock.
inline bool take_message(LPMSG msg, HWND hwnd, UINT first, UINT last, bool remove) {
    message_queue& queue = own_queue();
    queue.first_new = users().next_serial;
    queue.last_look = monotonic_clock::now();
    const auto found = std::find_if(
        queue.messages.begin(), queue.messages.end(),
        [&](const posted_message& message) { return message_matches(message, hwnd, first, last); });
    if (found == queue.messages.end()) return false;
    *msg = MSG{found->hwnd, found->message, found->wparam, found->lparam, found->time, POINT{0, 0}};
    if (remove) queue.messages.erase(found);
    return true;
}

constexpr DWORD posted_input = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;

// Counts the thread as waiting for input while it lives: such a thread is
// not hung, however long it waits. Under hub().lock, as is its end.
class input_wait {
public:
    explicit input_wait(message_queue& queue) : m_queue(queue) { ++m_queue.input_waits; }
    ~input_wait() {
        --m_queue.input_waits;
        m_queue.last_look = monotonic_clock::now();
    }
    input_wait(const input_wait&) = delete;
    input_wait& operator=(const input_wait&) = delete;

private:
    message_queue& m_queue;
};

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

inline BOOL PostThreadMessageA(DWORD thread, UINT message, WPARAM wparam, LPARAM lparam) {
    using namespace zel::internal::platform;
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        user_state& state = users();
        const auto queue = state.queues.find(thread);
        if (queue == state.queues.end()) return fail(ERROR_INVALID_THREAD_ID, FALSE);
        if (!post_to_queue(queue->second, nullptr, message, wparam, lparam)) {
            return fail(ERROR_NOT_ENOUGH_QUOTA, FALSE);
        }
    }
    announce_change();
    return TRUE;
}

// A null hwnd posts a thread message to the calling thread.
inline BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    using namespace zel::internal::platform;
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        message_queue* queue;
        if (!hwnd) {
            queue = &own_queue();
        } else {
            const window_record* window = find_window(hwnd);
            if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
            queue = &users().queues[window->thread];
        }
        if (!post_to_queue(*queue, hwnd, message, wparam, lparam)) {
            return fail(ERROR_NOT_ENOUGH_QUOTA, FALSE);
        }
    }
    announce_change();
    return TRUE;
}

// Runs the messages sent to the thread's windows, whatever the filter, and
// then looks for a posted one.
inline BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT first, UINT last, UINT flags) {
    using namespace zel::internal::platform;
    if (!msg) return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::unique_lock<std::mutex> lock(hub().lock);
    if (!valid_message_filter(hwnd)) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    run_sent_messages(lock, own_queue());
    if (!valid_message_filter(hwnd)) return FALSE;  // a sent message destroyed the window
    return take_message(msg, hwnd, first, last, (flags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

// Waits for a posted message, running sent ones as they come. 0 for
// WM_QUIT, -1 on error, else non-zero.
inline BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT first, UINT last) {
    using namespace zel::internal::platform;
    if (!msg) return fail(ERROR_INVALID_PARAMETER, -1);
    std::unique_lock<std::mutex> lock(hub().lock);
    message_queue& queue = own_queue();
    for (;;) {
        if (!valid_message_filter(hwnd)) return fail(ERROR_INVALID_WINDOW_HANDLE, -1);
        run_sent_messages(lock, queue);
        if (!valid_message_filter(hwnd)) continue;
        if (take_message(msg, hwnd, first, last, true)) return msg->message == WM_QUIT ? 0 : TRUE;
        const input_wait waiting(queue);
        hub().changed.wait(lock);
    }
}

// No keyboard, so nothing to translate.
inline BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

// Thread messages (null hwnd) have no procedure to go to.
inline LRESULT DispatchMessageA(const MSG* msg) {
    using namespace zel::internal::platform;
    if (!msg || !msg->hwnd) return 0;
    WNDPROC procedure;
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        const window_record* window = find_window(msg->hwnd);
        if (!window || window->thread != current_thread_id()) {
            return fail(ERROR_INVALID_WINDOW_HANDLE, LRESULT{0});
        }
        procedure = window->procedure;
    }
    // Outside the lock: the procedure may post, wait or destroy windows.
    return procedure ? procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

// Waits for any one handle (tested first, lowest index first), for posted
// messages that are new since the thread last looked at its queue, or for
// messages sent to its windows (which it leaves for PeekMessage to run).
inline DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* list, BOOL wait_all, DWORD ms,
                                       DWORD wake_mask) {
    using namespace zel::internal::platform;
    if (count >= MAXIMUM_WAIT_OBJECTS || (count && !list)) {
        return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
    if (wait_all) return fail(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    std::unique_lock<std::mutex> lock(hub().lock);
    std::vector<object_ref> objects;
    if (!find_objects(count, list, &objects)) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    message_queue& queue = own_queue();  // only this thread can remove it
    const bool wants_posted = (wake_mask & posted_input) != 0;
    const bool wants_sent = (wake_mask & QS_SENDMESSAGE) != 0;
    DWORD result;
    {
        const input_wait waiting(queue);
        result = wait_for_any(lock, objects, ms, [&] {
            return (wants_posted && !queue.messages.empty() &&
                    queue.messages.back().serial >= queue.first_new) ||
                   (wants_sent && !queue.sent.empty());
        });
    }
    if (result == count) queue.first_new = users().next_serial;
    return result;
}

}  // namespace win32
}  // namespace zel
