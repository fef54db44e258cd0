/*
 * Exercises the critical section and InterlockedExchange from zel/win32.hpp with real threads. The
 * fixture gives each of its tests a fresh section, which the tests enter on their own thread and
 * probe or contend for from others. The exchange tests check the returned and stored values
 * directly, then under contention by collecting what the threads got back. Threads are joined
 * before their results are read, so the checks themselves need no locking.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <zel/win32.hpp>

namespace {

class CriticalSection : public ::testing::Test {
protected:
    void SetUp() override { InitializeCriticalSection(&m_section); }
    void TearDown() override { DeleteCriticalSection(&m_section); }

    // The probe needs a thread of its own, because the owner's TryEnterCriticalSection succeeds.
    // It leaves at once if it got in, so the probe does not change who holds the section.
    bool another_thread_can_enter() {
        bool entered = false;
        std::thread([&] {
            entered = TryEnterCriticalSection(&m_section) != FALSE;
            if (entered) {
                LeaveCriticalSection(&m_section);
            }
        }).join();
        return entered;
    }

    CRITICAL_SECTION m_section;
};

TEST_F(CriticalSection, TheHolderEntersAgainAndMustLeaveAsOften) {
    EnterCriticalSection(&m_section);
    // Tried before entering again, so that a lock that is not re-entrant
    // fails the test instead of hanging it.
    if (!TryEnterCriticalSection(&m_section)) {
        LeaveCriticalSection(&m_section);
        FAIL() << "the holder cannot enter again";
    }
    // The hold count is now 3: the first enter, the successful try and this one. Two leaves bring
    // it to 1, which must still keep others out; the third frees the section.
    EnterCriticalSection(&m_section);
    EXPECT_FALSE(another_thread_can_enter());

    LeaveCriticalSection(&m_section);
    LeaveCriticalSection(&m_section);
    EXPECT_FALSE(another_thread_can_enter());

    LeaveCriticalSection(&m_section);
    EXPECT_TRUE(another_thread_can_enter());
}

TEST_F(CriticalSection, KeepsThreadsOutOfEachOther) {
    constexpr int threads = 4;
    constexpr int rounds = 20000;
    long counter = 0;  // unprotected but for the section
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                EnterCriticalSection(&m_section);
                // A separate read and write, so two threads inside together could lose an
                // increment and leave the total below 80000.
                counter = counter + 1;
                LeaveCriticalSection(&m_section);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
}

TEST(Interlocked, ExchangeStoresTheValueAndReturnsThePreviousOne) {
    volatile LONG target = 5;
    EXPECT_EQ(InterlockedExchange(&target, -9), 5);
    EXPECT_EQ(target, -9);
}

// Every value stored is handed back exactly once, by the exchange that
// replaced it or as the final value: none is lost or duplicated.
TEST(Interlocked, ExchangeLosesNoValueBetweenThreads) {
    constexpr int threads = 8;
    constexpr int per_thread = 5000;
    volatile LONG target = 0;
    // Sized before the threads start, so each thread appends to its own inner vector and the outer
    // one never moves.
    std::vector<std::vector<LONG>> returned(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 1; i <= per_thread; ++i) {
                // Values are unique across threads: thread 0 stores 1 to 5000, thread 7 stores
                // 35001 to 40000. With the initial 0 that makes 40001 values, the size of
                // expected.
                returned[t].push_back(InterlockedExchange(&target, t * per_thread + i));
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::vector<LONG> seen = {static_cast<LONG>(target)};
    for (const std::vector<LONG>& values : returned) {
        seen.insert(seen.end(), values.begin(), values.end());
    }
    std::sort(seen.begin(), seen.end());
    std::vector<LONG> expected(threads * per_thread + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<LONG>(i);
    }
    EXPECT_EQ(seen, expected);
}

#if !defined(_WIN32)
TEST(Interlocked, ExchangeWithANullTargetFailsWithoutCrashing) {
    SetLastError(0);
    EXPECT_EQ(InterlockedExchange(nullptr, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
#endif

}  // namespace
