// The operating system as the synchronizer sees it.
//
// The measurement and the synchronizer take their platform as a template
// parameter that defaults to this type, so that tests can put a scripted
// machine in its place. Every member forwards to the Win32 function of the
// same name and compiles to a direct call: the seam costs nothing.
#pragma once

#include "windows_api.hpp"

namespace zel {
namespace internal {

struct os_api {
    // Clocks.
    static BOOL QueryPerformanceCounter(LARGE_INTEGER* count) noexcept {
        return ::QueryPerformanceCounter(count);
    }
    static BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) noexcept {
        return ::QueryPerformanceFrequency(frequency);
    }
    static void GetSystemTimeAsFileTime(FILETIME* file_time) noexcept {
        ::GetSystemTimeAsFileTime(file_time);
    }
    static BOOL GetSystemTimeAdjustment(DWORD* adjustment, DWORD* increment,
                                        BOOL* disabled) noexcept {
        return ::GetSystemTimeAdjustment(adjustment, increment, disabled);
    }
    static DWORD GetTickCount() noexcept { return ::GetTickCount(); }

    // Priorities and processor affinity.
    static HANDLE GetCurrentThread() noexcept { return ::GetCurrentThread(); }
    static HANDLE GetCurrentProcess() noexcept { return ::GetCurrentProcess(); }
    static int GetThreadPriority(HANDLE thread) noexcept { return ::GetThreadPriority(thread); }
    static BOOL SetThreadPriority(HANDLE thread, int priority) noexcept {
        return ::SetThreadPriority(thread, priority);
    }
    static DWORD GetPriorityClass(HANDLE process) noexcept { return ::GetPriorityClass(process); }
    static BOOL SetPriorityClass(HANDLE process, DWORD priority_class) noexcept {
        return ::SetPriorityClass(process, priority_class);
    }
    static BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* process_mask,
                                       DWORD_PTR* system_mask) noexcept {
        return ::GetProcessAffinityMask(process, process_mask, system_mask);
    }
    static DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) noexcept {
        return ::SetThreadAffinityMask(thread, mask);
    }

    static void OutputDebugStringA(LPCSTR text) noexcept { ::OutputDebugStringA(text); }

    // Threads, events and timers.
    static HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                               LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                               DWORD* thread_id) noexcept {
        return ::CreateThread(attributes, stack_size, start, parameter, flags, thread_id);
    }
    static DWORD GetCurrentThreadId() noexcept { return ::GetCurrentThreadId(); }
    static HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset,
                               BOOL initial_state, LPCSTR name) noexcept {
        return ::CreateEventA(attributes, manual_reset, initial_state, name);
    }
    static BOOL SetEvent(HANDLE event) noexcept { return ::SetEvent(event); }
    static HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset,
                                       LPCSTR name) noexcept {
        return ::CreateWaitableTimerA(attributes, manual_reset, name);
    }
    static BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due_time, LONG period_ms,
                                 PTIMERAPCROUTINE completion, LPVOID argument,
                                 BOOL resume) noexcept {
        return ::SetWaitableTimer(timer, due_time, period_ms, completion, argument, resume);
    }
    static DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) noexcept {
        return ::WaitForSingleObject(handle, timeout_ms);
    }
    static DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                        DWORD timeout_ms) noexcept {
        return ::WaitForMultipleObjects(count, handles, wait_all, timeout_ms);
    }
    static BOOL CloseHandle(HANDLE handle) noexcept { return ::CloseHandle(handle); }
    static DWORD GetLastError() noexcept { return ::GetLastError(); }

    // Windows and messages.
    template <class... Args>
    static int wsprintfA(LPSTR buffer, LPCSTR format, Args... args) noexcept {
        return ::wsprintfA(buffer, format, args...);
    }
    static HMODULE GetModuleHandleA(LPCSTR name) noexcept { return ::GetModuleHandleA(name); }
    static ATOM RegisterClassA(const WNDCLASSA* window_class) noexcept {
        return ::RegisterClassA(window_class);
    }
    static HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style,
                                int x, int y, int width, int height, HWND parent, HMENU menu,
                                HINSTANCE instance, LPVOID parameter) noexcept {
        return ::CreateWindowExA(ex_style, class_name, window_name, style, x, y, width, height,
                                 parent, menu, instance, parameter);
    }
    static BOOL DestroyWindow(HWND window) noexcept { return ::DestroyWindow(window); }
    static BOOL UnregisterClassA(LPCSTR class_name, HINSTANCE instance) noexcept {
        return ::UnregisterClassA(class_name, instance);
    }
    static LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wparam,
                                  LPARAM lparam) noexcept {
        return ::DefWindowProcA(window, message, wparam, lparam);
    }
    static DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                           DWORD timeout_ms, DWORD wake_mask) noexcept {
        return ::MsgWaitForMultipleObjects(count, handles, wait_all, timeout_ms, wake_mask);
    }
    static BOOL PeekMessageA(MSG* message, HWND window, UINT filter_min, UINT filter_max,
                             UINT remove) noexcept {
        return ::PeekMessageA(message, window, filter_min, filter_max, remove);
    }
    static BOOL TranslateMessage(const MSG* message) noexcept {
        return ::TranslateMessage(message);
    }
    static LRESULT DispatchMessageA(const MSG* message) noexcept {
        return ::DispatchMessageA(message);
    }
    static BOOL PostThreadMessageA(DWORD thread_id, UINT message, WPARAM wparam,
                                   LPARAM lparam) noexcept {
        return ::PostThreadMessageA(thread_id, message, wparam, lparam);
    }
};

}  // namespace internal
}  // namespace zel
