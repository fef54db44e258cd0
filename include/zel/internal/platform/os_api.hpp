// The operating system as the synchronizer sees it.
//
// The measurement and the synchronizer take their platform as a template
// parameter that defaults to this type, so that tests can put a scripted
// machine in its place. Every member forwards to the Win32 function of the
// same name in zel::win32 (the system's own on Windows) and compiles to a
// direct call: the seam costs nothing.
#pragma once

#include "windows_api.hpp"

namespace zel {
namespace internal {

struct os_api {
    // Clocks.
    static BOOL QueryPerformanceCounter(LARGE_INTEGER* count) noexcept {
        return win32::QueryPerformanceCounter(count);
    }
    static BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) noexcept {
        return win32::QueryPerformanceFrequency(frequency);
    }
    static void GetSystemTimeAsFileTime(FILETIME* file_time) noexcept {
        win32::GetSystemTimeAsFileTime(file_time);
    }
    static BOOL GetSystemTimeAdjustment(DWORD* adjustment, DWORD* increment,
                                        BOOL* disabled) noexcept {
        return win32::GetSystemTimeAdjustment(adjustment, increment, disabled);
    }
    static DWORD GetTickCount() noexcept { return win32::GetTickCount(); }

    // Priorities and processor affinity.
    static HANDLE GetCurrentThread() noexcept { return win32::GetCurrentThread(); }
    static HANDLE GetCurrentProcess() noexcept { return win32::GetCurrentProcess(); }
    static int GetThreadPriority(HANDLE thread) noexcept {
        return win32::GetThreadPriority(thread);
    }
    static BOOL SetThreadPriority(HANDLE thread, int priority) noexcept {
        return win32::SetThreadPriority(thread, priority);
    }
    static DWORD GetPriorityClass(HANDLE process) noexcept {
        return win32::GetPriorityClass(process);
    }
    static BOOL SetPriorityClass(HANDLE process, DWORD priority_class) noexcept {
        return win32::SetPriorityClass(process, priority_class);
    }
    static BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* process_mask,
                                       DWORD_PTR* system_mask) noexcept {
        return win32::GetProcessAffinityMask(process, process_mask, system_mask);
    }
    static DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) noexcept {
        return win32::SetThreadAffinityMask(thread, mask);
    }

    static void OutputDebugStringA(LPCSTR text) noexcept { win32::OutputDebugStringA(text); }

    // Threads, events and timers.
    static HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                               LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                               DWORD* thread_id) noexcept {
        return win32::CreateThread(attributes, stack_size, start, parameter, flags, thread_id);
    }
    static DWORD GetCurrentThreadId() noexcept { return win32::GetCurrentThreadId(); }
    static HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset,
                               BOOL initial_state, LPCSTR name) noexcept {
        return win32::CreateEventA(attributes, manual_reset, initial_state, name);
    }
    static BOOL SetEvent(HANDLE event) noexcept { return win32::SetEvent(event); }
    static HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset,
                                       LPCSTR name) noexcept {
        return win32::CreateWaitableTimerA(attributes, manual_reset, name);
    }
    static BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due_time, LONG period_ms,
                                 PTIMERAPCROUTINE completion, LPVOID argument,
                                 BOOL resume) noexcept {
        return win32::SetWaitableTimer(timer, due_time, period_ms, completion, argument, resume);
    }
    static DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) noexcept {
        return win32::WaitForSingleObject(handle, timeout_ms);
    }
    static DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                        DWORD timeout_ms) noexcept {
        return win32::WaitForMultipleObjects(count, handles, wait_all, timeout_ms);
    }
    static BOOL CloseHandle(HANDLE handle) noexcept { return win32::CloseHandle(handle); }
    static DWORD GetLastError() noexcept { return win32::GetLastError(); }

    // Windows and messages.
    template <class... Args>
    static int wsprintfA(LPSTR buffer, LPCSTR format, Args... args) noexcept {
        return win32::wsprintfA(buffer, format, args...);
    }
    static HMODULE GetModuleHandleA(LPCSTR name) noexcept { return win32::GetModuleHandleA(name); }
    static BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) noexcept {
        return win32::GetModuleHandleExA(flags, name, module);
    }
    static ATOM RegisterClassA(const WNDCLASSA* window_class) noexcept {
        return win32::RegisterClassA(window_class);
    }
    static HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style,
                                int x, int y, int width, int height, HWND parent, HMENU menu,
                                HINSTANCE instance, LPVOID parameter) noexcept {
        return win32::CreateWindowExA(ex_style, class_name, window_name, style, x, y, width, height,
                                      parent, menu, instance, parameter);
    }
    static BOOL DestroyWindow(HWND window) noexcept { return win32::DestroyWindow(window); }
    static BOOL UnregisterClassA(LPCSTR class_name, HINSTANCE instance) noexcept {
        return win32::UnregisterClassA(class_name, instance);
    }
    static LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wparam,
                                  LPARAM lparam) noexcept {
        return win32::DefWindowProcA(window, message, wparam, lparam);
    }
    static DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                           DWORD timeout_ms, DWORD wake_mask) noexcept {
        return win32::MsgWaitForMultipleObjects(count, handles, wait_all, timeout_ms, wake_mask);
    }
    static BOOL PeekMessageA(MSG* message, HWND window, UINT filter_min, UINT filter_max,
                             UINT remove) noexcept {
        return win32::PeekMessageA(message, window, filter_min, filter_max, remove);
    }
    static BOOL TranslateMessage(const MSG* message) noexcept {
        return win32::TranslateMessage(message);
    }
    static LRESULT DispatchMessageA(const MSG* message) noexcept {
        return win32::DispatchMessageA(message);
    }
    static BOOL PostThreadMessageA(DWORD thread_id, UINT message, WPARAM wparam,
                                   LPARAM lparam) noexcept {
        return win32::PostThreadMessageA(thread_id, message, wparam, lparam);
    }
};

}  // namespace internal
}  // namespace zel
