// The tuner thread on Windows: a thread with a hidden top-level window, so
// that the system's WM_TIMECHANGE reaches it, waiting in
// MsgWaitForMultipleObjects on two waitable timers and its message queue.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstdio>

#include "../../numeric.hpp"
#include "../platform_types.hpp"
#include "windows.hpp"

namespace zel {
namespace internal {
namespace native {

// A relative due time: negative, in 100-ns units, rounded half up.
inline std::int64_t to_due_time(const double& seconds) noexcept {
    return -round_to_int64(10000000.0 * seconds);
}

// QS_ALLINPUT as the first Win32 versions defined it: key, mouse-move,
// mouse-button, posted, timer, paint, sent and hot-key input. Sent messages
// matter most: that is how WM_TIMECHANGE arrives.
constexpr DWORD tuner_wake_mask = 0xFF;

// A window class named by its atom, as MAKEINTATOM gives it, but always of
// the ANSI type that CreateWindowExA takes: under UNICODE the macro gives a
// wide string type.
inline LPCSTR class_atom_name(ATOM atom) noexcept {
    return reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(atom));
}

// A kernel handle closed by its owner's destruction.
class owned_handle {
public:
    explicit owned_handle(HANDLE handle) noexcept : m_handle(handle) {}
    ~owned_handle() { reset(NULL); }
    owned_handle(const owned_handle&) = delete;
    owned_handle& operator=(const owned_handle&) = delete;

    HANDLE get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return NULL != m_handle; }

    void reset(HANDLE handle) noexcept {
        if (NULL != m_handle) CloseHandle(m_handle);
        m_handle = handle;
    }

private:
    HANDLE m_handle;
};

class tuner_thread {
public:
    tuner_thread() noexcept
        : m_tuner_done(CreateEventA(NULL, TRUE, FALSE, NULL)),
          m_tuner_ready(CreateEventA(NULL, TRUE, FALSE, NULL)),
          m_check_timer(CreateWaitableTimerA(NULL, FALSE, NULL)),
          m_tune_timer(CreateWaitableTimerA(NULL, TRUE, NULL)),
          m_tuner_thread(NULL) {}

    tuner_thread(const tuner_thread&) = delete;
    tuner_thread& operator=(const tuner_thread&) = delete;

    const char* creation_failure() const noexcept {
        if (!m_tuner_done || !m_tuner_ready) return "Failed to create event";
        if (!m_check_timer || !m_tune_timer) return "Failed to create timers";
        return nullptr;
    }

    // The constructor of the synchronizer does not wait for the thread: in
    // a DLL's initialiser the loader lock keeps a new thread from starting
    // until the initialiser has returned. The handle stays open so that
    // stop() can tell a thread that is still starting from one that is gone.
    //
    // The module whose code the thread runs is pinned first: were it a DLL
    // that its user frees, its destructors would run under the loader lock,
    // where a thread can neither start nor finish, and they could not stop
    // the thread before its code is unmapped. Pinned, the DLL stays until the
    // process exits, and ExitProcess ends the thread before the destructor
    // runs. A failed pin leaves that case as it was, and nothing else.
    bool start(void (*run)(void*), void* context) noexcept {
        m_run = run;
        m_context = context;
        HMODULE module = NULL;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCSTR>(reinterpret_cast<ULONG_PTR>(&thread_proc)),
                           &module);
        m_in_program = NULL != module && module == GetModuleHandleA(NULL);
        DWORD thread_id = 0;
        m_tuner_thread.reset(CreateThread(NULL, 0, &thread_proc, this, 0, &thread_id));
        m_tuner_thread_id = thread_id;
        return static_cast<bool>(m_tuner_thread);
    }

    // The quit travels through the thread's queue, which exists only once
    // the thread runs; so first wait until it can take the quit, or has
    // ended (ExitProcess ends it without notice before a DLL's destructors
    // run). Nothing the thread uses goes before it says it is done.
    //
    // In the program's own module stop() runs from exit(), never under the
    // loader lock, so it waits on until the thread has ended: returned
    // earlier, it would let ExitProcess kill the thread in the middle of its
    // own exit, and Wine's teardown of a thread killed there can deadlock
    // (the wineserver then kills the process) or crash. In a DLL the
    // destructor runs under the loader lock, which a thread needs to end.
    void stop() noexcept {
        if (!m_tuner_thread) return;
        const HANDLE ready_or_ended[2] = {m_tuner_ready.get(), m_tuner_thread.get()};
        if (WaitForMultipleObjects(2, ready_or_ended, FALSE, INFINITE) == WAIT_OBJECT_0 &&
            PostThreadMessageA(m_tuner_thread_id, WM_QUIT, 0, 0)) {
            const HANDLE done_or_ended[2] = {m_tuner_done.get(), m_tuner_thread.get()};
            WaitForMultipleObjects(2, done_or_ended, FALSE, INFINITE);
            if (m_in_program) WaitForSingleObject(m_tuner_thread.get(), INFINITE);
        }
        m_tuner_thread.reset(NULL);
    }

    void arm_check(double delay) noexcept { arm(m_check_timer.get(), delay); }
    void arm_round(double delay) noexcept { arm(m_tune_timer.get(), delay); }

    // Everything queued is taken first: a time change and a quit come before
    // the timers, whatever their order.
    tuner_event wait() noexcept {
        DWORD woken = WAIT_OBJECT_0 + 2;
        if (!m_quit_pending && !m_time_change_pending) {
            const HANDLE timers[2] = {m_check_timer.get(), m_tune_timer.get()};
            woken = MsgWaitForMultipleObjects(2, timers, FALSE, tuner_wait_ms, tuner_wake_mask);
        }
        take_messages(false);
        if (m_time_change_pending) {
            m_time_change_pending = false;
            return tuner_event::time_changed;
        }
        if (m_quit_pending) return tuner_event::quit;
        switch (woken) {
            case WAIT_OBJECT_0:
                return tuner_event::check;
            case WAIT_OBJECT_0 + 1:
                return tuner_event::round;
            case WAIT_OBJECT_0 + 2:
            case WAIT_TIMEOUT:
                return tuner_event::timeout;
            default:
                assert(false && "Unexpected wait result");
                return tuner_event::quit;
        }
    }

    // Stops at a quit, which stays pending; what is queued behind it stays
    // queued for the next wait.
    bool take_time_change() noexcept {
        if (!m_quit_pending) take_messages(true);
        const bool changed = m_time_change_pending;
        m_time_change_pending = false;
        return changed;
    }

private:
    static void arm(HANDLE timer, double delay) noexcept {
        LARGE_INTEGER due;
        due.QuadPart = to_due_time(delay);
        SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE);
    }

    // Runs what the thread's windows are sent, and dispatches what else
    // comes. `in_round` stops at the first time change or quit, leaving the
    // rest queued for the next wait.
    void take_messages(bool in_round) noexcept {
        MSG msg;
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                m_quit_pending = true;
                if (in_round) return;
                continue;
            }
            if (msg.message == WM_TIMECHANGE) {
                m_time_change_pending = true;
                if (in_round) return;
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }

    // Windows sends WM_TIMECHANGE to every top-level window: it goes straight
    // to the window procedure and never through the queue, where wait() and
    // take_time_change() look for it. So it is queued here.
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_TIMECHANGE) {
            PostThreadMessageA(GetCurrentThreadId(), WM_TIMECHANGE, 0, 0);
            return 0;
        }
        return DefWindowProcA(window, message, wparam, lparam);
    }

    static DWORD WINAPI thread_proc(LPVOID parameter) {
        tuner_thread& self = *static_cast<tuner_thread*>(parameter);
        // A class of its own for every synchronizer and every run.
        char szWndClass[64];
        std::snprintf(szWndClass, sizeof szWndClass, "synchronizer_window:%lu:%p",
                      static_cast<unsigned long>(GetTickCount()), parameter);
        WNDCLASSA wc;
        wc.style = 0;
        wc.lpfnWndProc = &window_proc;
        wc.cbClsExtra = 0;
        wc.cbWndExtra = 0;
        wc.hInstance = GetModuleHandleA(NULL);
        wc.hIcon = NULL;
        wc.hCursor = NULL;
        wc.hbrBackground = NULL;
        wc.lpszMenuName = NULL;
        wc.lpszClassName = szWndClass;

        // Hidden and top-level, so that messages for top-level windows, such
        // as WM_TIMECHANGE, reach this thread.
        const ATOM window_class = RegisterClassA(&wc);
        HWND hTunerWnd = CreateWindowExA(0, class_atom_name(window_class), "synchronizer_window", 0,
                                         CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                         NULL, NULL, GetModuleHandleA(NULL), NULL);
        assert(NULL != hTunerWnd);

        // The queue exists from the thread's first message call; make sure of
        // it even without a window, then let a waiting stop() post.
        MSG msg;
        PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE);
        SetEvent(self.m_tuner_ready.get());

        self.m_run(self.m_context);

        // Everything is released before the thread says it is done: right
        // after that the owner may free the upkeep, and when a DLL is being
        // unloaded, its code too. A long-lived program that makes many
        // synchronizers would otherwise run out of class atoms.
        if (NULL != hTunerWnd) DestroyWindow(hTunerWnd);
        if (0 != window_class) UnregisterClassA(szWndClass, GetModuleHandleA(NULL));
        SetEvent(self.m_tuner_done.get());
        return 0;
    }

    owned_handle m_tuner_done;
    owned_handle m_tuner_ready;
    owned_handle m_check_timer;
    owned_handle m_tune_timer;
    owned_handle m_tuner_thread;
    DWORD m_tuner_thread_id = 0;
    bool m_in_program = false;
    void (*m_run)(void*) = nullptr;
    void* m_context = nullptr;
    // The tuner thread's own.
    bool m_quit_pending = false;
    bool m_time_change_pending = false;
};

}  // namespace native
}  // namespace internal
}  // namespace zel
