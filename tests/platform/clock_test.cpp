// The Linux clocks: which counter a process gets, its rate, and the system
// file time cut to whole ticks.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <zel/counter_value.hpp>
#include <zel/internal/platform/native.hpp>

#include "handoff.hpp"
#include "time_constants.hpp"

namespace {

namespace native = zel::internal::native;

constexpr std::int64_t ns_per_s = 1000000000;
constexpr std::uint64_t increment = zel_test::default_tick_increment;

std::int64_t clock_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * ns_per_s + ts.tv_nsec;
}

std::uint64_t realtime_as_file_time() {
    return static_cast<std::uint64_t>(clock_ns(CLOCK_REALTIME) / 100) +
           zel_test::unix_epoch_file_time;
}

#if defined(__x86_64__) || defined(__i386__)
std::string text_of(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool has_word(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        if (w == word) return true;
    }
    return false;
}

// What the kernel says, read the way a person would: the TSC is the counter
// exactly where it is invariant (Linux names that nonstop_tsc) and the
// kernel's own clocksource.
TEST(counter, is_the_tsc_exactly_where_it_is_invariant_and_the_kernels_clock) {
    const std::string cpuinfo = text_of("/proc/cpuinfo");
    const std::string flags = cpuinfo.substr(cpuinfo.find("flags"));
    const bool expected =
        has_word(flags.substr(0, flags.find('\n')), "nonstop_tsc") &&
        text_of("/sys/devices/system/clocksource/clocksource0/current_clocksource") == "tsc\n";
    (void)zel::counter_value::now();
    EXPECT_EQ(native::chosen_counter().load() == native::counter_tsc, expected);
    EXPECT_STREQ(native::counter_name(), expected ? "tsc" : "monotonic_raw");
    if (!expected) {
        EXPECT_EQ(zel::counter_value::frequency(), ns_per_s) << "CLOCK_MONOTONIC_RAW counts ns";
    }
}
#elif defined(__aarch64__)
// Every 64-bit ARM system Linux runs on, and qemu, states the timer's rate
// in CNTFRQ_EL0 and keeps it: the timer is the counter, at that rate, where
// it steps finer than the 100 ns unit. qemu-user's steps by whole
// microseconds, and there the raw clock is read.
TEST(counter, is_the_timer_at_the_rate_it_states_where_it_steps_finely) {
    std::uint64_t stated = 0;
    __asm__ __volatile__("mrs %0, cntfrq_el0" : "=r"(stated));
    stated &= 0xFFFFFFFFu;
    ASSERT_NE(stated, 0u);
    std::uint64_t smallest = 0, last = 0;
    __asm__ __volatile__("isb\n\tmrs %0, cntvct_el0" : "=r"(last));
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t now = 0;
        __asm__ __volatile__("isb\n\tmrs %0, cntvct_el0" : "=r"(now));
        if (now > last && (smallest == 0 || now - last < smallest)) smallest = now - last;
        last = now;
    }
    const bool fine = smallest > 0 && static_cast<double>(smallest) * 1e9 / stated <= 100.0;
    (void)zel::counter_value::now();
    EXPECT_EQ(native::chosen_counter().load() == native::counter_cntvct, fine) << smallest;
    EXPECT_STREQ(native::counter_name(), fine ? "cntvct" : "monotonic_raw");
    EXPECT_EQ(zel::counter_value::frequency(),
              fine ? static_cast<std::int64_t>(stated) : std::int64_t{ns_per_s});
}
#endif

// Where the ARM timer's stated rate cannot be trusted, the raw clock is read
// instead.
struct timer_rate_case {
    const char* name;
    std::int64_t stated_hz;
    double measured_hz;
    bool trusted;
};

TEST(counter, the_timer_is_trusted_only_at_the_rate_it_states) {
    const timer_rate_case cases[] = {
        {"a crystal a few ppm off", 24000000, 24000000 * (1 + 3e-6), true},
        {"an emulator's timer, measured roughly", 62500000, 62500000 * (1 - 9e-4), true},
        {"no rate stated", 0, 24000000, false},
        {"firmware's wrong rate", 19200000, 24000000, false},
        {"just beyond the bound", 24000000, 24000000 * (1 + 1.1e-3), false},
        {"a counter that does not move", 24000000, 0.0, false},
        {"a measurement that failed", 24000000, std::nan(""), false},
    };
    for (const timer_rate_case& c : cases) {
        EXPECT_EQ(native::timer_rate_is_trusted(c.stated_hz, c.measured_hz), c.trusted) << c.name;
    }
}

// ... and only where it steps finer than the 100 ns unit.
TEST(counter, the_timer_is_trusted_only_where_it_steps_finer_than_a_unit) {
    const struct {
        const char* name;
        std::int64_t stated_hz;
        std::int64_t smallest_step;
        bool fine;
    } cases[] = {
        {"a 24 MHz timer, one count", 24000000, 1, true},
        {"a 1 GHz timer, a few counts between reads", 1000000000, 30, true},
        {"just at 100 ns", 10000000, 1, true},
        {"qemu-user's whole microseconds at 62.5 MHz", 62500000, 62, false},
        {"a timer that never moved", 24000000, 0, false},
        {"no rate stated", 0, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(native::timer_step_is_fine(c.stated_hz, c.smallest_step), c.fine) << c.name;
    }
}

// Without a free descriptor the clocksource cannot be read: the process
// still gets the counter any other would.
TEST(counter, its_choice_does_not_depend_on_a_free_descriptor) {
    const int parent_choice = native::counter_for_this_machine();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit none = {0, 0};
        getrlimit(RLIMIT_NOFILE, &none);
        none.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &none);
        _exit(native::counter_for_this_machine() == parent_choice ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(counter, runs_at_the_frequency_it_states) {
    const std::int64_t frequency = zel::counter_value::frequency();
    ASSERT_GT(frequency, 0);
    // The rate against CLOCK_MONOTONIC_RAW over a fifth of a second, each end
    // bracketed by two clock reads. The nominal rate is good to a few ppm;
    // the bound only catches a wrong unit or source.
    const auto sample = [](std::int64_t& raw_ns, std::int64_t& counts) {
        const std::int64_t before = clock_ns(CLOCK_MONOTONIC_RAW);
        counts = zel::counter_value::now().counts();
        const std::int64_t after = clock_ns(CLOCK_MONOTONIC_RAW);
        raw_ns = before + (after - before) / 2;
    };
    std::int64_t raw0, counts0, raw1, counts1;
    sample(raw0, counts0);
    timespec pause = {0, 200000000};
    nanosleep(&pause, nullptr);
    sample(raw1, counts1);
    const double rate =
        static_cast<double>(counts1 - counts0) * 1e9 / static_cast<double>(raw1 - raw0);
    EXPECT_NEAR(rate / static_cast<double>(frequency), 1.0, 1e-3);
}

TEST(counter, never_goes_back_on_one_thread) {
    std::int64_t previous = zel::counter_value::now().counts();
    for (int i = 0; i < 100000; ++i) {
        const std::int64_t counter = zel::counter_value::now().counts();
        ASSERT_GE(counter, previous);
        previous = counter;
    }
}

// A reading handed to another thread, through any synchronisation, is never
// later than a reading that thread takes after it: the read is ordered
// after the loads before it, as clock_gettime's is. (An unordered rdtsc may
// run before the load that received the reading.)
// The kernel's own raw clock, which reads the same counter where that is the
// processor's (the vDSO orders its rdtsc as zel does).
std::int64_t kernel_raw_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The kernel's clock is handed over beside zel's counter: a virtual machine
// whose processors' counters disagree under load shows it there too, and
// then nothing zel reads could be ordered better.
TEST(counter, a_reading_handed_to_another_thread_is_never_later_than_its_next) {
    std::atomic<std::int64_t> handed[2] = {{0}, {0}};
    std::atomic<std::int64_t> kernel_handed[2] = {{0}, {0}};
    std::atomic<long> kernel_earlier{0};
    const zel_test::handoff_counts counts = zel_test::hand_over_for_a_second(
        2,
        [&](int pair) {
            handed[pair].store(zel::counter_value::now().counts(), std::memory_order_release);
            kernel_handed[pair].store(kernel_raw_ns(), std::memory_order_release);
        },
        [&](int pair) {
            const std::int64_t received = handed[pair].load(std::memory_order_acquire);
            const bool earlier = zel::counter_value::now().counts() < received;
            const std::int64_t kernel_received =
                kernel_handed[pair].load(std::memory_order_acquire);
            if (kernel_raw_ns() < kernel_received) ++kernel_earlier;
            return earlier ? zel_test::handed_over::earlier : zel_test::handed_over::later_or_equal;
        });
    if (counts.earlier > 0 && kernel_earlier.load() > 0) {
        GTEST_SKIP() << "this machine's processors disagree on the counter: " << counts.earlier
                     << " of " << counts.compared << " hand-overs read earlier, and the kernel's "
                     << "CLOCK_MONOTONIC_RAW handed over beside them " << kernel_earlier.load()
                     << " times";
    }
    EXPECT_EQ(counts.earlier, 0) << "of " << counts.compared << ", while the kernel's clock never";
    EXPECT_GT(counts.compared, 0);
}

TEST(system_file_time, is_the_real_time_clock_cut_down_to_a_whole_tick) {
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t before = realtime_as_file_time();
        const std::uint64_t value = native::system_file_time();
        const std::uint64_t after = realtime_as_file_time();
        ASSERT_EQ(value % increment, 0u) << value;
        ASSERT_LE(before - before % increment, value);
        ASSERT_LE(value, after);
    }
    const zel::internal::time_adjustment adjustment = native::system_time_adjustment();
    EXPECT_TRUE(adjustment.known);
    EXPECT_TRUE(adjustment.disabled);
    EXPECT_EQ(adjustment.step(), increment);
}

TEST(precise_time, is_the_real_time_clock_uncut) {
    bool finer_than_a_tick = false;
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t before = realtime_as_file_time();
        zel::internal::precise_instant now = {0, 0};
        ASSERT_TRUE(native::precise_time(&now));
        const std::uint64_t after = realtime_as_file_time();
        ASSERT_LE(before, now.file_time);
        ASSERT_LE(now.file_time, after);
        ASSERT_LT(now.extra_ns, 100u);
        finer_than_a_tick = finer_than_a_tick || now.file_time % increment != 0;
    }
    EXPECT_TRUE(finer_than_a_tick);
}

TEST(system_file_time, steps_by_exactly_one_increment_at_each_tick_edge) {
    // Only a guard against hanging: three edges take about 47 ms.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint64_t previous = native::system_file_time();
    for (int steps = 0; steps < 3;) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the file time stopped";
        const std::uint64_t value = native::system_file_time();
        if (value != previous) {
            EXPECT_EQ(value - previous, increment);
            previous = value;
            ++steps;
        }
    }
}

}  // namespace
