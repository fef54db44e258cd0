/*
 * Compares the Win32 time calls with the Linux clocks, which the helpers read directly through
 * clock_gettime and bring to the same unit first. The file time and tick count tests take a Linux
 * reading on both sides of the call, so a delay between the calls widens the allowed range instead
 * of failing the check. The performance counter is checked by its choice of source, its rate and
 * its order on one thread. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <zel/file_time.hpp>
#include <zel/internal/platform/linux/clocks.hpp>
#include <zel/win32.hpp>

#include "time_constants.hpp"

namespace {

constexpr std::int64_t ns_per_s = 1000000000;
constexpr std::uint64_t increment = zel_test::default_tick_increment;

// The seconds are widened to 64 bits before they are multiplied, so the product fits whatever the
// size of time_t. A reading of 2 s and 5 ns gives 2000000005.
std::int64_t clock_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * ns_per_s + ts.tv_nsec;
}

// The real-time clock as a file time: 100 ns units since 1601-01-01 UTC.
std::uint64_t realtime_as_file_time() {
    // The division comes first because the epoch offset is already in 100 ns units. It drops the
    // rest, so 1234 ns count as 12 units.
    return static_cast<std::uint64_t>(clock_ns(CLOCK_REALTIME) / 100) +
           zel_test::unix_epoch_file_time;
}

std::uint64_t system_file_time() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return zel::file_time(&ft).units();
}

TEST(PerformanceCounter, UsesTheTscOnlyWhereTheKernelKeepsTimeWithIt) {
    using zel::internal::platform::kernel_trusts_tsc;
    const std::string flags = " fpu tsc constant_tsc rdtscp nonstop_tsc lm ";
    struct source_case {
        const char* clocksource;
        const char* flags;
        bool tsc;
    };
    // The TSC is accepted in the first case alone: the clock source must be tsc, and constant_tsc
    // and nonstop_tsc must both be there. The fourth and fifth cases lack one flag each. In the
    // sixth, nonconstant_tsc contains constant_tsc, so a plain substring search would wrongly
    // pass. The clock source keeps its trailing line feed.
    for (const source_case& c : {source_case{"tsc\n", flags.c_str(), true},
                                 source_case{"kvm-clock\n", flags.c_str(), false},
                                 source_case{"hpet\n", flags.c_str(), false},
                                 source_case{"tsc\n", " tsc constant_tsc rdtscp ", false},
                                 source_case{"tsc\n", " tsc nonstop_tsc ", false},
                                 source_case{"tsc\n", " nonconstant_tsc nonstop_tsc ", false},
                                 source_case{"", flags.c_str(), false}}) {
        EXPECT_EQ(kernel_trusts_tsc(c.clocksource, c.flags), c.tsc)
            << c.clocksource << " / " << c.flags;
    }
    // The first flags line wins. The space in front of fpu is part of the result, so the first
    // flag can be matched as a whole word like the others.
    EXPECT_EQ(zel::internal::platform::first_cpu_flags(
                  "processor\t: 0\nflags\t\t: fpu constant_tsc\nbugs\t: x\n"
                  "processor\t: 1\nflags\t\t: other\n"),
              " fpu constant_tsc");
}

TEST(PerformanceCounter, RunsAtTheFrequencyItStates) {
    LARGE_INTEGER frequency;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    ASSERT_GT(frequency.QuadPart, 0);
    if (!zel::internal::platform::performance_counter_source().tsc) {
        EXPECT_EQ(frequency.QuadPart, ns_per_s) << "CLOCK_MONOTONIC_RAW counts nanoseconds";
    }

    // The rate against CLOCK_MONOTONIC_RAW over a fifth of a second, each end
    // bracketed by two clock reads. The nominal rate is good to a few ppm;
    // the bound only catches a wrong unit or source.
    const auto sample = [](std::int64_t& raw_ns, std::int64_t& counts) {
        const std::int64_t before = clock_ns(CLOCK_MONOTONIC_RAW);
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        const std::int64_t after = clock_ns(CLOCK_MONOTONIC_RAW);
        // The counter was read somewhere between the two clock reads, so the midpoint is wrong by
        // at most half the gap: reads at 100 and 140 ns give 120, at most 20 ns off.
        raw_ns = before + (after - before) / 2;
        counts = counter.QuadPart;
    };
    std::int64_t raw0, counts0, raw1, counts1;
    sample(raw0, counts0);
    timespec pause = {0, 200000000};
    nanosleep(&pause, nullptr);
    sample(raw1, counts1);
    // Divides by the measured time, not the requested pause, so oversleeping does no harm.
    // 600000000 counts in 200000000 ns make a rate of 3e9 per second.
    const double rate =
        static_cast<double>(counts1 - counts0) * 1e9 / static_cast<double>(raw1 - raw0);
    EXPECT_NEAR(rate / static_cast<double>(frequency.QuadPart), 1.0, 1e-3);
}

TEST(PerformanceCounter, NeverGoesBackOnOneThread) {
    LARGE_INTEGER previous;
    QueryPerformanceCounter(&previous);
    for (int i = 0; i < 100000; ++i) {
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        // Equal readings pass, since two calls can fall within one count.
        ASSERT_GE(counter.QuadPart, previous.QuadPart);
        previous = counter;
    }
}

TEST(SystemFileTime, IsTheRealTimeClockCutDownToAWholeTick) {
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t before = realtime_as_file_time();
        const std::uint64_t value = system_file_time();
        const std::uint64_t after = realtime_as_file_time();
        ASSERT_EQ(value % increment, 0u) << value;
        // A tick edge may pass between the reads, so the value need only be no older than the tick
        // that held at the first one. With an increment of 10 and before at 27, 20 is allowed, and
        // so is 30 once after has reached 30.
        ASSERT_LE(before - before % increment, value);
        ASSERT_LE(value, after);
    }
}

TEST(SystemFileTime, StepsByExactlyOneIncrementAtEachTickEdge) {
    // Only a guard against hanging: three edges take about 47 ms.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint64_t previous = system_file_time();
    // Polls without sleeping, because a sleep could miss an edge and make one step look like two.
    // The count grows at an edge only.
    for (int steps = 0; steps < 3;) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the file time stopped";
        const std::uint64_t value = system_file_time();
        if (value != previous) {
            EXPECT_EQ(value - previous, increment);
            previous = value;
            ++steps;
        }
    }
}

TEST(SystemTimeAdjustment, ReportsTheWindowsDefaultTickWithoutAdjustment) {
    DWORD adjustment = 0;
    DWORD time_increment = 0;
    BOOL disabled = FALSE;
    ASSERT_TRUE(GetSystemTimeAdjustment(&adjustment, &time_increment, &disabled));
    EXPECT_EQ(adjustment, increment);
    EXPECT_EQ(time_increment, increment);
    // TRUE means that no periodic adjustment is applied, which agrees with the two equal values
    // above.
    EXPECT_TRUE(disabled);
}

TEST(TickCount, CountsMillisecondsSinceBootIncludingSuspend) {
    const auto ms = [] { return static_cast<DWORD>(clock_ns(CLOCK_BOOTTIME) / 1000000); };
    for (int i = 0; i < 100; ++i) {
        const DWORD before = ms();
        const DWORD ticks = GetTickCount();
        const DWORD after = ms();
        // Differences, so that a wrap of the 32 bits in between does no harm.
        ASSERT_LE(static_cast<DWORD>(ticks - before), static_cast<DWORD>(after - before));
    }
}

TEST(Clocks, NullPointersFailWithoutCrashing) {
    DWORD value = 0;
    BOOL flag = FALSE;
    SetLastError(0);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
    EXPECT_FALSE(GetSystemTimeAdjustment(nullptr, &value, &flag));
    EXPECT_FALSE(GetSystemTimeAdjustment(&value, nullptr, &flag));
    EXPECT_FALSE(GetSystemTimeAdjustment(&value, &value, nullptr));
    // This call returns nothing, so coming back from it is the whole check.
    GetSystemTimeAsFileTime(nullptr);
}

}  // namespace
