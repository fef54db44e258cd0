// Handles, events and waiting for them.
#include "win32.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using zel_test::event;
using zel_test::hang_guard_ms;
using zel_test::win32_thread;

TEST(Handles, StaleAndForeignHandlesAreRejected) {
    const HANDLE timer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
    const HANDLE signalled = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    // Windows hands a closed handle's value to the next new object: nothing
    // may be created between this close and the checks.
    const HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    const HANDLE mixed[] = {signalled, closed};
    DWORD code = 0;
    const LARGE_INTEGER due{};

    struct {
        const char* what;
        std::function<bool()> fails;
    } const cases[] = {
        {"CloseHandle twice", [&] { return !CloseHandle(closed); }},
        {"CloseHandle(NULL)", [&] { return !CloseHandle(nullptr); }},
        {"SetEvent on a closed event", [&] { return !SetEvent(closed); }},
        {"ResetEvent on a closed event", [&] { return !ResetEvent(closed); }},
        {"wait on a closed event", [&] { return WaitForSingleObject(closed, 0) == WAIT_FAILED; }},
        // One bad handle fails the whole wait, even beside a signalled one.
        {"wait on a signalled and a closed event",
         [&] { return WaitForMultipleObjects(2, mixed, FALSE, 0) == WAIT_FAILED; }},
        {"SetEvent on a timer", [&] { return !SetEvent(timer); }},
        {"SetWaitableTimer on an event",
         [&] { return !SetWaitableTimer(signalled, &due, 0, nullptr, nullptr, FALSE); }},
        {"CancelWaitableTimer on an event", [&] { return !CancelWaitableTimer(signalled); }},
        {"GetExitCodeThread on an event", [&] { return !GetExitCodeThread(signalled, &code); }},
    };
    for (const auto& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.what;
    }
    // The failed calls left the live objects alone.
    EXPECT_EQ(WaitForSingleObject(signalled, 0), WAIT_OBJECT_0);

    CloseHandle(timer);
    CloseHandle(signalled);
}

TEST(Events, ManualResetStaysSetAutoResetLetsOneWaitThrough) {
    for (const BOOL manual_reset : {TRUE, FALSE}) {
        SCOPED_TRACE(manual_reset ? "manual-reset" : "auto-reset");
        const DWORD second_wait = manual_reset ? WAIT_OBJECT_0 : WAIT_TIMEOUT;

        event initially_set(manual_reset != FALSE, true);
        EXPECT_EQ(WaitForSingleObject(initially_set.get(), 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(initially_set.get(), 0), second_wait);

        event e(manual_reset != FALSE, false);
        EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT);
        // Sets do not add up: two of them release as much as one.
        ASSERT_TRUE(SetEvent(e.get()));
        ASSERT_TRUE(SetEvent(e.get()));
        EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e.get(), 0), second_wait);

        ASSERT_TRUE(SetEvent(e.get()));
        ASSERT_TRUE(ResetEvent(e.get()));
        EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT);
    }
}

TEST(Events, AutoResetReleasesOneWaiterPerSet) {
    event e(false, false);
    event returned(false, false);
    DWORD results[2] = {WAIT_FAILED, WAIT_FAILED};
    const auto waiter = [&](DWORD* result) {
        return [&, result] {
            *result = WaitForSingleObject(e.get(), hang_guard_ms);
            returned.set();
            return DWORD{0};
        };
    };
    {
        win32_thread first(waiter(&results[0]));
        win32_thread second(waiter(&results[1]));
        for (int set = 0; set < 2; ++set) {
            ASSERT_TRUE(SetEvent(e.get()));
            ASSERT_TRUE(returned.wait());
        }
    }
    EXPECT_EQ(results[0], WAIT_OBJECT_0);
    EXPECT_EQ(results[1], WAIT_OBJECT_0);
    // Had one set released both waiters, the other set would still be here.
    EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT);
}

TEST(Waits, InfiniteWaitEndsWhenAnotherThreadSets) {
    event e;
    win32_thread setter([&] {
        e.set();
        return DWORD{0};
    });
    EXPECT_EQ(WaitForSingleObject(e.get(), INFINITE), WAIT_OBJECT_0);
}

TEST(Waits, AnyReturnsLowestSignalledIndexAndTakesOnlyThatObject) {
    event manual(true, false);
    event automatic(false, false);
    event never(false, false);
    const HANDLE objects[] = {never.get(), manual.get(), automatic.get()};

    EXPECT_EQ(WaitForMultipleObjects(3, objects, FALSE, 0), WAIT_TIMEOUT);
    automatic.set();
    manual.set();
    EXPECT_EQ(WaitForMultipleObjects(3, objects, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, objects, FALSE, 0), WAIT_OBJECT_0 + 1);
    ResetEvent(manual.get());
    // The auto-reset event was not taken while the lower index won.
    EXPECT_EQ(WaitForMultipleObjects(3, objects, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, objects, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Waits, BadArgumentsFail) {
    event e;
    const HANDLE one[] = {e.get()};
    HANDLE too_many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : too_many) h = e.get();
    struct {
        const char* what;
        DWORD count;
        const HANDLE* list;
    } const cases[] = {
        {"no handles", 0, one},
        {"more than MAXIMUM_WAIT_OBJECTS", MAXIMUM_WAIT_OBJECTS + 1, too_many},
    };
    for (const auto& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.list, FALSE, 0), WAIT_FAILED) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    }
}

#if !defined(_WIN32)

DWORD WINAPI returns_zero(LPVOID) {
    return 0;
}
void CALLBACK completion(LPVOID, DWORD, DWORD) {}

// What zel's layer leaves out must fail, never half work.
TEST(Unsupported, FeaturesOutsideTheLayerFailWithNotSupported) {
    event e;
    const HANDLE two[] = {e.get(), e.get()};
    const HANDLE timer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -10000;
    constexpr DWORD create_suspended = 0x4;
    struct {
        const char* what;
        std::function<bool()> fails;
    } const cases[] = {
        {"named event", [] { return CreateEventA(nullptr, TRUE, FALSE, "zel") == nullptr; }},
        {"named timer", [] { return CreateWaitableTimerA(nullptr, TRUE, "zel") == nullptr; }},
        {"completion routine",
         [&] { return !SetWaitableTimer(timer, &due, 0, completion, nullptr, FALSE); }},
        {"suspended thread",
         [] {
             return CreateThread(nullptr, 0, returns_zero, nullptr, create_suspended, nullptr) ==
                    nullptr;
         }},
        {"wait for all", [&] { return WaitForMultipleObjects(2, two, TRUE, 0) == WAIT_FAILED; }},
        {"message wait for all",
         [&] { return MsgWaitForMultipleObjects(1, two, TRUE, 0, QS_ALLINPUT) == WAIT_FAILED; }},
    };
    for (const auto& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << c.what;
    }
    // The timer was not armed by the refused call.
    EXPECT_EQ(WaitForSingleObject(timer, 100), WAIT_TIMEOUT);
    CloseHandle(timer);
}

#endif

}  // namespace
