// Synchronizers on this machine's real clocks, with a real tuner thread:
// samples arrive, a time change is acted on, and shutdown never hangs.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "synchronizer_probe.hpp"
#include "system_clock.hpp"
#include "time_constants.hpp"

namespace {

using live_probe = zel_test::synchronizer_probe<zel::internal::os_api>;
using zel::internal::monitor_sample;
using zel::internal::sync_sample;

// Generous on a loaded machine; it only tells a hang from slowness.
constexpr std::chrono::seconds hang_guard(20);

// What the observers heard, in order, for tests that wait for it.
class event_log {
public:
    static void on_sync(sync_sample* sample, void* pv, int reason) {
        static_cast<event_log*>(pv)->add(reason, 's', sample->point.accuracy(),
                                         sample->point.tick_increment());
    }
    static void on_monitor(monitor_sample*, void* pv, int reason) {
        static_cast<event_log*>(pv)->add(reason, 'm', 0, 0);
    }

    // Waits until `count` samples arrived; the time-out only guards a hang.
    bool wait_for_samples(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, hang_guard, [&] { return m_samples.size() >= count; });
    }

    std::string samples() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples;
    }
    std::vector<int> reasons() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reasons;
    }
    bool sync_points_sound() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sound;
    }

private:
    void add(int reason, char kind, std::int64_t accuracy, std::uint64_t increment) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reasons.push_back(reason);
        if (reason == zel::internal::cb_sample) {
            m_samples += kind;
            if (kind == 's' && (accuracy <= 0 || increment != zel_test::default_tick_increment)) {
                m_sound = false;
            }
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_samples;
    std::vector<int> m_reasons;
    bool m_sound = true;
};

DWORD guard_ms() {
    return static_cast<DWORD>(std::chrono::milliseconds(hang_guard).count());
}

// The constructor does not wait for its thread; a message can be posted to
// it once it has its queue.
void wait_until_the_tuner_runs(live_probe& sync) {
    ASSERT_EQ(WaitForSingleObject(sync.m_tuner_ready.get(), guard_ms()), WAIT_OBJECT_0);
}

// Destroys sync on another thread; false if that has not returned within the
// guard. A hung destructor then fails its test rather than stalling the run.
bool destroyed_in_time(std::unique_ptr<live_probe> sync) {
    // Shared, so that a destroyer left behind never touches a dead frame.
    const auto destroyed = std::make_shared<std::promise<void>>();
    std::future<void> returned = destroyed->get_future();
    std::thread destroyer([destroyed, owned = std::move(sync)]() mutable {
        owned.reset();
        destroyed->set_value();
    });
    if (returned.wait_for(hang_guard) != std::future_status::ready) {
        destroyer.detach();
        return false;
    }
    destroyer.join();
    return true;
}

// Lets `log` hear every sample from now on, once the tuner can take messages.
void listen_once_running(live_probe& sync, event_log& log) {
    sync.get_statistics().add_sync_callback(&event_log::on_sync, &log);
    sync.get_statistics().add_monitor_callback(&event_log::on_monitor, &log);
    wait_until_the_tuner_runs(sync);
}

TEST(live_tuner, reports_its_rounds_to_registered_observers) {
    ZEL_REQUIRE_TICK_EDGES();
    event_log log;
    live_probe sync;
    const zel::internal::cb_id_type sync_id =
        sync.get_statistics().add_sync_callback(&event_log::on_sync, &log);
    const zel::internal::cb_id_type monitor_id =
        sync.get_statistics().add_monitor_callback(&event_log::on_monitor, &log);

    // The first round comes 0.5 s after start, the second 10 ms after it.
    ASSERT_TRUE(log.wait_for_samples(4)) << log.samples();
    EXPECT_EQ(log.samples().substr(0, 4), "smsm");
    EXPECT_TRUE(log.sync_points_sound()) << "accuracy > 0 and the default tick increment";

    EXPECT_TRUE(sync.get_statistics().remove_sync_callback(sync_id));
    EXPECT_TRUE(sync.get_statistics().remove_monitor_callback(monitor_id));
    const std::vector<int> reasons = log.reasons();
    EXPECT_EQ(reasons.front(), zel::internal::cb_added);
    EXPECT_EQ(reasons.back(), zel::internal::cb_removed);
}

// A time change resynchronises at once and puts the next round off by
// 0.5 s, so a second sync point comes before the first monitor sample.
TEST(live_tuner, a_posted_time_change_resynchronises_before_the_next_round) {
    ZEL_REQUIRE_TICK_EDGES();
    event_log log;  // outlives the tuner thread that calls into it
    live_probe sync;
    listen_once_running(sync, log);
    ASSERT_TRUE(PostThreadMessageA(sync.m_tuner_thread_id, WM_TIMECHANGE, 0, 0));

    ASSERT_TRUE(log.wait_for_samples(3)) << log.samples();
    EXPECT_EQ(log.samples().substr(0, 3), "ssm");
}

// As Windows announces a set time: WM_TIMECHANGE sent to every top-level
// window from another thread, never through the queue. The tuner's window
// hears it inside the tuner thread's own wait for messages.
TEST(live_tuner, a_sent_time_change_broadcast_resynchronises_before_the_next_round) {
    ZEL_REQUIRE_TICK_EDGES();
    event_log log;  // outlives the tuner thread that calls into it
    live_probe sync;
    listen_once_running(sync, log);
    LRESULT sent = 0;
    std::thread announcer([&] {
        DWORD_PTR result = 0;
        sent = SendMessageTimeoutA(HWND_BROADCAST, WM_TIMECHANGE, 0, 0, SMTO_ABORTIFHUNG, 5000,
                                   &result);
    });
    announcer.join();
    EXPECT_NE(sent, 0);

    ASSERT_TRUE(log.wait_for_samples(3)) << log.samples();
    EXPECT_EQ(log.samples().substr(0, 3), "ssm");
}

TEST(live_tuner, destruction_right_after_construction_stops_the_thread) {
    ZEL_REQUIRE_TICK_EDGES();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(destroyed_in_time(std::make_unique<live_probe>())) << "round " << i;
    }
}

TEST(live_tuner, destruction_after_the_thread_ended_does_not_wait) {
    ZEL_REQUIRE_TICK_EDGES();
    auto sync = std::make_unique<live_probe>();
    wait_until_the_tuner_runs(*sync);
    ASSERT_TRUE(PostThreadMessageA(sync->m_tuner_thread_id, WM_QUIT, 0, 0));
    ASSERT_EQ(WaitForSingleObject(sync->m_tuner_done.get(), guard_ms()), WAIT_OBJECT_0);
    // Let the thread finish and take its queue with it.
    for (int i = 0; i < 2000 && PostThreadMessageA(sync->m_tuner_thread_id, WM_NULL, 0, 0); ++i) {
        Sleep(1);
    }
    EXPECT_FALSE(PostThreadMessageA(sync->m_tuner_thread_id, WM_NULL, 0, 0));
    EXPECT_TRUE(destroyed_in_time(std::move(sync)));
}

TEST(live_tuner, two_synchronizers_run_side_by_side) {
    ZEL_REQUIRE_TICK_EDGES();
    event_log log;  // outlives the tuner threads that call into it
    live_probe first;
    live_probe second;
    EXPECT_NE(first.m_tuner_thread_id, second.m_tuner_thread_id);
    second.get_statistics().add_monitor_callback(&event_log::on_monitor, &log);
    EXPECT_TRUE(log.wait_for_samples(1));
}

}  // namespace
