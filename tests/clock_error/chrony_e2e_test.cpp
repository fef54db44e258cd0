// chronyd itself, run with -x so that it never touches the clock, over a
// reference clock that this test feeds: true time is the system clock plus
// a constant offset. The client must read that offset back from the command
// port, and the bound must hold the truth. The kernel's clock figures are
// compared before and after, to show that nothing was set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "chrony_daemon.hpp"
#include "ntp_shm_writer.hpp"
#include "zel/internal/platform/unix/chrony_client.hpp"
#include "zel/internal/platform/unix/clock_error_sources.hpp"

namespace {

namespace native = zel::internal::native;
using zel::internal::clock_error_status;
using zel::internal::kernel_clock_figures;

TEST(ChronydLauncher, RefusesToStartChronydWithoutMinusX) {
    std::string refusal;
    EXPECT_EQ(
        zel_test::start_chrony_daemon("/bin/true", {"-d", "-f", "/dev/null"}, "/dev/null", refusal),
        -1);
    EXPECT_EQ(refusal, "chronyd is started only with -x");
}

class ChronydEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = native::read_kernel_clock_figures();
        ASSERT_GE(before_.state, 0);
        writer_ = std::make_unique<zel_test::ntp_shm_writer>(100 + getpid() % 800);
        ASSERT_TRUE(writer_->ready()) << "no free NTP shared-memory unit";
        feeding_ = true;
        feeder_ = std::thread([this] {
            while (feeding_) {
                writer_->write(offset_ns_.load());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const std::string failed = daemon_.start(ZEL_TEST_CHRONY_DAEMON, writer_->unit());
        ASSERT_TRUE(failed.empty()) << failed;
        port_ = daemon_.port();
    }

    void TearDown() override {
        daemon_.stop();
        feeding_ = false;
        if (feeder_.joinable()) feeder_.join();
        writer_.reset();
        // The kernel's clock as it was: chrony set nothing.
        const kernel_clock_figures after = native::read_kernel_clock_figures();
        EXPECT_EQ(after.status, before_.status);
        EXPECT_EQ(after.offset, before_.offset);
        EXPECT_EQ(after.freq, before_.freq);
        if (HasFailure()) std::printf("chrony's log:\n%s\n", daemon_.log().c_str());
    }

    bool daemon_alive() { return daemon_.alive(); }

    // Asks until chrony's correction reads the injected offset, or gives up.
    native::chrony_answer settle_on(double offset_s, double tolerance_s, double limit_s) {
        native::chrony_endpoint at;
        at.port = port_;
        native::chrony_answer answer;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
        while (std::chrono::steady_clock::now() < deadline && daemon_alive()) {
            answer = native::ask_chrony_tracking(at, native::next_chrony_sequence());
            if (answer.outcome == native::chrony_outcome::answered &&
                answer.report.leap_status != 3 &&
                std::fabs(answer.report.current_correction - offset_s) < tolerance_s)
                return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        answer.outcome = native::chrony_outcome::timed_out;
        return answer;
    }

    kernel_clock_figures before_;
    zel_test::chrony_daemon daemon_;
    std::uint16_t port_ = 0;
    std::unique_ptr<zel_test::ntp_shm_writer> writer_;
    std::atomic<std::int64_t> offset_ns_{250000};
    std::atomic<bool> feeding_{false};
    std::thread feeder_;
};

TEST_F(ChronydEndToEnd, TrackingShowsTheInjectedOffsetAndItsBoundHoldsTheTruth) {
    std::printf("%-10s %-14s %-12s %-12s %-12s %-12s\n", "injected", "correction", "root delay",
                "root disp", "bound", "|truth|");
    for (const std::int64_t injected_ns : {250000, -120000}) {
        offset_ns_ = injected_ns;
        const double injected = static_cast<double>(injected_ns) * 1e-9;
        // Generous: chrony needs a few polls of a second each.
        const auto settled = settle_on(injected, 2e-6, 90);
        ASSERT_EQ(settled.outcome, native::chrony_outcome::answered)
            << "chrony never read " << injected_ns << " ns; its last correction "
            << settled.report.current_correction;
        // Settled: each reading of a few seconds must hold the truth.
        native::chrony_endpoint at;
        at.port = port_;
        for (int i = 0; i < 10; ++i) {
            const auto r = native::read_chrony_clock_error(at);
            const auto a = native::ask_chrony_tracking(at, native::next_chrony_sequence());
            ASSERT_EQ(r.status, clock_error_status::synchronised);
            ASSERT_EQ(a.outcome, native::chrony_outcome::answered);
            const double spread = a.report.root_delay / 2 + a.report.root_dispersion;
            // UTC - system clock is the injected offset: within the bound,
            // and within chrony's interval about its own estimate.
            EXPECT_LE(std::fabs(injected), r.bound_seconds);
            EXPECT_LE(std::fabs(injected - a.report.current_correction), spread);
            if (i == 0)
                std::printf("%+8.0fus %+12.3fus %10.3fus %10.3fus %10.3fus %10.3fus\n",
                            injected * 1e6, a.report.current_correction * 1e6,
                            a.report.root_delay * 1e6, a.report.root_dispersion * 1e6,
                            r.bound_seconds * 1e6, std::fabs(injected) * 1e6);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
}

}  // namespace
