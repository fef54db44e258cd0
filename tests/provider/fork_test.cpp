// Forked children of a process that uses zel (a daemon, a pre-forking
// server): they keep the provider's time, and they end, whether they leave
// through the static destructors or destroy a synchronizer themselves.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zel/file_time.hpp>
#include <zel/internal/sync/synchronizer.hpp>
#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include "emulated.hpp"
#include "forked_child.hpp"
#include "reference_clock.hpp"
#include "system_clock.hpp"

#if defined(__SANITIZE_ADDRESS__)
// A forked child still holds what its vanished threads held (the tuner
// thread's wait, its thread-local destructors). LeakSanitizer scans only
// the threads that run, and would report that memory as the child leaves
// through std::exit. The tuner thread's own memory is checked where no
// fork hides it, in the other live tests.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:run_tuner_thread\nleak:__cxa_thread_atexit_impl\n";
}
#endif

namespace {

// Whether each of 100 readings lies within 5 ms of the system clock read
// around it.
bool agrees_with_the_system_clock(const zel::time_provider& provider) {
    constexpr std::uint64_t slack = 50000;
    for (int i = 0; i < 100; ++i) {
        std::uint64_t before = 0;
        std::uint64_t after = 0;
        zel::FILETIME ft;
        if (!zel_test::precise_system_time(&before) || !provider.get_file_time(&ft) ||
            !zel_test::precise_system_time(&after)) {
            return false;
        }
        const std::uint64_t now = zel::file_time(&ft).units();
        if (now + slack < before || now > after + slack) return false;
    }
    return true;
}

// Waits for the tuner's first round, so that its thread is well inside its
// loop when the test forks.
class round_watch {
public:
    static void on_monitor(zel::monitor_sample*, void* pv, int reason) {
        round_watch& self = *static_cast<round_watch*>(pv);
        std::lock_guard<std::mutex> lock(self.m_mutex);
        if (reason == zel::cb_sample) self.m_rounds += 1;
        self.m_changed.notify_all();
    }
    bool wait_for_a_round() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_rounds > 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_rounds = 0;
};

TEST(forked_child, keeps_the_providers_time_and_ends_through_the_static_destructors) {
    ZEL_REQUIRE_TICK_EDGES();
    zel::time_provider& provider = zel::time_provider::instance();
    round_watch rounds;
    const zel::cb_id_type id =
        provider.get_statistics().add_monitor_callback(&round_watch::on_monitor, &rounds);
    ASSERT_TRUE(rounds.wait_for_a_round());
    ASSERT_TRUE(provider.get_statistics().remove_monitor_callback(id));

    // std::exit, as a return from main: the provider is destroyed in the child too.
    const std::string ended = zel_test::run_in_forked_child(
        [&] {
            if (agrees_with_the_system_clock(provider)) return 0;
            std::fprintf(stderr, "the child's provider disagrees with CLOCK_REALTIME\n");
            return 1;
        },
        zel_test::child_exit::by_exit);
    EXPECT_EQ(ended, "exited with 0");
    EXPECT_TRUE(agrees_with_the_system_clock(provider)) << "and the parent's still runs";
}

// The child has the calibration, not the tuner thread: once it asks for the
// registry, a tuner of its own carries on from what it inherited, and its
// callbacks are called.
TEST(forked_child, that_asks_for_the_registry_gets_its_rounds_from_a_tuner_of_its_own) {
    if (zel_test::emulated())
        GTEST_SKIP() << "qemu-user aborts a forked child that starts a thread of its own";
    ZEL_REQUIRE_TICK_EDGES();
    SKIP_WHERE_FORKED_CHILDREN_CANNOT_RUN_THREADS();
    zel::time_provider& provider = zel::time_provider::instance();
    round_watch parents;
    const zel::cb_id_type id =
        provider.get_statistics().add_monitor_callback(&round_watch::on_monitor, &parents);
    ASSERT_TRUE(parents.wait_for_a_round());
    // Gone before the fork: the child's tuner would call it too.
    ASSERT_TRUE(provider.get_statistics().remove_monitor_callback(id));
    const std::string ended = zel_test::run_in_forked_child(
        [&] {
            round_watch childs;
            provider.get_statistics().add_monitor_callback(&round_watch::on_monitor, &childs);
            if (!childs.wait_for_a_round()) return 1;
            return agrees_with_the_system_clock(provider) ? 0 : 2;
        },
        zel_test::child_exit::by_exit, std::chrono::seconds(60));
    EXPECT_EQ(ended, "exited with 0");
}

TEST(forked_child, destroys_a_synchronizer_whose_tuner_thread_it_does_not_have) {
    ZEL_REQUIRE_TICK_EDGES();
    using live_synchronizer = zel::internal::basic_synchronizer<zel::internal::native::platform>;
    struct {
        const char* what;
        bool tuner_running;
    } const cases[] = {
        {"forked right after construction, the tuner perhaps not yet started", false},
        {"forked with the tuner in its loop", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sync = std::make_unique<live_synchronizer>(zel::settings());
        // Long enough for the new thread to be in its first wait.
        if (c.tuner_running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string ended = zel_test::run_in_forked_child(
            [&] {
                sync.reset();
                return 0;
            },
            zel_test::child_exit::quick);
        EXPECT_EQ(ended, "exited with 0");
    }
}

// Counts the samples it is given.
void count_samples(zel::sync_sample*, void* pv, int reason) {
    if (reason == zel::cb_sample) ++*static_cast<int*>(pv);
}

// Other threads add and remove callbacks all the while, so that most forks
// come while one of them holds the registry's lock; the child, whose copy of
// that lock no thread of its own holds, still registers a callback, has it
// called, and removes it.
TEST(forked_child, registers_callbacks_though_another_thread_held_the_registry_at_the_fork) {
    zel::statistics registry;
    std::atomic<bool> churning{true};
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t) {
        churn.emplace_back([&] {
            int ignored = 0;
            while (churning.load(std::memory_order_relaxed)) {
                registry.remove_sync_callback(registry.add_sync_callback(&count_samples, &ignored));
            }
        });
    }
    constexpr int forks = 100;
    int hung = 0;
    int failed = 0;
    std::string first_failure;
    for (int i = 0; i < forks && hung == 0; ++i) {
        const std::string ended = zel_test::run_in_forked_child(
            [&] {
                int samples = 0;
                const zel::cb_id_type id = registry.add_sync_callback(&count_samples, &samples);
                zel::internal::reporter::sync(registry, 1, 1, zel::sync_point(1, 2, 3, 4));
                return registry.remove_sync_callback(id) && samples == 1 ? 0 : 1;
            },
            zel_test::child_exit::quick, std::chrono::seconds(10));
        if (ended == "still running") {
            ++hung;
        } else if (ended != "exited with 0") {
            if (failed++ == 0) first_failure = ended;
        }
    }
    churning = false;
    for (std::thread& t : churn) t.join();
    EXPECT_EQ(hung, 0) << "children hung (the test stops at the first)";
    EXPECT_EQ(failed, 0) << "the first " << first_failure;
}

}  // namespace
