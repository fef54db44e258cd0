// chronyd itself, run with -x so that it never touches the clock, over a
// reference clock that this test feeds: true time is the system clock plus
// a constant offset. The client must read that offset back from the command
// port, and the bound must hold the truth. The kernel's clock figures are
// compared before and after, to show that nothing was set.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_chrony_port.hpp"
#include "ntp_shm_writer.hpp"
#include "zel/internal/platform/unix/chrony_client.hpp"
#include "zel/internal/platform/unix/clock_error_sources.hpp"

extern char** environ;

namespace {

namespace native = zel::internal::native;
using zel::internal::clock_error_status;
using zel::internal::kernel_clock_figures;

// Starts chrony with args, its output to log; refuses, and starts nothing,
// unless -x is among them, since without it chronyd disciplines the clock.
pid_t start_chrony_daemon(const std::string& chrony, const std::vector<std::string>& args,
                          const std::string& log, std::string& refusal) {
    bool no_clock_control = false;
    for (const auto& a : args) no_clock_control = no_clock_control || a == "-x";
    if (!no_clock_control) {
        refusal = "chronyd is started only with -x";
        return -1;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(chrony.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, chrony.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (error != 0) {
        refusal = "posix_spawn failed";
        return -1;
    }
    return pid;
}

TEST(ChronydLauncher, RefusesToStartChronydWithoutMinusX) {
    std::string refusal;
    EXPECT_EQ(start_chrony_daemon("/bin/true", {"-d", "-f", "/dev/null"}, "/dev/null", refusal),
              -1);
    EXPECT_EQ(refusal, "chronyd is started only with -x");
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ChronydEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = native::read_kernel_clock_figures();
        ASSERT_GE(before_.state, 0);
        char dir[] = "/tmp/zel_chrony_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;  // mkdtemp makes it 0700, as chrony wants its socket's directory
        writer_ = std::make_unique<zel_test::ntp_shm_writer>(100 + getpid() % 800);
        ASSERT_TRUE(writer_->ready()) << "no free NTP shared-memory unit";
        // A port that was free a moment ago; chrony binds it next.
        const int probe = zel_test::bound_loopback_socket(port_);
        ASSERT_GE(probe, 0);
        close(probe);

        const std::string conf = dir_ + "/chrony.conf";
        std::ofstream(conf) << "port 0\n"
                            << "cmdport " << port_ << "\n"
                            << "bindcmdaddress 127.0.0.1\n"
                            << "bindcmdaddress " << dir_ << "/daemon.sock\n"
                            << "pidfile " << dir_ << "/daemon.pid\n"
                            << "refclock SHM " << writer_->unit()
                            << " poll 0 dpoll -2 refid ZTST\n";
        feeding_ = true;
        feeder_ = std::thread([this] {
            while (feeding_) {
                writer_->write(offset_ns_.load());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        std::vector<std::string> args = {"-x", "-d", "-f", conf};
        // As root, chrony would drop to its package's user, which an
        // extracted package does not create.
        if (geteuid() == 0) args.insert(args.end(), {"-u", "root"});
        std::string refusal;
        log_ = dir_ + "/daemon.log";
        pid_ = start_chrony_daemon(ZEL_TEST_CHRONY_DAEMON, args, log_, refusal);
        ASSERT_GT(pid_, 0) << refusal;
    }

    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        feeding_ = false;
        if (feeder_.joinable()) feeder_.join();
        writer_.reset();
        // The kernel's clock as it was: chrony set nothing.
        const kernel_clock_figures after = native::read_kernel_clock_figures();
        EXPECT_EQ(after.status, before_.status);
        EXPECT_EQ(after.offset, before_.offset);
        EXPECT_EQ(after.freq, before_.freq);
        if (HasFailure()) std::printf("chrony's log:\n%s\n", read_text(log_).c_str());
        for (const char* f : {"/chrony.conf", "/daemon.log", "/daemon.pid", "/daemon.sock"})
            unlink((dir_ + f).c_str());
        rmdir(dir_.c_str());
    }

    bool daemon_alive() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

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
    std::string dir_;
    std::string log_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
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
