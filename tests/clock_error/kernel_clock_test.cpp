// adjtimex's figures and the bound they give: only while the kernel says the
// clock is synchronised and maxerror is a real figure under its cap.
#include <gtest/gtest.h>

#include "named_case.hpp"
#include "zel/internal/clock_error/kernel_clock_figures.hpp"
#if !defined(_WIN32)
#include "zel/internal/platform/unix/clock_error_sources.hpp"
#endif

namespace {

namespace internal = zel::internal;
using internal::clock_error_status;
using internal::kernel_clock_figures;

// One set of adjtimex figures and the reading it must give. maxerror_us is in microseconds and
// bound_seconds in seconds, and a row expecting unknown expects a bound of 0.
struct kernel_case : zel_test::named_case<kernel_case> {
    int state;
    int status;
    long maxerror_us;
    clock_error_status expected;
    double bound_seconds;
};

class KernelClock : public ::testing::TestWithParam<kernel_case> {};

// Works on figures filled in by hand, so each clock state can be tested without touching the
// machine's own clock.
TEST_P(KernelClock, GivesABoundOnlyWhereItHolds) {
    const kernel_case c = GetParam();
    kernel_clock_figures k;
    k.state = c.state;
    k.status = c.status;
    k.maxerror_us = c.maxerror_us;
    const auto r = internal::reading_from_kernel_clock(k);
    EXPECT_EQ(r.source, internal::clock_error_source::adjtimex);
    EXPECT_EQ(r.status, c.expected);
    EXPECT_DOUBLE_EQ(r.bound_seconds, c.bound_seconds);
}

constexpr int pll = 0x0001;     // STA_PLL
constexpr int unsync = 0x0040;  // STA_UNSYNC
constexpr int nano = 0x2000;    // STA_NANO

// State and status are separate vetoes: unsynchronised has a good state but the unsync bit, and
// time_error has state 5 without that bit. maxerror must lie strictly between 0 and 16000000, so
// 15999999 gives 15.999999 seconds while the cap itself gives nothing. It stays in microseconds in
// nanosecond mode too: 8 becomes 8e-6. State 1, a pending leap second, still gives a bound, and
// state -1 is a failed call whose other figures must not be used.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelClock,
    ::testing::Values(
        kernel_case{{"synchronised"}, 0, pll, 1500, clock_error_status::synchronised, 1500e-6},
        kernel_case{{"nanosecond_mode"}, 0, pll | nano, 8, clock_error_status::synchronised, 8e-6},
        kernel_case{{"leap_pending"}, 1, pll, 2000, clock_error_status::synchronised, 2000e-6},
        kernel_case{
            {"just_under_the_cap"}, 0, pll, 15999999, clock_error_status::synchronised, 15.999999},
        kernel_case{{"unsynchronised"}, 0, unsync, 1500, clock_error_status::unknown, 0},
        kernel_case{{"at_the_cap"}, 0, pll, 16000000, clock_error_status::unknown, 0},
        kernel_case{{"no_daemon"}, 5, unsync, 16000000, clock_error_status::unknown, 0},
        kernel_case{{"time_error"}, 5, pll, 1500, clock_error_status::unknown, 0},
        kernel_case{{"timesyncd_zero"}, 0, 0, 0, clock_error_status::unknown, 0},
        kernel_case{{"negative"}, 0, 0, -1, clock_error_status::unknown, 0},
        kernel_case{{"call_failed"}, -1, 0, 1500, clock_error_status::unknown, 0}),
    zel_test::case_name());

#if !defined(_WIN32)
// The live kernel's figures decode to a reading of their own source,
// whatever state this machine's clock is in, and reading changes nothing.
TEST(KernelClockLive, ReadsWithoutChangingTheClock) {
    const auto before = internal::native::read_kernel_clock_figures();
    ASSERT_GE(before.state, 0);
    const auto r = internal::native::read_kernel_clock_error();
    EXPECT_EQ(r.source, internal::clock_error_source::adjtimex);
    // The machine running the test may be unsynchronised, so having no bound is accepted, and a
    // bound is checked only against the open range from 0 to the 16-second cap.
    if (r.has_bound()) {
        EXPECT_GT(r.bound_seconds, 0);
        EXPECT_LT(r.bound_seconds, 16);
    }
    // Status and frequency are compared because a call that sets the clock would show there.
    // maxerror is left out, since the kernel itself raises it as time passes.
    const auto after = internal::native::read_kernel_clock_figures();
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.freq, before.freq);
}
#endif

}  // namespace
