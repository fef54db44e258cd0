// The process-wide provider on this machine's real clocks.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zel/file_time.hpp>
#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include "emulated.hpp"
#include "reference_clock.hpp"
#include "system_clock.hpp"
#include "time_constants.hpp"

namespace {

#if defined(__linux__)
std::size_t threads_of_this_process() {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// The tuner is zel's one thread: no watcher, no dispatcher beside it.
TEST(live_provider, runs_one_thread_of_its_own) {
    ZEL_REQUIRE_TICK_EDGES();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts a thread of its own with the first new thread";
#endif
    try {
        zel::time_provider::configure(zel::settings{});
    } catch (const std::logic_error&) {
        GTEST_SKIP() << "the provider was made before this test";
    }
    const std::size_t before = threads_of_this_process();
    zel::time_provider::instance();
    EXPECT_EQ(threads_of_this_process(), before + 1);
}
#endif

TEST(live_provider, agrees_with_the_precise_system_clock_and_resolves_within_a_tick) {
    ZEL_REQUIRE_TICK_EDGES();
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    if (!zel_test::precise_system_time(&before)) GTEST_SKIP() << "no precise reference clock here";
    zel::time_provider& provider = zel::time_provider::instance();
    EXPECT_EQ(&provider, &zel::time_provider::instance()) << "one provider per process";

    // Bracket each reading between two reference readings.
    for (int i = 0; i < 100; ++i) {
        zel_test::precise_system_time(&before);
        zel::FILETIME ft;
        ASSERT_TRUE(provider.get_file_time(&ft));
        zel_test::precise_system_time(&after);
        EXPECT_GE(zel::file_time(&ft).units() + 10000, before) << "more than 1 ms behind";
        EXPECT_LE(zel::file_time(&ft).units(), after + 10000) << "more than 1 ms ahead";
    }

    // The system file time stands still for a whole tick; the provider does not.
    zel::FILETIME coarse0, coarse1, fine0, fine1;
    do {
        coarse0 = zel::file_time(zel::internal::native::system_file_time()).filetime();
        provider.get_file_time(&fine0);
        fine1 = fine0;
        for (int k = 0;
             k < 100000 && zel::file_time(&fine1).units() == zel::file_time(&fine0).units(); ++k)
            provider.get_file_time(&fine1);
        coarse1 = zel::file_time(zel::internal::native::system_file_time()).filetime();
    } while (zel::file_time(&coarse0).units() != zel::file_time(&coarse1).units());
    EXPECT_LT(zel::file_time(&fine0).units(), zel::file_time(&fine1).units())
        << "two readings within one tick differ";
}

TEST(live_provider, gives_the_calendar_time_of_its_file_time) {
    ZEL_REQUIRE_TICK_EDGES();
    zel::time_provider& provider = zel::time_provider::instance();
    zel::SYSTEMTIME before{}, st{};
    zel::FILETIME ft{};
    ASSERT_TRUE(provider.get_file_time(&ft));
    ASSERT_TRUE(zel::file_time(&ft).to_system_time(&before));
    ASSERT_TRUE(provider.get_system_time(&st));
    EXPECT_EQ(st.wYear, before.wYear);
    EXPECT_GE(st.wYear, 2024);
    EXPECT_GE(st.wMonth, 1);
    EXPECT_LE(st.wMonth, 12);
}

// A null destination is a caller's error: a debug build stops with the
// failed expression, a release build stores nothing and says so.
TEST(live_provider, a_null_destination_is_refused) {
#ifdef NDEBUG
    ZEL_REQUIRE_TICK_EDGES();
    zel::time_provider& provider = zel::time_provider::instance();
    EXPECT_FALSE(provider.get_file_time(nullptr));
    EXPECT_FALSE(provider.counter_to_file_time(provider.get_counter(), nullptr));
    EXPECT_FALSE(provider.get_system_time(nullptr));
#elif GTEST_HAS_DEATH_TEST && !defined(_WIN32)
    ZEL_REQUIRE_TICK_EDGES();
    zel::time_provider& provider = zel::time_provider::instance();
    ::testing::FLAGS_gtest_death_test_style = zel_test::threadsafe_death_test_style();
    EXPECT_DEATH(provider.get_file_time(nullptr), "0 != p_file_time");
    EXPECT_DEATH(provider.counter_to_file_time(provider.get_counter(), nullptr),
                 "0 != p_file_time");
    EXPECT_DEATH(provider.get_system_time(nullptr), "0 != p_system_time");
#else
    GTEST_SKIP() << "the assertion ends the program in this build";
#endif
}

// Observers of the provider's own registry hear of the tuner's sync points.
struct sync_observer {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<int> reasons;
    std::vector<zel::sync_point> points;

    static void callback(zel::sync_sample* sample, void* pv, int reason) {
        sync_observer& self = *static_cast<sync_observer*>(pv);
        std::lock_guard<std::mutex> lock(self.mutex);
        self.reasons.push_back(reason);
        if (reason == zel::internal::cb_sample) self.points.push_back(sample->point);
        self.arrived.notify_all();
    }
};

TEST(live_provider, a_registered_sync_callback_hears_added_samples_and_removed) {
    ZEL_REQUIRE_TICK_EDGES();
    zel::statistics& stats = zel::time_provider::instance().get_statistics();
    sync_observer observer;
    const zel::internal::cb_id_type id =
        stats.add_sync_callback(&sync_observer::callback, &observer);
    {
        std::unique_lock<std::mutex> lock(observer.mutex);
        ASSERT_EQ(observer.reasons.front(), zel::internal::cb_added);
        // The tuner's next round brings one; the time-out only guards a hang.
        ASSERT_TRUE(observer.arrived.wait_for(lock, std::chrono::seconds(30),
                                              [&] { return observer.points.size() >= 2; }));
    }
    EXPECT_TRUE(stats.remove_sync_callback(id));
    std::lock_guard<std::mutex> lock(observer.mutex);
    EXPECT_EQ(observer.reasons.back(), zel::internal::cb_removed);
    for (const zel::sync_point& point : observer.points) {
        EXPECT_GT(point.accuracy(), 0);
        EXPECT_EQ(point.tick_increment(), zel_test::default_tick_increment);
    }
}

// Where no tick edge can be measured (Wine), the first call fails with a
// clear message, and the next call tries again rather than handing out a
// half-built provider.
TEST(live_provider, a_failed_first_construction_is_retried_by_the_next_call) {
    if (zel_test::system_clock_has_tick_edges()) {
        GTEST_SKIP() << "the provider can be built here";
    }
    for (int call = 0; call < 2; ++call) {
        try {
            zel::time_provider::instance();
            FAIL() << "built a provider without tick edges";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("No tick edge of the system clock"));
        }
    }
}

}  // namespace
