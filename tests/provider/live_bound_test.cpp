// The bound on a real provider, on every system the tests run on (Linux,
// and Windows under Wine): with an assumed bound and no daemon to ask, the
// status says so, the interval holds the system clock's time, and earliest
// never goes back on any of four threads. Without a bound there is none.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <zel/commit_wait.hpp>
#include <zel/time_provider.hpp>

namespace {

using zel::bound_status;

std::uint64_t units(const zel::FILETIME& ft) {
    return static_cast<std::uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

// 100 ms: wider than a tick of a coarse system clock (Wine's: 15.6 ms).
constexpr double assumed = 0.1;

zel::time_provider& provider() {
    static zel::time_provider& made = []() -> zel::time_provider& {
        zel::settings s;
        s.error_bound.assumed_seconds = assumed;
        // A port nothing listens on: the daemon, should this machine run
        // one, is not what this test is about.
        s.error_bound.chrony_port = 9;
        zel::time_provider::configure(s);
        return zel::time_provider::instance();
    }();
    return made;
}

// The first query asks; the tuner reads within about a second.
zel::time_bound first_bound() {
    zel::time_bound b;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!provider().get_time_bound(&b) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return b;
}

TEST(live_bound, an_assumed_bound_holds_the_system_clock) {
    const zel::time_bound first = first_bound();
    ASSERT_TRUE(zel::bound_holds(first.status)) << zel::bound_status_name(first.status);
    const zel::provider_status s = zel::time_provider::status();
    EXPECT_TRUE(s.bound_asked);  // and the metrics write the bound
    // adjtimex gives a bound on a host whose clock a daemon keeps.
    if (s.bound_from == zel::bound_source::assumed) {
        EXPECT_EQ(first.status, bound_status::assumed);
        // Plus zel's own error, which takes in its distance from the system
        // clock: up to a tick where the system's time is cut to ticks (Wine's).
        EXPECT_GE(s.bound_seconds, assumed);
        EXPECT_LT(s.bound_seconds, assumed + 0.02);
    }
#if defined(_WIN32)
    EXPECT_STREQ(s.counter, "qpc");
    EXPECT_EQ(s.bound_from, zel::bound_source::assumed);
#endif
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t before = zel::internal::native::system_file_time();
        zel::time_bound b;
        ASSERT_TRUE(provider().get_time_bound(&b));
        const std::uint64_t after = zel::internal::native::system_file_time();
        EXPECT_LE(units(b.earliest), after) << i;
        EXPECT_GE(units(b.latest), before) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(live_bound, earliest_never_goes_back_across_threads) {
    ASSERT_TRUE(zel::bound_holds(first_bound().status));
    std::atomic<std::uint64_t> largest{0};
    std::atomic<long> back{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200000; ++i) {
                const std::uint64_t seen_before = largest.load(std::memory_order_acquire);
                zel::time_bound b;
                if (!provider().get_time_bound(&b)) continue;
                const std::uint64_t e = units(b.earliest);
                if (e < seen_before) ++back;
                std::uint64_t l = largest.load(std::memory_order_relaxed);
                while (l < e && !largest.compare_exchange_weak(l, e, std::memory_order_acq_rel)) {
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(back.load(), 0);
}

TEST(live_bound, commit_wait_passes_the_latest_end) {
    ASSERT_TRUE(zel::bound_holds(first_bound().status));
    const zel::time_interval now = zel::clock::now_interval();
    ASSERT_TRUE(now.holds());
    EXPECT_FALSE(zel::after(now.latest));
    EXPECT_TRUE(zel::before(now.latest + std::chrono::seconds(1)));
    EXPECT_FALSE(zel::wait_until_after(now.latest, std::chrono::milliseconds(1)))
        << "the interval is 0.2 s wide: a millisecond cannot pass its latest end";
    ASSERT_TRUE(zel::wait_until_after(now.latest, std::chrono::seconds(5)));
    EXPECT_TRUE(zel::after(now.latest));
    EXPECT_GE(zel::clock::now(), now.latest - std::chrono::milliseconds(1));
}

}  // namespace
