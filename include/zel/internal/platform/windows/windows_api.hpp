// On Windows the operations are the system's own. No WIN32_LEAN_AND_MEAN or
// NOMINMAX here: a program that includes <windows.h> after zel must get the
// header it asked for. zel's code is written to survive the min/max macros.
#pragma once

#include <windows.h>

#define ZEL_WINAPI WINAPI
#define ZEL_CALLBACK CALLBACK

// The names zel's code takes from the system, under the spelling zel::win32
// that they have on Linux too. The constants are macros here and need none.
namespace zel {
namespace win32 {

// Types and records.
using ::ATOM;
using ::BOOL;
using ::CRITICAL_SECTION;
using ::DWORD;
using ::DWORD_PTR;
using ::FILETIME;
using ::HANDLE;
using ::HINSTANCE;
using ::HMENU;
using ::HMODULE;
using ::HWND;
using ::LARGE_INTEGER;
using ::LONG;
using ::LPARAM;
using ::LPCSTR;
using ::LPSECURITY_ATTRIBUTES;
using ::LPSTR;
using ::LPTHREAD_START_ROUTINE;
using ::LPVOID;
using ::LRESULT;
using ::MSG;
using ::PTIMERAPCROUTINE;
using ::SIZE_T;
using ::SYSTEMTIME;
using ::UINT;
using ::ULONG_PTR;
using ::WNDCLASSA;
using ::WPARAM;

// Clocks and calendar.
using ::FileTimeToSystemTime;
using ::GetSystemTimeAdjustment;
using ::GetSystemTimeAsFileTime;
using ::GetTickCount;
using ::QueryPerformanceCounter;
using ::QueryPerformanceFrequency;

// Priorities and processor affinity.
using ::GetCurrentProcess;
using ::GetCurrentThread;
using ::GetPriorityClass;
using ::GetProcessAffinityMask;
using ::GetThreadPriority;
using ::SetPriorityClass;
using ::SetThreadAffinityMask;
using ::SetThreadPriority;

// Critical sections and debugger output.
using ::DeleteCriticalSection;
using ::EnterCriticalSection;
using ::InitializeCriticalSection;
using ::LeaveCriticalSection;
using ::OutputDebugStringA;

// Threads, events and timers.
using ::CloseHandle;
using ::CreateEventA;
using ::CreateThread;
using ::CreateWaitableTimerA;
using ::GetCurrentThreadId;
using ::GetLastError;
using ::SetEvent;
using ::SetWaitableTimer;
using ::WaitForMultipleObjects;
using ::WaitForSingleObject;

// Windows and messages.
using ::CreateWindowExA;
using ::DefWindowProcA;
using ::DestroyWindow;
using ::DispatchMessageA;
using ::GetModuleHandleA;
using ::GetModuleHandleExA;
using ::MsgWaitForMultipleObjects;
using ::PeekMessageA;
using ::PostThreadMessageA;
using ::RegisterClassA;
using ::TranslateMessage;
using ::UnregisterClassA;
using ::wsprintfA;

}  // namespace win32

using namespace win32;

}  // namespace zel
