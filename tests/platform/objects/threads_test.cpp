// Threads: CreateThread, exit codes, thread ids.
#include "win32.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using zel_test::event;
using zel_test::hang_guard_ms;

struct start_record {
    HANDLE go;
    DWORD seen_id;
};

DWORD WINAPI record_and_wait(LPVOID p) {
    auto* record = static_cast<start_record*>(p);
    record->seen_id = GetCurrentThreadId();
    WaitForSingleObject(record->go, hang_guard_ms);
    return 42;
}

TEST(Threads, RunsTheStartRoutineAndReportsItsExitCode) {
    event go;
    start_record record{go.get(), 0};
    DWORD id = 0;
    const HANDLE thread = CreateThread(nullptr, 0, record_and_wait, &record, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u) << "the id is known when CreateThread returns";

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);

    go.set();
    ASSERT_EQ(WaitForSingleObject(thread, hang_guard_ms), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(record.seen_id, id);
    // An ended thread stays signalled.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    CloseHandle(thread);
}

struct handoff {
    HANDLE go;
    HANDLE done;
};

DWORD WINAPI signal_when_told(LPVOID p) {
    auto* h = static_cast<handoff*>(p);
    if (WaitForSingleObject(h->go, hang_guard_ms) == WAIT_OBJECT_0) SetEvent(h->done);
    return 0;
}

TEST(Threads, ClosingTheHandleLeavesTheThreadRunning) {
    event go;
    event done;
    handoff h{go.get(), done.get()};
    const HANDLE thread = CreateThread(nullptr, 0, signal_when_told, &h, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(CloseHandle(thread));
    go.set();
    EXPECT_TRUE(done.wait());
}

TEST(Threads, EveryThreadHasItsOwnNonZeroId) {
    constexpr int count = 4;
    std::vector<DWORD> ids(count + 1);
    ids[count] = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), ids[count]) << "the id of a thread is stable";

    // All threads are alive at once, so that no id can have been handed on.
    std::atomic<int> recorded{0};
    event release;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ids[i] = GetCurrentThreadId();
            ++recorded;
            release.wait();
        });
    }
    for (DWORD waited = 0; recorded < count && waited < hang_guard_ms; ++waited) Sleep(1);
    release.set();
    for (std::thread& t : threads) t.join();

    for (const DWORD id : ids) EXPECT_NE(id, 0u);
    EXPECT_EQ(std::set<DWORD>(ids.begin(), ids.end()).size(), ids.size());
}

}  // namespace
