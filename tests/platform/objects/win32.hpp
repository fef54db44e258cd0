// What the tests of the Win32 objects share: the API itself (the system's
// on Windows, zel's on Linux) and a few helpers.
#pragma once

#include <zel/win32.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "host_system.hpp"

namespace zel_test {

// Guard against hangs only: every wait in these tests should end at once.
constexpr DWORD hang_guard_ms = 10000;

// A thread made with CreateThread that runs a function object.
class win32_thread {
public:
    explicit win32_thread(std::function<DWORD()> body) : m_body(std::move(body)) {
        m_handle = CreateThread(nullptr, 0, &win32_thread::run, this, 0, &m_id);
    }
    ~win32_thread() {
        if (m_handle) {
            WaitForSingleObject(m_handle, INFINITE);
            CloseHandle(m_handle);
        }
    }
    win32_thread(const win32_thread&) = delete;
    win32_thread& operator=(const win32_thread&) = delete;

    HANDLE handle() const { return m_handle; }
    DWORD id() const { return m_id; }
    // True when the thread has ended within the hang guard.
    bool join() { return WaitForSingleObject(m_handle, hang_guard_ms) == WAIT_OBJECT_0; }

private:
    static DWORD WINAPI run(LPVOID self) { return static_cast<win32_thread*>(self)->m_body(); }

    std::function<DWORD()> m_body;
    HANDLE m_handle = nullptr;
    DWORD m_id = 0;
};

// An event handle that closes itself.
class event {
public:
    explicit event(bool manual_reset = true, bool initial_state = false)
        : m_handle(CreateEventA(nullptr, manual_reset, initial_state, nullptr)) {}
    ~event() { CloseHandle(m_handle); }
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    HANDLE get() const { return m_handle; }
    void set() const { SetEvent(m_handle); }
    bool wait(DWORD ms = hang_guard_ms) const {
        return WaitForSingleObject(m_handle, ms) == WAIT_OBJECT_0;
    }

private:
    HANDLE m_handle;
};

// A window class of its own for each use. At the end it destroys the windows
// it made that are still there (a failed test leaves none behind) and goes.
class window_class {
public:
    explicit window_class(WNDPROC procedure) {
        static std::atomic<int> serial{0};
        std::snprintf(m_name, sizeof m_name, "zel_objects_test_%d", ++serial);
        WNDCLASSA wc{};
        wc.lpfnWndProc = procedure;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = m_name;
        m_atom = RegisterClassA(&wc);
    }
    ~window_class() {
        for (const HWND window : m_windows) {
            if (IsWindow(window)) DestroyWindow(window);
        }
        UnregisterClassA(m_name, GetModuleHandleA(nullptr));
    }
    window_class(const window_class&) = delete;
    window_class& operator=(const window_class&) = delete;

    const char* name() const { return m_name; }
    ATOM atom() const { return m_atom; }
    // `class_name` names this class another way: in other letter case, or by atom.
    HWND create(HWND parent = nullptr, DWORD style = 0, LPCSTR class_name = nullptr) {
        const HWND window =
            CreateWindowExA(0, class_name ? class_name : m_name, "zel test window", style,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, parent,
                            nullptr, GetModuleHandleA(nullptr), nullptr);
        if (window) m_windows.push_back(window);
        return window;
    }

private:
    char m_name[64];
    ATOM m_atom = 0;
    std::vector<HWND> m_windows;
};

// Wine without a display driver creates no windows (it wants the "null"
// driver: HKCU\\Software\\Wine\\Drivers, Graphics=null). Tests that need
// windows skip themselves then rather than fail.
inline bool windows_unavailable() {
    static const bool unavailable = [] {
        if (!running_under_wine()) return false;
        window_class probe(DefWindowProcA);
        const HWND window = probe.create();
        if (window) DestroyWindow(window);
        return window == nullptr;
    }();
    return unavailable;
}

constexpr const char* no_windows_reason = "Wine has no display driver: no windows can be created";

// Empties the calling thread's queue (creating it if need be).
inline void drain_queue() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

}  // namespace zel_test
