// What only Windows' tuner thread has: a hidden top-level window of a class
// of its own, gone with the thread, and the waitable timers' due times.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <zel/internal/platform/platform.hpp>

namespace {

using zel::internal::tuner_event;
using zel::internal::native::tuner_thread;

// A hang guard only.
constexpr std::chrono::seconds patience(20);

// Runs the loop until the quit, as the synchronizer's tuner does.
void run_until_quit(void* context) {
    tuner_thread& u = *static_cast<tuner_thread*>(context);
    while (u.wait() != tuner_event::quit) {
    }
}

// The tuner windows of this process there are now, with their class names.
std::vector<std::string> tuner_window_classes() {
    std::vector<std::string> classes;
    for (HWND w = FindWindowExA(NULL, NULL, NULL, "synchronizer_window"); w;
         w = FindWindowExA(NULL, w, NULL, "synchronizer_window")) {
        // Other processes under the same Wine server have tuner windows too.
        DWORD process = 0;
        GetWindowThreadProcessId(w, &process);
        if (process != GetCurrentProcessId()) continue;
        char name[256] = {};
        GetClassNameA(w, name, sizeof name);
        EXPECT_FALSE(IsWindowVisible(w)) << name;
        classes.push_back(name);
    }
    return classes;
}

std::vector<std::string> wait_for_tuner_windows(std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    std::vector<std::string> classes = tuner_window_classes();
    while (classes.size() < count && std::chrono::steady_clock::now() < give_up) {
        Sleep(1);
        classes = tuner_window_classes();
    }
    return classes;
}

TEST(windows_upkeep, each_tuner_has_a_hidden_window_of_a_class_of_its_own_gone_with_it) {
    tuner_thread first;
    tuner_thread second;
    ASSERT_TRUE(first.start(&run_until_quit, &first));
    ASSERT_TRUE(second.start(&run_until_quit, &second));
    const std::vector<std::string> classes = wait_for_tuner_windows(2);
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_NE(classes[0], classes[1]);
    for (const std::string& name : classes) {
        EXPECT_EQ(name.rfind("synchronizer_window:", 0), 0u) << name;
    }

    first.stop();
    second.stop();
    EXPECT_TRUE(tuner_window_classes().empty());
    for (const std::string& name : classes) {
        WNDCLASSA wc;
        EXPECT_FALSE(GetClassInfoA(GetModuleHandleA(NULL), name.c_str(), &wc))
            << name << " is still registered";
    }
}

// ExitProcess ends the thread without notice before a DLL's destructors
// run; a thread that is gone must not be waited for.
TEST(windows_upkeep, a_thread_that_has_ended_is_not_waited_for) {
    tuner_thread u;
    ASSERT_TRUE(u.start([](void*) {}, nullptr));
    Sleep(100);
    auto stopped = std::async(std::launch::async, [&u] { u.stop(); });
    EXPECT_EQ(stopped.wait_for(patience), std::future_status::ready);
}

// The end of a thread that is slow to go: the loader calls this as a thread
// ends, after its run function and after it has said it is done.
std::atomic<DWORD> g_slow_to_end{0};
void NTAPI slow_thread_end(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_DETACH && GetCurrentThreadId() == g_slow_to_end.load()) Sleep(200);
}
extern "C" __attribute__((section(".CRT$XLF"), used))
const PIMAGE_TLS_CALLBACK zel_test_slow_thread_end = &slow_thread_end;

// In the program's own module stop() returns only once the thread has
// ended: else ExitProcess may kill it in the middle of its own exit, a
// teardown that Wine can deadlock or crash in.
TEST(windows_upkeep, stop_returns_once_the_thread_has_ended) {
    tuner_thread u;
    struct context {
        tuner_thread* u;
        HANDLE thread;
    } c = {&u, NULL};
    ASSERT_TRUE(u.start(
        [](void* pv) {
            context& c = *static_cast<context*>(pv);
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &c.thread,
                            SYNCHRONIZE, FALSE, 0);
            g_slow_to_end.store(GetCurrentThreadId());
            run_until_quit(c.u);
        },
        &c));
    ASSERT_EQ(wait_for_tuner_windows(1).size(), 1u);
    u.stop();
    ASSERT_NE(c.thread, HANDLE(NULL));
    EXPECT_EQ(WaitForSingleObject(c.thread, 0), WAIT_OBJECT_0);
    CloseHandle(c.thread);
}

TEST(windows_upkeep, due_times_are_negative_100ns_units_rounded_half_up) {
    struct due_case {
        double seconds;
        long long due;
    };
    for (const due_case& c : {due_case{0.1, -1000000}, due_case{0.5, -5000000},
                              due_case{10.0, -100000000}, due_case{256.0, -2560000000LL},
                              due_case{2.5e-7, -3}, due_case{0.01, -100000}, due_case{0.0, 0}}) {
        EXPECT_EQ(zel::internal::native::to_due_time(c.seconds), c.due) << c.seconds;
    }
}

}  // namespace
