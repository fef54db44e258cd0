// settings::per_host through the time provider, one provider per forked
// process.
#include <zel/internal/host/directory.hpp>
#include <zel/internal/host/page.hpp>
#include <zel/internal/platform/host.hpp>
#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "emulated.hpp"
#include "forked_child.hpp"

namespace {

// Settings of this test process's own, so that no other program's page is
// found: the digest names the page. Chosen once, before any fork.
const zel::settings& own_settings() {
    static const zel::settings s = [] {
        zel::settings chosen = zel::settings::precise();
        chosen.per_host = true;
        chosen.max_interval_ms = 5000 + static_cast<int>(getpid() % 4000);
        return chosen;
    }();
    return s;
}

struct own_page {
    std::string name =
        zel::internal::native::host_page_name(zel::internal::settings_digest(own_settings()));
    own_page() { zel::internal::native::remove_host_page(name); }
    ~own_page() { zel::internal::native::remove_host_page(name); }
};

std::uint64_t now_units() {
    zel::FILETIME ft = {0, 0};
    zel::time_provider::instance().get_file_time(&ft);
    return static_cast<std::uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

std::atomic<int> rounds_seen{0};
void on_round(zel::monitor_sample*, void*, int reason) {
    if (reason == zel::cb_sample) ++rounds_seen;
}

TEST(per_host_provider, a_second_process_reads_the_first_ones_calibration_and_its_rounds) {
    if (zel_test::emulated())
        GTEST_SKIP() << "qemu-user refuses a second process the System V page (its table of "
                        "attachments is full)";
    SKIP_WHERE_FORKED_CHILDREN_CANNOT_RUN_THREADS();
    const own_page page;
    int handed[2];
    ASSERT_EQ(0, pipe(handed));
    const pid_t publisher = fork();
    ASSERT_GE(publisher, 0);
    if (publisher == 0) {
        zel::time_provider::configure(own_settings());
        zel::time_provider::instance();
        for (;;) {
            const std::uint64_t t = now_units();
            if (write(handed[1], &t, sizeof t) != sizeof t) _exit(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    close(handed[1]);
    std::uint64_t first = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof first), read(handed[0], &first, sizeof first));
    const std::string result = zel_test::run_in_forked_child(
        [&] {
            zel::time_provider::configure(own_settings());
            zel::time_provider::instance().get_statistics().add_monitor_callback(&on_round,
                                                                                 nullptr);
            if (!zel::time_provider::status().calibrated) return 1;
            // The page's publisher is the other process.
            if (zel::time_provider::status().role != zel::provider_role::follower) return 6;
            zel::internal::native::host_segment segment;
            zel::internal::host_directory d;
            if (segment.open(page.name) || !segment.read_directory(d) ||
                d.holder_pid != static_cast<std::uint64_t>(publisher)) {
                return 7;
            }
            // Stamps from the publisher never read later than a reading
            // taken here after they arrived.
            for (int i = 0; i < 200; ++i) {
                std::uint64_t t = 0;
                if (read(handed[0], &t, sizeof t) != sizeof t) return 2;
                if (t > now_units()) return 3;
            }
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (rounds_seen < 3) {
                if (std::chrono::steady_clock::now() > give_up) return 4;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return zel::time_provider::status().rounds >= 3 ? 0 : 5;
        },
        zel_test::child_exit::quick);
    kill(publisher, SIGKILL);
    waitpid(publisher, nullptr, 0);
    close(handed[0]);
    EXPECT_EQ("exited with 0", result);
}

TEST(per_host_provider, a_refused_page_leaves_the_process_its_own_calibration) {
    SKIP_WHERE_FORKED_CHILDREN_CANNOT_RUN_THREADS();
    const own_page page;
    // A page of these settings that is not private to its user.
    const std::string path = "/dev/shm" + page.name;
    FILE* made = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, made);
    std::fclose(made);
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    const std::string result = zel_test::run_in_forked_child(
        [] {
            ::testing::internal::CaptureStderr();
            zel::time_provider::configure(own_settings());
            zel::FILETIME ft = {0, 0};
            const bool answered = zel::time_provider::instance().get_file_time(&ft);
            const std::string said = ::testing::internal::GetCapturedStderr();
            if (!answered || !zel::time_provider::status().calibrated) return 1;
            if (said.find("is refused (its mode is not 0600)") == std::string::npos) return 2;
            // One message, and only one.
            if (said.find('\n') != said.size() - 1) return 3;
            // What it is made with, and why.
            if (zel::time_provider::configuration().per_host) return 4;
            const zel::provider_status s = zel::time_provider::status();
            if (s.role != zel::provider_role::fallback || !s.role_reason ||
                std::string(s.role_reason) != "its mode is not 0600") {
                return 5;
            }
            return 0;
        },
        zel_test::child_exit::quick);
    EXPECT_EQ("exited with 0", result);
}

}  // namespace
