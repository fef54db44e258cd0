// A Windows program without zel that ends the way a program with zel's
// tuner thread may: a thread with a hidden top-level window, two waitable
// timers and a MsgWaitForMultipleObjects loop, and main returning beside it.
// Under Wine on a loaded machine some of these ends die after the program
// has ended (scripts/wine_teardown.sh counts them), which is Wine's own.
//
// Usage: exit_race MODE [STATUS]
//   starting  main returns at once, while the thread starts
//   running   main returns once the thread waits; ExitProcess kills it there
//   stopped   main asks the thread to quit and returns once it says it is
//             done, while the thread still runs its own exit
//   joined    as stopped, then main waits until the thread has ended
//   ctrl-c    waits for Ctrl-C (SIGINT to Wine) first, then as joined
//   forever   the thread runs and main waits until the process is ended
//   kill MS   starts "exit_race forever" and ends it with TerminateProcess
//             MS milliseconds later, as a test ends its child
//   leave MS  starts "exit_race linger MS" with this one's handles and
//             returns at once, as a program that starts a background
//             process does; the child holds this program's output MS more
//   linger MS sleeps MS milliseconds, then returns 0
// Prints "ended STATUS" last and returns STATUS (default 0).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

HANDLE g_ready;
HANDLE g_done;
HANDLE g_interrupted;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcA(window, message, wparam, lparam);
}

DWORD WINAPI thread_proc(LPVOID) {
    char name[64];
    std::snprintf(name, sizeof name, "exit_race:%lu", GetCurrentThreadId());
    WNDCLASSA wc;
    std::memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = &window_proc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = name;
    const ATOM atom = RegisterClassA(&wc);
    HWND window = CreateWindowExA(0, name, "exit_race", 0, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, NULL, NULL, wc.hInstance, NULL);
    const HANDLE timers[2] = {CreateWaitableTimerA(NULL, FALSE, NULL),
                              CreateWaitableTimerA(NULL, TRUE, NULL)};
    LARGE_INTEGER due;
    due.QuadPart = -10000;  // 1 ms
    SetWaitableTimer(timers[0], &due, 1, NULL, NULL, FALSE);
    SetWaitableTimer(timers[1], &due, 0, NULL, NULL, FALSE);
    MSG msg;
    PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE);
    SetEvent(g_ready);
    for (bool quit = false; !quit;) {
        const DWORD woken = MsgWaitForMultipleObjects(2, timers, FALSE, 100, QS_ALLINPUT);
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
            } else {
                DispatchMessageA(&msg);
            }
        }
        if (woken == WAIT_OBJECT_0 + 1) SetWaitableTimer(timers[1], &due, 0, NULL, NULL, FALSE);
    }
    CloseHandle(timers[0]);
    CloseHandle(timers[1]);
    if (window) DestroyWindow(window);
    if (atom) UnregisterClassA(name, wc.hInstance);
    SetEvent(g_done);
    return 0;
}

BOOL WINAPI on_control(DWORD) {
    SetEvent(g_interrupted);
    return TRUE;
}

// Starts this program again with `arguments`, sharing its handles or not.
bool start_self(const char* arguments, bool inherit, PROCESS_INFORMATION& child) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return false;
    char command[MAX_PATH + 32];
    std::snprintf(command, sizeof command, "\"%s\" %s", path, arguments);
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    return CreateProcessA(NULL, command, NULL, NULL, inherit, 0, NULL, NULL, &startup, &child) !=
           FALSE;
}

// Starts "exit_race linger MS" with this program's output and returns.
int leave_child(unsigned long ms) {
    char arguments[32];
    std::snprintf(arguments, sizeof arguments, "linger %lu", ms);
    PROCESS_INFORMATION child;
    if (!start_self(arguments, true, child)) return 2;
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    std::printf("ended 0\n");
    std::fflush(stdout);
    return 0;
}

// Starts this program as "exit_race forever" and ends it after `ms`.
int kill_child(unsigned long ms) {
    PROCESS_INFORMATION child;
    if (!start_self("forever", false, child)) return 2;
    Sleep(ms);
    TerminateProcess(child.hProcess, 9);
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    std::printf("ended 0\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "kill") == 0 && argc > 2) return kill_child(std::strtoul(argv[2], 0, 10));
    if (std::strcmp(mode, "leave") == 0 && argc > 2)
        return leave_child(std::strtoul(argv[2], 0, 10));
    if (std::strcmp(mode, "linger") == 0 && argc > 2) {
        Sleep(std::strtoul(argv[2], 0, 10));
        return 0;
    }
    const int status = argc > 2 ? std::atoi(argv[2]) : 0;
    const bool ctrl_c = std::strcmp(mode, "ctrl-c") == 0;
    const bool joined = ctrl_c || std::strcmp(mode, "joined") == 0;
    const bool stopped = joined || std::strcmp(mode, "stopped") == 0;
    const bool forever = std::strcmp(mode, "forever") == 0;
    const bool running = stopped || forever || std::strcmp(mode, "running") == 0;
    if (!running && std::strcmp(mode, "starting") != 0) {
        std::fprintf(stderr,
                     "usage: exit_race starting|running|stopped|joined|ctrl-c|forever "
                     "[STATUS] | kill|leave|linger MS\n");
        return 2;
    }
    g_ready = CreateEventA(NULL, TRUE, FALSE, NULL);
    g_done = CreateEventA(NULL, TRUE, FALSE, NULL);
    g_interrupted = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (ctrl_c && !SetConsoleCtrlHandler(&on_control, TRUE)) return 2;
    DWORD thread_id = 0;
    const HANDLE thread = CreateThread(NULL, 0, &thread_proc, NULL, 0, &thread_id);
    if (!thread) return 2;
    if (running) WaitForSingleObject(g_ready, INFINITE);
    if (forever || ctrl_c) {
        std::printf("waiting\n");
        std::fflush(stdout);
        WaitForSingleObject(g_interrupted, INFINITE);
    }
    if (stopped) {
        PostThreadMessageA(thread_id, WM_QUIT, 0, 0);
        WaitForSingleObject(g_done, INFINITE);
    }
    if (joined) WaitForSingleObject(thread, INFINITE);
    std::printf("ended %d\n", status);
    std::fflush(stdout);
    return status;
}
