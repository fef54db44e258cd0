// Synchronizers on this machine's real clocks, with a real tuner thread:
// samples arrive, a time change is acted on, and shutdown never hangs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#endif

#include <zel/internal/sync/synchronizer.hpp>

#include "handoff.hpp"
#include "system_clock.hpp"
#include "time_constants.hpp"

namespace {

using live_synchronizer = zel::internal::basic_synchronizer<zel::internal::native::platform>;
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

#if !defined(_WIN32)
// The process's timers on CLOCK_REALTIME (clock id 0), as the kernel lists
// its descriptors: the tuner's watch for a set system time is the only one.
std::vector<int> realtime_timers() {
    std::vector<int> found;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return found;
    while (const dirent* entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == dirfd(fds)) continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        if (std::string(target) != "anon_inode:[timerfd]") continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("clockid:", 0) == 0 && std::atoi(line.c_str() + 8) == 0) {
                found.push_back(fd);
            }
        }
    }
    closedir(fds);
    return found;
}
#endif

// As the system announces a set time. On Windows, WM_TIMECHANGE is sent to
// the top-level windows from another thread, never through the queue, and
// the tuner's window hears it inside the tuner thread's own wait; so the
// window must be there first. On Linux the kernel cancels the tuner's watch
// on the real-time clock; the test makes it expire instead, as it must not
// set the system time.
void announce_time_change() {
#if defined(_WIN32)
    // Other processes under the same Wine server have tuner windows too: a
    // broadcast would reach theirs (zel_time_change_broadcast_test sends
    // one, alone), so this one goes to ours only.
    const auto ours = []() -> HWND {
        for (HWND w = FindWindowExA(NULL, NULL, NULL, "synchronizer_window"); w;
             w = FindWindowExA(NULL, w, NULL, "synchronizer_window")) {
            DWORD process = 0;
            GetWindowThreadProcessId(w, &process);
            if (process == GetCurrentProcessId()) return w;
        }
        return NULL;
    };
    const auto give_up = std::chrono::steady_clock::now() + hang_guard;
    HWND window = NULL;
    while (!(window = ours())) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the tuner made no window";
        Sleep(1);
    }
    LRESULT sent = 0;
    std::thread announcer([&] {
        DWORD_PTR result = 0;
        sent = SendMessageTimeoutA(window, WM_TIMECHANGE, 0, 0, SMTO_ABORTIFHUNG, 5000, &result);
    });
    announcer.join();
    EXPECT_NE(sent, 0);
#else
    const std::vector<int> watches = realtime_timers();
    ASSERT_EQ(watches.size(), 1u) << "one synchronizer, one watch on the real-time clock";
    itimerspec past = {{0, 0}, {1, 0}};
    ASSERT_EQ(timerfd_settime(watches[0], TFD_TIMER_ABSTIME, &past, nullptr), 0);
#endif
}

// Destroys sync on another thread; false if that has not returned within the
// guard. A hung destructor then fails its test rather than stalling the run.
bool destroyed_in_time(std::unique_ptr<live_synchronizer> sync) {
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

void listen(live_synchronizer& sync, event_log& log) {
    sync.get_statistics().add_sync_callback(&event_log::on_sync, &log);
    sync.get_statistics().add_monitor_callback(&event_log::on_monitor, &log);
}

TEST(live_tuner, reports_its_rounds_to_registered_observers) {
    ZEL_REQUIRE_TICK_EDGES();
    event_log log;
    live_synchronizer sync{zel::settings()};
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
TEST(live_tuner, an_announced_time_change_resynchronises_before_the_next_round) {
    ZEL_REQUIRE_TICK_EDGES();
    event_log log;  // outlives the tuner thread that calls into it
    live_synchronizer sync{zel::settings()};
    listen(sync, log);
    announce_time_change();

    ASSERT_TRUE(log.wait_for_samples(3)) << log.samples();
    EXPECT_EQ(log.samples().substr(0, 3), "ssm");
}

TEST(live_tuner, destruction_right_after_construction_stops_the_thread) {
    ZEL_REQUIRE_TICK_EDGES();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(destroyed_in_time(std::make_unique<live_synchronizer>(zel::settings())))
            << "round " << i;
    }
}

TEST(live_tuner, two_synchronizers_run_side_by_side) {
    ZEL_REQUIRE_TICK_EDGES();
    event_log log;  // outlives the tuner threads that call into it
    live_synchronizer first{zel::settings()};
    live_synchronizer second{zel::settings()};
    second.get_statistics().add_monitor_callback(&event_log::on_monitor, &log);
    EXPECT_TRUE(log.wait_for_samples(1));
}

// The tuner kept busiest by the shortest intervals allowed still takes its
// quit at once: no setting may starve it.
TEST(live_tuner, with_the_shortest_intervals_destruction_stops_the_thread) {
    ZEL_REQUIRE_TICK_EDGES();
    zel::settings busiest;
    busiest.min_interval_ms = busiest.max_interval_ms = 10;
    for (int i = 0; i < 3; ++i) {
        auto sync = std::make_unique<live_synchronizer>(busiest);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(destroyed_in_time(std::move(sync))) << "round " << i;
    }
}

// A time handed to another thread, through any synchronisation, is never
// later than the time that thread reads after it, as long as no publication
// came between the two (a re-anchoring may step the time back).
TEST(live_tuner, a_time_handed_to_another_thread_is_never_later_than_its_next) {
    ZEL_REQUIRE_TICK_EDGES();
    live_synchronizer sync{zel::settings()};
    struct reading {
        std::uint64_t time;
        std::int64_t reference;  // the calibration's sync point
    };
    const auto read = [&sync] {
        zel::internal::time_data td;
        sync.get_time_data(td);
        std::uint64_t time = 0;
        zel::internal::file_time_at(td, sync.get_counter(), &time);
        return reading{time, td.point.counter()};
    };
    // A time and the reference it was taken under, per producer.
    std::atomic<std::uint64_t> handed_time[2] = {{0}, {0}};
    std::atomic<std::int64_t> handed_reference[2] = {{0}, {0}};
    const zel_test::handoff_counts counts = zel_test::hand_over_for_a_second(
        2,
        [&](int pair) {
            const reading r = read();
            handed_reference[pair].store(r.reference, std::memory_order_release);
            handed_time[pair].store(r.time, std::memory_order_release);
        },
        [&](int pair) {
            // The same reference before and after the time: the time was
            // taken under it.
            const std::int64_t reference = handed_reference[pair].load(std::memory_order_acquire);
            const std::uint64_t time = handed_time[pair].load(std::memory_order_acquire);
            const reading next = read();
            if (handed_reference[pair].load(std::memory_order_acquire) != reference ||
                next.reference != reference) {
                return zel_test::handed_over::not_comparable;
            }
            return next.time < time ? zel_test::handed_over::earlier
                                    : zel_test::handed_over::later_or_equal;
        });
    EXPECT_EQ(counts.earlier, 0) << "of " << counts.compared;
    EXPECT_GT(counts.compared, 0);
}

}  // namespace
