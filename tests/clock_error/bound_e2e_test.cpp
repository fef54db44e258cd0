// The error bound end to end, against a real chrony run with -x over a
// reference this test feeds with the truth: the real system clock plus a
// scripted offset, constant and then ramping, while the system clock that
// zel and chrony see (both under the slew shim) is stepped away from the
// truth and slewed back. Every query's interval must hold the truth, and
// its earliest never go back; the status must say disrupted after the
// step, holdover and then unknown when the reference falls silent, and
// unknown or the assumed bound when the daemon stops.
//
// Each case runs in a child, this program again with the shim preloaded
// and a provider of its own; the parent checks that the kernel's clock
// figures are what they were.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <zel/settings.hpp>
#include <zel/status.hpp>
#include <zel/time_provider.hpp>

#include "bound_scenario.hpp"
#include "chrony_daemon.hpp"
#include "ntp_shm_writer.hpp"
#include "zel/internal/platform/unix/clock_error_sources.hpp"

namespace {

namespace e2e = zel_test::bound_e2e;
using zel::bound_status;

constexpr const char* child_variable = "ZEL_BOUND_E2E_START_NS";

bool in_child() {
    return std::getenv(child_variable) != nullptr;
}

// Runs this program's current case again in a child under the shim, with
// `schedule` for the system clock, starting now; the child's own
// assertions decide. adjtimex must read the same after.
void run_in_child_under_shim(const std::string& schedule) {
    namespace native = zel::internal::native;
    const auto before = native::read_kernel_clock_figures();
    ASSERT_GE(before.state, 0);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    e2e::preload_shim(ZEL_TEST_SLEW_SHIM, schedule);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                    nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ);
    unsetenv("LD_PRELOAD");
    unsetenv(e2e::start_variable);
    ASSERT_EQ(error, 0);
    // A guard for a child that hangs, far beyond its run.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the child hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
    const auto after = native::read_kernel_clock_figures();
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.offset, before.offset);
    EXPECT_EQ(after.freq, before.freq);
}

// The first observation from `from` seconds on whose status is `s`; -1 if
// none.
double first_seen(const std::vector<e2e::observation>& seen, double from, bound_status s) {
    for (const auto& o : seen)
        if (o.seconds >= from && o.status == s) return o.seconds;
    return -1;
}

void expect_truth_held(const e2e::tally& all, std::int64_t at_least) {
    EXPECT_GE(all.total_held(), at_least);
    EXPECT_EQ(all.violations, 0) << "first at "
                                 << static_cast<double>(all.first_violation_at_ns) * 1e-9
                                 << " s of the script, the truth " << all.first_violation_by_ns
                                 << " ns outside";
    EXPECT_EQ(all.went_back, 0) << "earliest went back";
}

void print_tally(const e2e::tally& all) {
    std::printf("%-11s %10s %10s\n", "phase", "samples", "intervals");
    for (int p = 0; p < e2e::phase_count; ++p)
        std::printf("%-11s %10lld %10lld\n", e2e::phase_name(p),
                    static_cast<long long>(all.samples[p]), static_cast<long long>(all.held[p]));
}

zel::settings short_bound_settings() {
    zel::settings s;
    // Generous beside chrony's one-second polls and zel's reads a second
    // apart, short for the test.
    s.error_bound.stale_after_seconds = 4;
    s.error_bound.holdover_seconds = 4;
    return s;
}

TEST(BoundEndToEnd, TruthStaysInsideThroughOffsetRampStepSlewAndSilence) {
    const e2e::timeline t;
    if (!in_child()) return run_in_child_under_shim(t.shim_schedule());
    e2e::world w(t);
    const std::string failed = w.start(short_bound_settings(), ZEL_TEST_CHRONY_DAEMON);
    ASSERT_TRUE(failed.empty()) << failed;
    e2e::samplers threads(w.truth_script(), 4, false, 10);
    threads.start();
    bool silent_seen = false;
    const auto seen = w.watch_until(t.feed_until + 40, [&](const e2e::observation& o) {
        if (o.seconds >= t.feed_until && bound_holds(o.status)) silent_seen = false;
        if (o.seconds >= t.feed_until && o.status == bound_status::unknown) silent_seen = true;
        return silent_seen && o.seconds >= t.feed_until + 2;
    });
    threads.stop();
    const e2e::tally all = threads.merged();
    print_tally(all);
    expect_truth_held(all, 1000000);

    const double synchronised = first_seen(seen, 0, bound_status::synchronised);
    EXPECT_GE(synchronised, 0) << "never synchronised";
    EXPECT_LT(synchronised, t.ramp_at) << "synchronised only late";
    // The step: disrupted, until a figure chrony measured after it.
    const double disrupted = first_seen(seen, t.step_at, bound_status::disrupted);
    EXPECT_GE(disrupted, t.step_at) << "the step went unseen";
    EXPECT_LT(disrupted, t.slew_at);
    const double again = first_seen(seen, disrupted, bound_status::synchronised);
    EXPECT_GT(again, disrupted) << "never synchronised after the step";
    EXPECT_LT(again, t.slew_at);
    // Silence: holdover, then unknown, and no interval after that.
    const double holdover = first_seen(seen, t.feed_until, bound_status::holdover);
    const double unknown = first_seen(seen, t.feed_until, bound_status::unknown);
    EXPECT_GT(holdover, t.feed_until) << "no holdover";
    EXPECT_GT(unknown, holdover) << "no unknown after holdover";
    for (const auto& o : seen) {
        if (unknown > 0 && o.seconds > unknown) {
            EXPECT_FALSE(bound_holds(o.status)) << o.seconds;
        }
    }
    std::printf(
        "synchronised %.1f s, disrupted %.1f s, again %.1f s, holdover %.1f s, "
        "unknown %.1f s\n",
        synchronised, disrupted, again, holdover, unknown);
    if (HasFailure() || std::getenv("ZEL_BOUND_E2E_SHOW")) {
        std::printf("chrony's log:\n%s\n", w.daemon().log().c_str());
        for (const auto& o : seen)
            std::printf("%7.2f s %-12s %10.0f ns, chrony %s %10.0f ns\n", o.seconds,
                        zel::bound_status_name(o.status), o.half_ns,
                        o.daemon_answered ? "answered" : "silent", o.daemon_bound_ns);
    }
}

// The daemon stops while synchronised: the last figure stands a few reads,
// then the status reads unknown, or, with an assumed bound, assumed.
void daemon_stops(double assumed_seconds, bound_status expected) {
    e2e::timeline t;
    t.feed_until = 1e6;
    e2e::world w(t);
    zel::settings s = short_bound_settings();
    s.error_bound.assumed_seconds = assumed_seconds;
    const std::string failed = w.start(s, ZEL_TEST_CHRONY_DAEMON);
    ASSERT_TRUE(failed.empty()) << failed;
    e2e::samplers threads(w.truth_script(), 2, false, 5);
    threads.start();
    const auto synced = w.watch_until(
        60, [](const e2e::observation& o) { return o.status == bound_status::synchronised; });
    ASSERT_EQ(synced.back().status, bound_status::synchronised) << "never synchronised";
    w.daemon().stop();
    const double stopped = w.seconds();
    const auto seen = w.watch_until(
        stopped + 30, [&](const e2e::observation& o) { return o.status == expected; });
    threads.stop();
    ASSERT_EQ(seen.back().status, expected);
    // Until then, the figure chrony last gave, aging.
    for (const auto& o : seen) {
        if (o.status != expected) {
            EXPECT_TRUE(o.status == bound_status::synchronised ||
                        o.status == bound_status::holdover)
                << o.seconds;
        }
    }
    const zel::provider_status status = zel::time_provider::status();
    EXPECT_EQ(status.bound_from, expected == bound_status::assumed ? zel::bound_source::assumed
                                                                   : zel::bound_source::none);
    std::printf("stopped at %.1f s, %s at %.1f s\n", stopped, zel::bound_status_name(expected),
                seen.back().seconds);
    expect_truth_held(threads.merged(), 1);
}

TEST(BoundEndToEnd, DaemonStopsAndTheStatusReadsUnknown) {
    if (!in_child()) return run_in_child_under_shim("0:100000");
    daemon_stops(0, bound_status::unknown);
}

TEST(BoundEndToEnd, DaemonStopsAndTheAssumedBoundTakesOver) {
    if (!in_child()) return run_in_child_under_shim("0:100000");
    daemon_stops(0.01, bound_status::assumed);
}

}  // namespace
