/*
 * Checks the thread priority, priority class and affinity calls, including what they refuse and
 * which error they leave. These calls change the running process and thread, so the Scheduling
 * fixture saves that state before each test and puts it back afterwards. Refusal tests first set a
 * value that is not the default, make the bad call and then read the value back, to show that
 * nothing changed. On Linux some results are also compared with sched_getaffinity, which bypasses
 * the calls under test. Branches for Windows and Wine cover the points where the hosts differ.
 */
#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sched.h>
#endif

#include <zel/win32.hpp>

#include "host_system.hpp"

namespace {

using zel_test::running_on_windows;
using zel_test::running_under_wine;

const int standard_priorities[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                                   THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                                   THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                   THREAD_PRIORITY_TIME_CRITICAL};
// The standard priorities are -15, -2 to 2 and 15. These fill the range out to -7 and 6, and are
// valid in the realtime class alone.
const int realtime_only_priorities[] = {-7, -6, -5, -4, -3, 3, 4, 5, 6};
// Holds the direct neighbours of the valid values, such as -16, -14, -8 and 7, so that a range
// check off by one is caught, and the extremes of int.
const int invalid_priorities[] = {-16, -14, -8, 7, 14, 16, 31, 100, INT_MIN, INT_MAX};

const DWORD priority_classes[] = {IDLE_PRIORITY_CLASS,   BELOW_NORMAL_PRIORITY_CLASS,
                                  NORMAL_PRIORITY_CLASS, ABOVE_NORMAL_PRIORITY_CLASS,
                                  HIGH_PRIORITY_CLASS,   REALTIME_PRIORITY_CLASS};

// Puts back the priority, priority class and affinity that a test changes.
class Scheduling : public ::testing::Test {
protected:
    void SetUp() override {
        m_priority = GetThreadPriority(GetCurrentThread());
        m_priority_class = GetPriorityClass(GetCurrentProcess());
        DWORD_PTR system_mask = 0;
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &m_process_mask, &system_mask));
    }

    void TearDown() override {
        SetThreadPriority(GetCurrentThread(), m_priority);
        SetPriorityClass(GetCurrentProcess(), m_priority_class);
        // No test changes the process mask, so the thread can be given the whole of it again.
        SetThreadAffinityMask(GetCurrentThread(), m_process_mask);
    }

    // Windows lets an account without the privilege for it ask for realtime,
    // and gives it high instead.
    bool enter_realtime_class() {
        // Success of the first call does not prove the class, so it is read back. When this
        // returns false the process may be left in the high class until TearDown.
        return SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS) &&
               GetPriorityClass(GetCurrentProcess()) == REALTIME_PRIORITY_CLASS;
    }

    // In unsigned arithmetic ~mask + 1 is the negated mask, which shares just the lowest set bit
    // with it: 1100 in binary gives 0100. An empty mask gives 0.
    static DWORD_PTR lowest_cpu(DWORD_PTR mask) { return mask & (~mask + 1); }

    int m_priority = THREAD_PRIORITY_NORMAL;
    DWORD m_priority_class = NORMAL_PRIORITY_CLASS;
    DWORD_PTR m_process_mask = 0;
};

TEST(PseudoHandles, AreTheWindowsValues) {
    EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)));
    // The thread value stands for whichever thread uses it, so the same constant means another
    // thread inside a std::thread below.
    EXPECT_EQ(GetCurrentThread(), reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)));
}

TEST_F(Scheduling, AcceptsTheStandardPrioritiesInEveryClass) {
    for (const DWORD priority_class : {DWORD{NORMAL_PRIORITY_CLASS}, DWORD{IDLE_PRIORITY_CLASS}}) {
        ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), priority_class));
        for (const int priority : standard_priorities) {
            SCOPED_TRACE(priority);
            EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), priority));
            // The priority is relative to the class, so the same number comes back in both
            // classes.
            EXPECT_EQ(GetThreadPriority(GetCurrentThread()), priority);
        }
    }
}

TEST_F(Scheduling, RefusesOtherPrioritiesOutsideTheRealtimeClassChangingNothing) {
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS));
    // Differs from normal, so a refused call that reset the priority would show too.
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
    std::vector<int> refused(std::begin(realtime_only_priorities),
                             std::end(realtime_only_priorities));
    refused.insert(refused.end(), std::begin(invalid_priorities), std::end(invalid_priorities));
    for (const int priority : refused) {
        SCOPED_TRACE(priority);
        SetLastError(0);
        EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), priority));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_ABOVE_NORMAL);
    }
}

TEST_F(Scheduling, TheRealtimeClassOpensTheFinerPriorities) {
    if (!enter_realtime_class()) {
        GTEST_SKIP() << "this account cannot raise the process to the realtime class";
    }
    for (const int priority : realtime_only_priorities) {
        SCOPED_TRACE(priority);
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), priority));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), priority);
    }
    // The realtime class widens the range but does not lift the limits.
    for (const int priority : invalid_priorities) {
        SCOPED_TRACE(priority);
        SetLastError(0);
        EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), priority));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(Scheduling, PriorityBelongsToEachThread) {
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
    // Starts with the error value, which cannot pass for the expected priority if the thread fails
    // to report one.
    int seen_by_new_thread = THREAD_PRIORITY_ERROR_RETURN;
    // Joined at once, so the captured variable is read without a race and the new thread's own
    // change is complete before this thread's priority is checked.
    std::thread([&] {
        seen_by_new_thread = GetThreadPriority(GetCurrentThread());
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
    }).join();
    // A new thread starts at normal and does not inherit the highest priority of its creator.
    EXPECT_EQ(seen_by_new_thread, THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
}

TEST_F(Scheduling, AcceptsTheSixPriorityClassesOnly) {
    for (const DWORD priority_class : priority_classes) {
        SCOPED_TRACE(priority_class);
        EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), priority_class));
        const DWORD now = GetPriorityClass(GetCurrentProcess());
        if (priority_class == REALTIME_PRIORITY_CLASS && running_on_windows()) {
            EXPECT_TRUE(now == REALTIME_PRIORITY_CLASS || now == HIGH_PRIORITY_CLASS) << now;
        } else {
            EXPECT_EQ(now, priority_class);
        }
    }
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS));
    // The classes are single values and not flags to combine: idle and high together, 0x40 and
    // 0x80, make 0xC0, which is no class.
    const DWORD invalid_classes[] = {0x0u, 0x10u, IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS, 0x200u,
                                     0xFFFFFFFFu};
    for (const DWORD invalid : invalid_classes) {
        SCOPED_TRACE(invalid);
        SetLastError(0);
        EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), invalid));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), BELOW_NORMAL_PRIORITY_CLASS);
    }
}

TEST_F(Scheduling, RefusesHandlesOfTheWrongKind) {
    // Each list has null and the pseudo handle of the other kind. The latter is valid elsewhere,
    // so a test for null alone would not be enough to refuse it.
    const HANDLE not_a_thread[] = {nullptr, GetCurrentProcess()};
    const HANDLE not_a_process[] = {nullptr, GetCurrentThread()};
    // Wine fails these calls without setting a last error.
    const bool check_error = !running_under_wine();
    for (const HANDLE handle : not_a_thread) {
        SetLastError(0);
        EXPECT_EQ(GetThreadPriority(handle), THREAD_PRIORITY_ERROR_RETURN);
        if (check_error) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        }
        SetLastError(0);
        EXPECT_FALSE(SetThreadPriority(handle, THREAD_PRIORITY_NORMAL));
        if (check_error) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        }
    }
    for (const HANDLE handle : not_a_process) {
        DWORD_PTR process_mask = 0;
        DWORD_PTR system_mask = 0;
        SetLastError(0);
        // Failure is reported as 0, which is not one of the six classes.
        EXPECT_EQ(GetPriorityClass(handle), 0u);
        if (check_error) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        }
        SetLastError(0);
        EXPECT_FALSE(SetPriorityClass(handle, NORMAL_PRIORITY_CLASS));
        if (check_error) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        }
        SetLastError(0);
        EXPECT_FALSE(GetProcessAffinityMask(handle, &process_mask, &system_mask));
        if (check_error) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        }
    }
    SetLastError(0);
    // The mask is valid, so the handle must be the reason for the refusal.
    EXPECT_EQ(SetThreadAffinityMask(nullptr, m_process_mask), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Scheduling, ProcessMaskIsPartOfTheSystemMask) {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
    EXPECT_NE(process_mask, 0u);
    // Any bit left over would be a CPU that the process may use but the system does not have.
    EXPECT_EQ(process_mask & ~system_mask, 0u);
#if !defined(_WIN32)
    // No test has narrowed this thread here, so it still has the process's CPUs.
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    for (unsigned cpu = 0; cpu < sizeof(DWORD_PTR) * 8; ++cpu) {
        // The shift binds tighter than the &, so this takes bit number cpu: a mask of 101 in
        // binary gives 1 for CPU 2 and 0 for CPU 1. CPUs beyond the width of the mask are not
        // compared.
        EXPECT_EQ((process_mask >> cpu & 1) != 0, CPU_ISSET(cpu, &set) != 0) << cpu;
    }
#endif
}

TEST_F(Scheduling, SetsTheThreadMaskAndReturnsThePreviousOne) {
    const DWORD_PTR one_cpu = lowest_cpu(m_process_mask);
    const DWORD_PTR before = SetThreadAffinityMask(GetCurrentThread(), one_cpu);
    // The call returns the previous mask, and 0 means failure.
    ASSERT_NE(before, 0u);
    EXPECT_EQ(before & ~m_process_mask, 0u);
#if !defined(_WIN32)
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(CPU_COUNT(&set), 1);
    // The count of trailing zeros turns a mask with one bit into a CPU number, 1000 in binary into
    // 3. It is undefined for 0, which the assertion on before has ruled out by now.
    EXPECT_TRUE(CPU_ISSET(__builtin_ctzll(one_cpu), &set));
#endif
    // Restores the mask, and the returned value confirms that the narrow one was in force.
    EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), before), one_cpu);
}

TEST_F(Scheduling, ThreadMaskLeavesTheProcessMaskAlone) {
    ASSERT_NE(SetThreadAffinityMask(GetCurrentThread(), lowest_cpu(m_process_mask)), 0u);
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
    EXPECT_EQ(process_mask, m_process_mask);
}

TEST_F(Scheduling, RefusesAMaskThatSharesNoCpuWithTheProcessChangingNothing) {
    const DWORD_PTR one_cpu = lowest_cpu(m_process_mask);
    // Narrowed first, so that the last call of the test can tell an unchanged mask from one that
    // was widened or reset.
    ASSERT_NE(SetThreadAffinityMask(GetCurrentThread(), one_cpu), 0u);
    std::vector<DWORD_PTR> masks = {0};
    // When the process may use every CPU in the mask, the complement is 0, which the list already
    // holds.
    if (~m_process_mask != 0) {
        masks.push_back(~m_process_mask);
    }
    for (const DWORD_PTR mask : masks) {
        SCOPED_TRACE(mask);
        SetLastError(0);
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), mask), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), m_process_mask), one_cpu);
}

TEST_F(Scheduling, NarrowsAMaskToTheProcessCpus) {
    if (running_on_windows() && !running_under_wine()) {
        GTEST_SKIP() << "Windows refuses CPUs outside the process mask";
    }
    if (m_process_mask == ~DWORD_PTR{0}) {
        GTEST_SKIP() << "the process may use every CPU a mask can name";
    }
    const DWORD_PTR one_cpu = lowest_cpu(m_process_mask);
    // Asks for one CPU of the process and all those outside it. With a process mask of 0011 in
    // binary the low bits of the request are 1101, and 0001 should remain, as the next call
    // reports.
    ASSERT_NE(SetThreadAffinityMask(GetCurrentThread(), one_cpu | ~m_process_mask), 0u);
    EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), m_process_mask), one_cpu);
}

#if !defined(_WIN32)
TEST_F(Scheduling, NullMaskPointersFailWithoutCrashing) {
    DWORD_PTR mask = 0;
    SetLastError(0);
    EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), nullptr, &mask));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), &mask, nullptr));
}

// The process mask is read at its first use. When the first to use it is a
// thread that has narrowed itself to one CPU, the process keeps the main
// thread's CPUs, and that thread may widen itself to them again.
TEST(ProcessMask, IsTheMainThreadsWhenANarrowedThreadUsesItFirst) {
    cpu_set_t main_set;
    // Asks the kernel directly, because GetProcessAffinityMask would itself be the first use. For
    // the same reason the case arises only in a process where no earlier test has used the mask.
    ASSERT_EQ(sched_getaffinity(0, sizeof main_set, &main_set), 0);
    if (CPU_COUNT(&main_set) < 2) GTEST_SKIP() << "one CPU: no thread can be narrower";
    DWORD_PTR main_mask = 0;
    int first_cpu = -1;
    for (unsigned cpu = 0; cpu < sizeof(DWORD_PTR) * 8; ++cpu) {
        if (!CPU_ISSET(cpu, &main_set)) continue;
        // The 1 has the width of the mask, so the shift also reaches CPUs above 31 on 64-bit
        // builds. CPUs that the mask cannot name are left out.
        main_mask |= DWORD_PTR{1} << cpu;
        if (first_cpu < 0) first_cpu = static_cast<int>(cpu);
    }
    ASSERT_GE(first_cpu, 0);

    bool narrowed = false;
    DWORD_PTR previous = 0, process_mask = 0, system_mask = 0;
    cpu_set_t widened;
    CPU_ZERO(&widened);
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first_cpu, &one);
        // Narrows this thread, which the 0 stands for, without going through the Win32 call, so
        // the process mask is still unread at this point.
        narrowed = sched_setaffinity(0, sizeof one, &one) == 0;
        if (!narrowed) return;
        // This is the first use. If the mask were taken from the calling thread, it would hold one
        // CPU and the request would be cut down to that.
        previous = SetThreadAffinityMask(GetCurrentThread(), main_mask);
        sched_getaffinity(0, sizeof widened, &widened);
        GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
    }).join();

    // The thread only stores its results, and they are judged here after the join. Without this
    // check a failed narrowing would leave zeros to compare.
    ASSERT_TRUE(narrowed);
    EXPECT_EQ(previous, DWORD_PTR{1} << first_cpu);
    EXPECT_EQ(process_mask, main_mask);
    // Compares with the CPUs named in main_mask, not with main_set, which may hold more than a
    // mask can name.
    EXPECT_EQ(CPU_COUNT(&widened), __builtin_popcountll(main_mask));
}
#endif

}  // namespace
