// settings::per_host between two processes under one wineserver: the child
// publishes, this process follows, and takes over when the child is ended
// outright (its mutex comes back abandoned). And the page's lock when the
// thread that keeps it cannot start.
#include <zel/internal/host/host_link.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using zel::internal::host_link;
using zel::internal::host_role;

constexpr DWORD guard_ms = 30000;

zel::settings shared_settings() {
    // Tick edges: the wine tests' system clock has them, and its precise time
    // moves with them too.
    zel::settings s;
    s.per_host = true;
    return s;
}

std::string child_path() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    const std::string self(path, length);
    return self.substr(0, self.find_last_of("\\/") + 1) + "host_page_child.exe";
}

struct child_process {
    PROCESS_INFORMATION info{};
    bool started = false;

    explicit child_process(const std::string& page) {
        std::string command = "\"" + child_path() + "\" " + page;
        STARTUPINFOA startup;
        ZeroMemory(&startup, sizeof startup);
        startup.cb = sizeof startup;
        started = CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                                 &info) != FALSE;
    }
    ~child_process() {
        if (!started) return;
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, guard_ms);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
};

template <class Condition>
bool eventually(Condition done) {
    const DWORD give_up = GetTickCount() + guard_ms;
    while (!done()) {
        if (static_cast<int>(GetTickCount() - give_up) > 0) return false;
        Sleep(2);
    }
    return true;
}

TEST(host_page_wine, a_second_process_follows_and_takes_over_when_the_first_is_ended) {
    const std::string page =
        "Local\\zel-wine-test-" + std::to_string(static_cast<unsigned long>(GetCurrentProcessId()));
    const HANDLE ready = CreateEventA(NULL, TRUE, FALSE, (page + "-ready").c_str());
    ASSERT_NE(nullptr, ready);
    child_process child(page);
    ASSERT_TRUE(child.started) << "cannot start " << child_path() << ": " << GetLastError();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, guard_ms));

    const char* why = "";
    zel::internal::calibration_route route;
    std::unique_ptr<host_link> follower = host_link::open(shared_settings(), page, route, &why);
    ASSERT_TRUE(follower) << why;
    EXPECT_EQ(host_role::follower, follower->role());
    zel::provider_status s;
    follower->status(s);
    EXPECT_TRUE(s.calibrated);
    EXPECT_EQ(zel::provider_role::follower, s.role);

    zel::internal::time_data before;
    follower->calibration().read(before);
    TerminateProcess(child.info.hProcess, 9);
    WaitForSingleObject(child.info.hProcess, guard_ms);
    EXPECT_TRUE(eventually([&] { return follower->role() == host_role::publisher; }));
    zel::internal::time_data after;
    follower->calibration().read(after);
    EXPECT_GE(after.point.filetime(), before.point.filetime());
    CloseHandle(ready);
}

template <class Function>
Function export_of(HMODULE module, const char* name) {
    // Through void(*)(), the one cast between function types GCC accepts.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Another thread holds the loader lock (here: a DLL that holds back every
// new thread), so the keeper cannot start: the open gives up within its
// bound, and the keeper that starts once the lock is free finds its open
// gone, takes nothing, and frees what they shared.
TEST(host_page_wine, a_keeper_that_cannot_start_is_given_up_and_takes_nothing_later) {
    const HMODULE gate = LoadLibraryA("zel_thread_gate.dll");
    ASSERT_NE(gate, HMODULE(NULL)) << GetLastError();
    // Found now: GetProcAddress needs the loader lock, which the gate holds.
    const auto shut = export_of<void (*)()>(gate, "zel_gate_shut");
    const auto open = export_of<void (*)()>(gate, "zel_gate_open");
    ASSERT_TRUE(shut && open);
    const std::string page = "Local\\zel-wine-test-late-keeper-" +
                             std::to_string(static_cast<unsigned long>(GetCurrentProcessId()));

    shut();
    const DWORD began = GetTickCount();
    {
        zel::internal::native::host_segment given_up;
        const char* why = given_up.open(page);
        EXPECT_STREQ(why, "the thread that keeps its lock did not answer within 5 s");
        EXPECT_FALSE(given_up.try_lock());
    }
    const DWORD took_ms = GetTickCount() - began;
    open();
    EXPECT_LT(took_ms, guard_ms) << "the open and its close wait within bounds";

    // Time for the late keeper to run first, as it would on a quiet machine.
    Sleep(200);
    zel::internal::native::host_segment next;
    ASSERT_EQ(next.open(page), nullptr);
    EXPECT_TRUE(next.try_lock()) << "the late keeper took the lock for nobody";
}

}  // namespace
