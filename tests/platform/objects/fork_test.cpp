// A forked child of a process that uses the layer: only the forking thread
// goes on, with its own queue and windows; the other threads have ended, and
// the layer's own threads (the time-change watcher, the console dispatcher)
// start afresh when the child needs them. Linux only.
#include "win32.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <functional>
#include <string>

#include "forked_child.hpp"

// Sanitizer runtimes cannot follow a thread started in the child of a
// multi-threaded process: ThreadSanitizer takes the new thread for one that
// vanished in the fork, whose place it reuses, and this AddressSanitizer
// does not hold its allocator across fork, so a thread that was starting as
// the parent forked leaves a lock taken that every new thread's start then
// waits for. There the checks that start threads are left to the plain build.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool child_may_start_threads = false;
#else
constexpr bool child_may_start_threads = true;
#endif

namespace {

using zel_test::event;
using zel_test::hang_guard_ms;
using zel_test::win32_thread;
using zel_test::window_class;

// In the child, whichever console handler runs says so here.
HANDLE child_handler_ran = nullptr;
bool parent_handler_ran = false;

BOOL WINAPI parent_handler(DWORD) {
    parent_handler_ran = true;
    return TRUE;
}

BOOL WINAPI child_handler(DWORD) {
    SetEvent(child_handler_ran);
    return TRUE;
}

void (*disposition_of(int signal))(int) {
    struct sigaction current = {};
    sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

TEST(Fork, TheChildKeepsOnlyTheForkingThreadAndStartsTheLayersThreadsAfresh) {
    if (zel_test::windows_unavailable()) GTEST_SKIP() << zel_test::no_windows_reason;
    // The layer's threads start first: the console dispatcher, the watcher,
    // so that they are settled when the test forks.
    const auto found_before = disposition_of(SIGTERM);
    ASSERT_TRUE(SetConsoleCtrlHandler(parent_handler, TRUE));
    window_class cls(DefWindowProcA);
    const HWND mine = cls.create();
    ASSERT_NE(mine, nullptr);
    ASSERT_TRUE(zel::internal::platform::time_change_watcher_running());

    // Another thread with a window and a queue, waiting when the test forks.
    event created;
    event finish;
    HWND theirs = nullptr;
    win32_thread other([&] {
        theirs = CreateWindowExA(0, cls.name(), "zel test window", 0, CW_USEDEFAULT, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                 GetModuleHandleA(nullptr), nullptr);
        created.set();
        finish.wait(2 * hang_guard_ms);
        return DWORD{0};
    });
    ASSERT_TRUE(created.wait());

    const std::string ended = zel_test::run_in_forked_child(
        [&] {
            MSG msg;
            DWORD exit_code = STILL_ACTIVE;
            const struct {
                const char* what;
                bool starts_threads;
                std::function<bool()> holds;
            } checks[] = {
                {"a wait on the other thread's handle returns", false,
                 [&] { return WaitForSingleObject(other.handle(), 0) == WAIT_OBJECT_0; }},
                {"the other thread reads as ended", false,
                 [&] {
                     return GetExitCodeThread(other.handle(), &exit_code) &&
                            exit_code != STILL_ACTIVE;
                 }},
                {"its window is gone", false, [&] { return !IsWindow(theirs); }},
                {"its queue is gone", false,
                 [&] { return !PostThreadMessageA(other.id(), WM_USER, 0, 0); }},
                {"a send to its window fails at once", false,
                 [&] {
                     return SendMessageTimeoutA(theirs, WM_USER, 0, 0, SMTO_NORMAL, hang_guard_ms,
                                                nullptr) == 0 &&
                            GetLastError() == ERROR_INVALID_WINDOW_HANDLE;
                 }},
                {"the forking thread keeps its window and queue", false,
                 [&] {
                     return IsWindow(mine) && PostMessageA(mine, WM_USER, 3, 0) &&
                            PeekMessageA(&msg, mine, 0, 0, PM_REMOVE) && msg.wParam == 3;
                 }},
                {"no watcher runs", false,
                 [] { return !zel::internal::platform::time_change_watcher_running(); }},
                {"a new top-level window starts one", true,
                 [&] {
                     return cls.create() && zel::internal::platform::time_change_watcher_running();
                 }},
                {"no console handler is left, and the dispositions are as they were", false,
                 [&] { return disposition_of(SIGTERM) == found_before; }},
                {"a console handler of the child's own hears a console event", true,
                 [&] {
                     child_handler_ran = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                     signal(SIGTERM, SIG_DFL);
                     return SetConsoleCtrlHandler(child_handler, TRUE) && raise(SIGTERM) == 0 &&
                            WaitForSingleObject(child_handler_ran, hang_guard_ms) ==
                                WAIT_OBJECT_0 &&
                            !parent_handler_ran;
                 }},
            };
            for (const auto& check : checks) {
                if (check.starts_threads && !child_may_start_threads) continue;
                if (!check.holds()) {
                    std::fprintf(stderr, "in the child: not so: %s\n", check.what);
                    return 1;
                }
            }
            return 0;
        },
        zel_test::child_exit::quick);
    EXPECT_EQ(ended, "exited with 0");

    EXPECT_TRUE(SetConsoleCtrlHandler(parent_handler, FALSE));
    EXPECT_EQ(disposition_of(SIGTERM), found_before);
    finish.set();
    ASSERT_TRUE(other.join());
    EXPECT_TRUE(IsWindow(mine)) << "the parent keeps everything";
}

}  // namespace
