// Message queues: posting, reading, filtering, and MsgWaitForMultipleObjects.
#include "win32.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using zel_test::drain_queue;
using zel_test::event;
using zel_test::hang_guard_ms;
using zel_test::win32_thread;
using zel_test::window_class;

// Each test starts from an empty queue on the test thread, seen as looked at.
class Messages : public ::testing::Test {
protected:
    void SetUp() override { drain_queue(); }
    void TearDown() override { drain_queue(); }

    static BOOL post_to_self(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
        return PostThreadMessageA(GetCurrentThreadId(), message, wparam, lparam);
    }
    static DWORD wait_for_input(DWORD ms = 0, DWORD wake_mask = QS_ALLINPUT) {
        return MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, wake_mask);
    }
};

TEST_F(Messages, PostingNeedsAThreadWithAQueue) {
    for (const bool use_std_thread : {false, true}) {
        SCOPED_TRACE(use_std_thread ? "std::thread" : "CreateThread");
        event ready;
        event make_queue;
        event finish;
        DWORD id = 0;
        const auto body = [&] {
            id = GetCurrentThreadId();
            ready.set();
            make_queue.wait();
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
            ready.set();
            finish.wait();
            return DWORD{0};
        };
        std::thread std_thread;
        std::unique_ptr<win32_thread> win_thread;
        if (use_std_thread) {
            std_thread = std::thread(body);
        } else {
            win_thread = std::make_unique<win32_thread>(body);
        }
        ASSERT_TRUE(ready.wait());
        ResetEvent(ready.get());

        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0)) << "thread without a queue";
        EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

        make_queue.set();
        ASSERT_TRUE(ready.wait());
        EXPECT_TRUE(PostThreadMessageA(id, WM_USER, 0, 0)) << "thread with a queue";

        finish.set();
        if (use_std_thread) {
            std_thread.join();
        } else {
            ASSERT_TRUE(win_thread->join());
        }
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0)) << "thread that has ended";
        // Wine says ERROR_INVALID_PARAMETER once the thread object is gone.
        if (!zel_test::running_under_wine()) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
        }
    }
}

TEST_F(Messages, PeekFiltersByWindowAndRangeAndKeepsOrder) {
    if (zel_test::windows_unavailable()) GTEST_SKIP() << zel_test::no_windows_reason;
    window_class cls(DefWindowProcA);
    const HWND window = cls.create();
    ASSERT_NE(window, nullptr);
    const HWND thread_only = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

    // Thread messages and window messages, interleaved.
    struct {
        UINT message;
        HWND hwnd;
    } const posted[] = {
        {WM_USER + 1, nullptr},
        {WM_USER + 2, window},
        {WM_USER + 3, nullptr},
        {WM_APP, window},
    };
    for (int i = 0; i < 4; ++i) {
        const auto& p = posted[i];
        ASSERT_TRUE(p.hwnd ? PostMessageA(p.hwnd, p.message, i, 10 * i)
                           : post_to_self(p.message, i, 10 * i));
    }

    struct {
        const char* what;
        HWND hwnd;
        UINT first, last;
        int expected;  // index into posted, -1: nothing matches
    } const cases[] = {
        {"no filter", nullptr, 0, 0, 0},
        {"thread messages only", thread_only, 0, 0, 0},
        {"the window's", window, 0, 0, 1},
        {"a range", nullptr, WM_USER + 2, WM_USER + 3, 1},
        {"a range of thread messages", thread_only, WM_USER + 2, WM_APP, 2},
        {"a range of the window's", window, WM_USER + 3, WM_APP, 3},
        {"one message", nullptr, WM_APP, WM_APP, 3},
        {"an empty range", nullptr, WM_USER + 4, WM_USER + 9, -1},
    };
    for (const auto& c : cases) {
        MSG msg{};
        const BOOL found = PeekMessageA(&msg, c.hwnd, c.first, c.last, PM_NOREMOVE);
        if (c.expected < 0) {
            EXPECT_FALSE(found) << c.what;
            continue;
        }
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(msg.message, posted[c.expected].message) << c.what;
        EXPECT_EQ(msg.hwnd, posted[c.expected].hwnd) << c.what;
        EXPECT_EQ(msg.wParam, WPARAM(c.expected)) << c.what;
        EXPECT_EQ(msg.lParam, LPARAM(10 * c.expected)) << c.what;
    }

    // PM_NOREMOVE left everything; PM_REMOVE takes it in the order posted.
    for (int i = 0; i < 4; ++i) {
        MSG msg{};
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, posted[i].message);
    }
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    ASSERT_TRUE(DestroyWindow(window));
}

TEST_F(Messages, GetMessageReportsQuitAndLeavesLaterMessagesQueued) {
    ASSERT_TRUE(post_to_self(WM_QUIT, 3));
    ASSERT_TRUE(post_to_self(WM_TIMECHANGE));
    MSG msg{};
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, WPARAM{3});
    EXPECT_NE(GetMessageA(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_TIMECHANGE);
}

TEST_F(Messages, GetMessageWaitsForAnotherThreadsPost) {
    const DWORD self = GetCurrentThreadId();
    win32_thread poster([self] { return DWORD(PostThreadMessageA(self, WM_USER, 5, 0)); });
    MSG msg{};
    EXPECT_GT(GetMessageA(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_USER);
    EXPECT_EQ(msg.wParam, WPARAM{5});
}

TEST_F(Messages, MsgWaitTestsHandlesFirstLowestIndexFirst) {
    event first(true, false);
    event second(true, false);
    const HANDLE handles[] = {first.get(), second.get()};
    const auto wait = [&] { return MsgWaitForMultipleObjects(2, handles, FALSE, 0, QS_ALLINPUT); };

    EXPECT_EQ(wait(), WAIT_TIMEOUT);
    ASSERT_TRUE(post_to_self(WM_USER));
    second.set();
    first.set();
    EXPECT_EQ(wait(), WAIT_OBJECT_0);
    ResetEvent(first.get());
    EXPECT_EQ(wait(), WAIT_OBJECT_0 + 1);
    ResetEvent(second.get());
    EXPECT_EQ(wait(), WAIT_OBJECT_0 + 2);
}

TEST_F(Messages, MsgWaitWakesOnlyForInputNewSinceTheQueueWasLookedAt) {
    EXPECT_EQ(wait_for_input(), WAIT_TIMEOUT);
    ASSERT_TRUE(post_to_self(WM_USER));
    EXPECT_EQ(wait_for_input(), WAIT_OBJECT_0);
    // Wine reports the same input again; Windows counts its own report as a look.
    if (!zel_test::running_under_wine()) {
        EXPECT_EQ(wait_for_input(), WAIT_TIMEOUT) << "input reported once is no longer new";
    }

    ASSERT_TRUE(post_to_self(WM_USER + 1));
    EXPECT_EQ(wait_for_input(), WAIT_OBJECT_0) << "a later post is new";

    ASSERT_TRUE(post_to_self(WM_USER + 2));
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(wait_for_input(), WAIT_TIMEOUT) << "PeekMessageA looked at the queue";

    ASSERT_TRUE(post_to_self(WM_USER + 3));
    EXPECT_EQ(wait_for_input(), WAIT_OBJECT_0);
}

TEST_F(Messages, MsgWaitWakeMaskSelectsPostedMessages) {
    struct {
        const char* what;
        DWORD mask;
        DWORD expected;
    } const cases[] = {
        {"QS_POSTMESSAGE", QS_POSTMESSAGE, WAIT_OBJECT_0},
        {"QS_ALLPOSTMESSAGE", QS_ALLPOSTMESSAGE, WAIT_OBJECT_0},
        {"QS_ALLINPUT", QS_ALLINPUT, WAIT_OBJECT_0},
        {"0xFF", 0xFF, WAIT_OBJECT_0},
        {"keys and mouse only", QS_KEY | QS_MOUSEMOVE | QS_MOUSEBUTTON, WAIT_TIMEOUT},
    };
    for (const auto& c : cases) {
        drain_queue();
        ASSERT_TRUE(post_to_self(WM_USER));
        EXPECT_EQ(wait_for_input(0, c.mask), c.expected) << c.what;
    }
}

TEST_F(Messages, MsgWaitWakesForAnotherThreadsPost) {
    const DWORD self = GetCurrentThreadId();
    win32_thread poster([self] { return DWORD(PostThreadMessageA(self, WM_USER, 0, 0)); });
    EXPECT_EQ(wait_for_input(hang_guard_ms), WAIT_OBJECT_0);
}

TEST_F(Messages, MsgWaitRejectsWaitAllAndTooManyHandles) {
    event e;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    for (HANDLE& h : handles) h = e.get();
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles, FALSE, 0, QS_ALLINPUT),
              WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The tuner thread's shape: a hidden window, a periodic and a one-shot timer,
// and a queue drained completely before a quit takes effect.
TEST(MessageLoop, QuitEndsTheLoopAfterTheMessagesQueuedBehindIt) {
    event ready;
    event posted;
    int time_changes = 0;
    win32_thread tuner([&] {
        window_class cls(DefWindowProcA);
        const HWND window = cls.create();
        const HANDLE timers[] = {CreateWaitableTimerA(nullptr, FALSE, nullptr),
                                 CreateWaitableTimerA(nullptr, TRUE, nullptr)};
        LARGE_INTEGER due;
        due.QuadPart = -100000;  // 10 ms
        SetWaitableTimer(timers[0], &due, 10, nullptr, nullptr, FALSE);
        due.QuadPart = -100000000;  // 10 s: never, here
        SetWaitableTimer(timers[1], &due, 0, nullptr, nullptr, FALSE);
        ready.set();
        posted.wait();

        for (bool running = true; running;) {
            const DWORD result = MsgWaitForMultipleObjects(2, timers, FALSE, hang_guard_ms, 0xFF);
            if (result == WAIT_OBJECT_0) {
                // the periodic check: nothing to do here
            } else if (result == WAIT_OBJECT_0 + 2) {
                MSG msg;
                while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    if (msg.message == WM_QUIT) {
                        running = false;
                    } else if (msg.message == WM_TIMECHANGE) {
                        ++time_changes;
                    } else {
                        TranslateMessage(&msg);
                        DispatchMessageA(&msg);
                    }
                }
            } else {
                running = false;  // a time-out or failure: the test fails below
            }
        }
        DestroyWindow(window);
        CloseHandle(timers[0]);
        CloseHandle(timers[1]);
        return DWORD{0};
    });
    ASSERT_TRUE(ready.wait());
    EXPECT_TRUE(PostThreadMessageA(tuner.id(), WM_QUIT, 0, 0));
    EXPECT_TRUE(PostThreadMessageA(tuner.id(), WM_TIMECHANGE, 0, 0));
    posted.set();
    ASSERT_TRUE(tuner.join());
    EXPECT_EQ(time_changes, 1);
}

}  // namespace
