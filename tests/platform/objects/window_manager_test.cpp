// Window classes and windows: registration, creation, dispatch, destruction,
// ownership by threads, and the time-change broadcast.
#include "win32.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using zel_test::drain_queue;
using zel_test::event;
using zel_test::hang_guard_ms;
using zel_test::win32_thread;
using zel_test::window_class;

struct call {
    int procedure;
    HWND hwnd;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};
// Procedures run on the thread of their window; the tests read this after
// that thread is done with it.
std::vector<call> calls;

// Records WM_DESTROY and the tests' own messages, and answers the latter with N.
template <int N>
LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_DESTROY && message < WM_USER) {
        return DefWindowProcA(hwnd, message, wparam, lparam);
    }
    calls.push_back({N, hwnd, message, wparam, lparam});
    return message == WM_DESTROY ? 0 : N;
}

class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        if (zel_test::windows_unavailable()) GTEST_SKIP() << zel_test::no_windows_reason;
        drain_queue();
        calls.clear();
    }
    void TearDown() override { drain_queue(); }
};

char upper_case_letter(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

TEST(Module, HandleOfTheProgramOnly) {
    EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleHandleA("zel_no_such_module.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// The tuner pins the module its code lives in, found by an address in it.
TEST(Module, HoldingAnAddressIsFoundAndCanBePinned) {
    const LPCSTR here = reinterpret_cast<LPCSTR>(reinterpret_cast<ULONG_PTR>(&upper_case_letter));
    for (const DWORD pin : {DWORD{GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT},
                            DWORD{GET_MODULE_HANDLE_EX_FLAG_PIN}}) {
        HMODULE module = nullptr;
        EXPECT_TRUE(
            GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | pin, here, &module));
        EXPECT_EQ(module, GetModuleHandleA(nullptr)) << "the program's own image";
    }
}

std::string upper(const char* s) {
    std::string u(s);
    for (char& c : u) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
}

TEST_F(Windows, ClassesAreFoundByNameInAnyCaseOrByAtom) {
    window_class one(procedure<1>);
    window_class two(procedure<2>);
    ASSERT_NE(one.atom(), 0);
    ASSERT_NE(two.atom(), 0);
    EXPECT_NE(one.atom(), two.atom());

    WNDCLASSA again{};
    again.lpfnWndProc = procedure<3>;
    again.hInstance = GetModuleHandleA(nullptr);
    const std::string one_upper = upper(one.name());
    again.lpszClassName = one_upper.c_str();
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(RegisterClassA(&again), 0) << "the name differs in case only";
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    const HWND by_name = one.create(nullptr, 0, one_upper.c_str());
    const HWND by_atom = two.create(nullptr, 0, MAKEINTATOM(two.atom()));
    ASSERT_NE(by_name, nullptr);
    ASSERT_NE(by_atom, nullptr);

    // Each window reaches its own class's procedure.
    ASSERT_TRUE(PostMessageA(by_name, WM_USER, 1, 10));
    ASSERT_TRUE(PostMessageA(by_atom, WM_USER, 2, 20));
    for (const HWND expected : {by_name, by_atom}) {
        MSG msg{};
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.hwnd, expected);
        EXPECT_EQ(DispatchMessageA(&msg), LRESULT(msg.wParam));
    }
    EXPECT_EQ(calls.size(), 2u);
    if (calls.size() == 2) {
        EXPECT_EQ(calls[0].procedure, 1);
        EXPECT_EQ(calls[0].hwnd, by_name);
        EXPECT_EQ(calls[0].message, WM_USER);
        EXPECT_EQ(calls[0].wparam, WPARAM{1});
        EXPECT_EQ(calls[0].lparam, LPARAM{10});
        EXPECT_EQ(calls[1].procedure, 2);
        EXPECT_EQ(calls[1].hwnd, by_atom);
    }

    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(UnregisterClassA(one.name(), GetModuleHandleA(nullptr)));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    ASSERT_TRUE(DestroyWindow(by_name));
    ASSERT_TRUE(DestroyWindow(by_atom));
    EXPECT_TRUE(UnregisterClassA(one.name(), GetModuleHandleA(nullptr)));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(UnregisterClassA(one.name(), GetModuleHandleA(nullptr)));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST_F(Windows, CreationFailures) {
    window_class cls(procedure<1>);
    struct {
        const char* what;
        LPCSTR class_name;
        DWORD style;
        DWORD error;
    } const cases[] = {
        {"unknown class", "zel_objects_test_no_such_class", 0, ERROR_CANNOT_FIND_WND_CLASS},
        {"unknown atom", MAKEINTATOM(0xFFFE), 0, ERROR_CANNOT_FIND_WND_CLASS},
        {"child without a parent", cls.name(), WS_CHILD, ERROR_TLW_WITH_WSCHILD},
    };
    for (const auto& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(cls.create(nullptr, c.style, c.class_name), nullptr) << c.what;
        // Wine reports an unknown class as ERROR_CLASS_DOES_NOT_EXIST.
        if (c.error == ERROR_CANNOT_FIND_WND_CLASS && zel_test::running_under_wine()) continue;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST_F(Windows, ThreadMessagesAreNotDispatched) {
    window_class cls(procedure<1>);
    const HWND window = cls.create();
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0));
    MSG msg{};
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(DispatchMessageA(&msg), 0);
    EXPECT_TRUE(calls.empty());
    DestroyWindow(window);
}

TEST_F(Windows, DestroyWindowTakesOwnedWindowsThenItselfThenItsChildren) {
    window_class cls(procedure<1>);
    const HWND parent = cls.create();
    const HWND child = cls.create(parent, WS_CHILD);
    const HWND owned = cls.create(parent);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(owned, nullptr);

    ASSERT_TRUE(DestroyWindow(parent));
    for (const HWND w : {parent, child, owned}) EXPECT_FALSE(IsWindow(w));
    std::vector<HWND> destroyed;
    for (const call& c : calls) {
        if (c.message == WM_DESTROY) destroyed.push_back(c.hwnd);
    }
    EXPECT_EQ(destroyed, (std::vector<HWND>{owned, parent, child})) << "order of WM_DESTROY";

    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(DestroyWindow(parent));
    // Wine answers ERROR_ACCESS_DENIED for a destroyed window.
    if (!zel_test::running_under_wine()) {
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(PostMessageA(parent, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Windows, OnlyTheOwningThreadDestroysAWindow) {
    window_class cls(procedure<1>);
    const HWND window = cls.create();
    BOOL destroyed = TRUE;
    DWORD error = 0;
    win32_thread other([&] {
        destroyed = DestroyWindow(window);
        error = GetLastError();
        return DWORD{0};
    });
    ASSERT_TRUE(other.join());
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(DestroyWindow(window));
}

// Runs `body` on a new thread, made one way or the other, and waits for its end.
class any_thread {
public:
    any_thread(bool use_std_thread, std::function<void()> body) {
        if (use_std_thread) {
            m_std = std::thread(body);
        } else {
            m_win = std::make_unique<win32_thread>([body] {
                body();
                return DWORD{0};
            });
        }
    }
    bool join() {
        if (m_std.joinable()) {
            m_std.join();
            return true;
        }
        return m_win->join();
    }
    ~any_thread() {
        if (m_std.joinable()) m_std.join();
    }

private:
    std::thread m_std;
    std::unique_ptr<win32_thread> m_win;
};

TEST_F(Windows, WindowsBelongToTheirThreadAndEndWithIt) {
    window_class cls(procedure<1>);
    for (const bool use_std_thread : {false, true}) {
        SCOPED_TRACE(use_std_thread ? "std::thread" : "CreateThread");
        event created;
        event posted;
        HWND window = nullptr;
        DWORD id = 0;
        MSG received{};
        any_thread owner(use_std_thread, [&] {
            id = GetCurrentThreadId();
            window = cls.create();
            created.set();
            posted.wait();
            PeekMessageA(&received, nullptr, 0, 0, PM_REMOVE);
            // Ends without destroying its window.
        });
        ASSERT_TRUE(created.wait());
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(PostMessageA(window, WM_USER, 7, 0));
        posted.set();
        ASSERT_TRUE(owner.join());

        EXPECT_EQ(received.hwnd, window) << "the message went to the window's thread";
        EXPECT_EQ(received.wParam, WPARAM{7});
        MSG msg;
        EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) << "nor here";
        EXPECT_FALSE(IsWindow(window));
        EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
        EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0));
    }
}

#if !defined(_WIN32)

// Records WM_TIMECHANGE and the thread it runs on, from any thread.
struct time_change {
    DWORD thread;
    HWND hwnd;
    WPARAM wparam;
    LPARAM lparam;
};
std::mutex time_changes_lock;
std::vector<time_change> time_changes;

LRESULT CALLBACK time_change_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_TIMECHANGE) {
        std::lock_guard<std::mutex> guard(time_changes_lock);
        time_changes.push_back({GetCurrentThreadId(), hwnd, wparam, lparam});
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

// Runs what was sent to this thread; true when no WM_TIMECHANGE was in its queue.
bool none_queued() {
    bool none = true;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        none = none && msg.message != WM_TIMECHANGE;
    }
    return none;
}

// The windows that heard a time change on `thread`, oldest first.
std::vector<HWND> time_changes_on(DWORD thread) {
    std::lock_guard<std::mutex> guard(time_changes_lock);
    std::vector<HWND> windows;
    for (const time_change& c : time_changes) {
        if (c.thread == thread && c.wparam == 0 && c.lparam == 0) {
            windows.push_back(c.hwnd);
        }
    }
    std::sort(windows.begin(), windows.end());
    return windows;
}

// The watcher sends it from a thread of its own, as a test thread does here,
// twice: a window still waiting for the first gets no second.
TEST_F(Windows, TimeChangeIsSentToEveryTopLevelWindowOnItsThreadOnceUntilItRuns) {
    time_changes.clear();
    window_class cls(time_change_procedure);
    const HWND first = cls.create();
    const HWND second = cls.create(first);
    const HWND child = cls.create(first, WS_CHILD);
    ASSERT_NE(child, nullptr);

    event ready;
    event broadcast;
    bool none_queued_elsewhere = false;
    HWND other_window = nullptr;
    DWORD other_id = 0;
    std::thread other([&] {
        other_id = GetCurrentThreadId();
        other_window = CreateWindowExA(0, cls.name(), "zel test window", 0, CW_USEDEFAULT,
                                       CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                                       nullptr, GetModuleHandleA(nullptr), nullptr);
        ready.set();
        broadcast.wait();
        none_queued_elsewhere = none_queued();
        DestroyWindow(other_window);
    });
    bool none_queued_windowless = false;
    std::thread queue_only([&] {
        drain_queue();
        ready.wait();
        broadcast.wait();
        none_queued_windowless = none_queued();
    });
    ASSERT_TRUE(ready.wait());
    std::thread watcher([] {
        zel::internal::platform::broadcast_time_change();
        zel::internal::platform::broadcast_time_change();
    });
    watcher.join();
    EXPECT_TRUE(time_changes_on(GetCurrentThreadId()).empty()) << "not before this thread looks";
    broadcast.set();
    other.join();
    queue_only.join();
    EXPECT_TRUE(none_queued());

    std::vector<HWND> top_level{first, second};
    std::sort(top_level.begin(), top_level.end());
    EXPECT_EQ(time_changes_on(GetCurrentThreadId()), top_level);
    EXPECT_EQ(time_changes_on(other_id), std::vector<HWND>{other_window});
    EXPECT_TRUE(none_queued_elsewhere);
    EXPECT_TRUE(none_queued_windowless);
    DestroyWindow(first);
}

TEST_F(Windows, TimeChangeWatcherRunsWhileTopLevelWindowsExist) {
    using zel::internal::platform::time_change_watcher_running;
    window_class cls(procedure<1>);
    ASSERT_FALSE(time_change_watcher_running());

    const HWND window = cls.create();
    EXPECT_TRUE(time_change_watcher_running());
    const HWND child = cls.create(window, WS_CHILD);
    ASSERT_TRUE(DestroyWindow(child));
    EXPECT_TRUE(time_change_watcher_running()) << "a child is not the last top-level window";
    ASSERT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(time_change_watcher_running());

    // A thread that ends takes its windows, and with the last one the watcher.
    bool running_meanwhile = false;
    std::thread owner([&] {
        cls.create();
        running_meanwhile = time_change_watcher_running();
    });
    owner.join();
    EXPECT_TRUE(running_meanwhile);
    EXPECT_FALSE(time_change_watcher_running());
}

#endif

}  // namespace
