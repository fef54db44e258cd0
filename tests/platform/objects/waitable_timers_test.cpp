// Waitable timers: both kinds, arming, cancelling, periods, due times.
#include "win32.hpp"

#include <gtest/gtest.h>

namespace {

using zel_test::hang_guard_ms;

// Due times in 100 ns; negative ones are relative.
constexpr LONGLONG one_ms = -10000;
constexpr LONGLONG ten_seconds = -100000000;

class timer {
public:
    explicit timer(bool manual_reset)
        : m_handle(CreateWaitableTimerA(nullptr, manual_reset, nullptr)) {}
    ~timer() { CloseHandle(m_handle); }
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;

    HANDLE get() const { return m_handle; }
    bool arm(LONGLONG due, LONG period_ms = 0) const {
        LARGE_INTEGER when;
        when.QuadPart = due;
        return SetWaitableTimer(m_handle, &when, period_ms, nullptr, nullptr, FALSE) != FALSE;
    }
    DWORD wait(DWORD ms) const { return WaitForSingleObject(m_handle, ms); }

private:
    HANDLE m_handle;
};

struct kind {
    const char* name;
    bool manual_reset;
    // What a second wait finds once an expiry has satisfied the first.
    DWORD after_expiry;
};
constexpr kind kinds[] = {
    {"notification timer", true, WAIT_OBJECT_0},
    {"synchronization timer", false, WAIT_TIMEOUT},
};

TEST(Timers, NotificationStaysSignalledSynchronizationLetsOneWaitThrough) {
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.name);
        timer t(k.manual_reset);
        EXPECT_EQ(t.wait(0), WAIT_TIMEOUT) << "a new timer is not signalled";
        ASSERT_TRUE(t.arm(one_ms));
        EXPECT_EQ(t.wait(hang_guard_ms), WAIT_OBJECT_0);
        EXPECT_EQ(t.wait(0), k.after_expiry);
    }
}

TEST(Timers, ArmingClearsTheSignalledState) {
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.name);
        // Wine leaves an unobserved expiry of a synchronization timer signalled.
        if (!k.manual_reset && zel_test::running_under_wine()) continue;
        timer t(k.manual_reset);
        ASSERT_TRUE(t.arm(one_ms));
        Sleep(50);
        // A notification timer's expiry is made sure of; a synchronization
        // timer's stays unobserved, as a wait would take it.
        if (k.manual_reset) {
            ASSERT_EQ(t.wait(0), WAIT_OBJECT_0);
        }
        ASSERT_TRUE(t.arm(ten_seconds));
        EXPECT_EQ(t.wait(0), WAIT_TIMEOUT);
    }
}

TEST(Timers, NotSignalledLongBeforeItsDueTime) {
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.name);
        timer t(k.manual_reset);
        ASSERT_TRUE(t.arm(ten_seconds));
        EXPECT_EQ(t.wait(100), WAIT_TIMEOUT);
    }
}

TEST(Timers, CancelKeepsTheSignalledState) {
    timer expired(true);
    ASSERT_TRUE(expired.arm(one_ms));
    Sleep(50);  // the expiry happens while nobody looks
    ASSERT_TRUE(CancelWaitableTimer(expired.get()));
    EXPECT_EQ(expired.wait(0), WAIT_OBJECT_0);

    timer pending(true);
    ASSERT_TRUE(pending.arm(-50 * 10000));  // 50 ms
    ASSERT_TRUE(CancelWaitableTimer(pending.get()));
    EXPECT_EQ(pending.wait(500), WAIT_TIMEOUT) << "a cancelled timer expired";
}

TEST(Timers, PeriodicTimerExpiresAgainAndAgain) {
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.name);
        timer t(k.manual_reset);
        ASSERT_TRUE(t.arm(one_ms, 10));
        for (int expiry = 0; expiry < 3; ++expiry) {
            EXPECT_EQ(t.wait(hang_guard_ms), WAIT_OBJECT_0) << "expiry " << expiry;
        }
    }
    // A synchronization timer's later expiries are its period's, not leftovers.
    timer sync(false);
    ASSERT_TRUE(sync.arm(one_ms, 10000));
    EXPECT_EQ(sync.wait(hang_guard_ms), WAIT_OBJECT_0);
    EXPECT_EQ(sync.wait(100), WAIT_TIMEOUT);
}

TEST(Timers, DueTimes) {
    struct {
        const char* what;
        LONGLONG due;
        bool expires_soon;
    } const cases[] = {
        {"absolute, in the past (1601)", 1, true},
        {"absolute, 2100-01-01", 157469184000000000, false},
        {"relative, longest", -0x7FFFFFFFFFFFFFFF - 1, false},
        {"relative zero is absolute 1601", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        timer t(true);
        ASSERT_TRUE(t.arm(c.due));
        if (c.expires_soon) {
            EXPECT_EQ(t.wait(hang_guard_ms), WAIT_OBJECT_0);
        } else {
            EXPECT_EQ(t.wait(100), WAIT_TIMEOUT);
        }
    }
}

TEST(Timers, RejectedArmingLeavesTheTimerAlone) {
    if (zel_test::running_under_wine()) GTEST_SKIP() << "Wine accepts a negative period";
    timer t(true);
    ASSERT_TRUE(t.arm(one_ms));
    ASSERT_EQ(t.wait(hang_guard_ms), WAIT_OBJECT_0);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(t.arm(ten_seconds, -1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(t.wait(0), WAIT_OBJECT_0) << "the failed call cleared the signalled state";
}

}  // namespace
