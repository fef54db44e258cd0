// Publication: every reader copies the latest calibration, each one resets
// the drift filter and moves the reference; re-synchronisation rescales the
// frequency only when the tick increment changed; and readers on other
// threads always copy one whole publication.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "fake_synchronizer.hpp"
#include "sample_log.hpp"
#include "time_constants.hpp"

namespace {

using zel::internal::sync_point;
using zel::internal::time_data;
using zel_test::current;
using zel_test::fake_machine;

class publication : public ::testing::Test {
protected:
    fake_machine os;
    zel_test::fake_synchronizer sync{zel::settings()};
};

// Readers on this thread and on a fresh one copy exactly the publication
// made last, through enough publications to reuse each buffer.
TEST_F(publication, every_reader_copies_the_latest_publication_and_the_reference_moves) {
    for (std::int64_t i = 1; i <= 5; ++i) {
        SCOPED_TRACE("publication " + std::to_string(i));
        const sync_point point(100 * i, 1000 * static_cast<std::uint64_t>(i), 3,
                               zel_test::default_tick_increment);
        const double frequency = 1e9 * static_cast<double>(i + 1);
        sync.publish(frequency, point);
        EXPECT_EQ(sync.reference(), point);
        EXPECT_EQ(sync.current_frequency(), frequency);

        time_data elsewhere;
        std::thread([&] { sync.get_time_data(elsewhere); }).join();
        for (const time_data& td : {current(sync), elsewhere}) {
            EXPECT_EQ(td.point, point);
            EXPECT_EQ(td.frequency, frequency);
            EXPECT_EQ(td.counts_per_100ns, frequency / 10000000.0);
        }
    }
}

// The chain's first output after a restart is the median of its zeros and
// the round's drift: 0. A round that follows rounds with a drift reports
// a filtered drift only while no publication came between.
TEST_F(publication, every_publication_restarts_the_filter_chain) {
    os.clock.counter_skew = 5e-6;
    zel_test::monitor_log log;
    sync.get_statistics().add_monitor_callback(&zel_test::monitor_log::callback, &log);
    const auto filtered_after_a_second = [&] {
        os.advance(1.0);
        sync.tune();
        return log.samples.empty() ? -1.0 : log.samples.back().filtered_diff;
    };
    EXPECT_EQ(filtered_after_a_second(), 0.0) << "the construction's publication";
    ASSERT_NE(filtered_after_a_second(), 0.0);

    sync.publish(sync.current_frequency(), sync.reference());
    EXPECT_EQ(filtered_after_a_second(), 0.0) << "a publication of the same calibration";
    ASSERT_NE(filtered_after_a_second(), 0.0);

    sync.resync(sync.reference());
    EXPECT_EQ(filtered_after_a_second(), 0.0) << "a resync without a frequency change";
}

TEST_F(publication, resync_rescales_the_frequency_only_for_a_new_tick_increment) {
    const double f = 999999937.123456789;
    sync.publish(f, sync_point(100, 1500, 2, 150));

    sync.resync(sync_point(300, 3000, 2, 150));
    EXPECT_EQ(current(sync).frequency, f) << "unchanged, bit for bit";
    EXPECT_EQ(current(sync).point, sync_point(300, 3000, 2, 150));

    sync.resync(sync_point(400, 3100, 2, 100));
    EXPECT_EQ(current(sync).frequency, f * 1.5);
    EXPECT_EQ(sync.reference().tick_increment(), 100u);

    sync.resync(sync_point(500, 3300, 2, 200));
    EXPECT_EQ(current(sync).frequency, f * 1.5 * (100.0 / 200.0));
}

// Readers copy while the writer publishes as fast as it can. Each
// publication is built so that its fields identify it, so a copy mixing two
// of them cannot go unnoticed.
TEST_F(publication, readers_always_copy_one_whole_publication) {
    constexpr int readers = 4;
    constexpr std::int64_t publications = 200000;
    std::atomic<bool> stop(false);
    std::atomic<std::int64_t> torn(0);
    std::atomic<std::int64_t> copies(0);
    std::atomic<int> copying(0);

    const auto publish_number = [this](std::int64_t i) {
        sync.publish(static_cast<double>(i) + 0.25,
                     sync_point(i, static_cast<std::uint64_t>(i) * 7, -i,
                                static_cast<std::uint64_t>(i) + 3));
    };
    // Both buffers follow the pattern before the first reader starts.
    publish_number(-1);
    publish_number(0);

    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            std::int64_t local = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                time_data td;
                sync.get_time_data(td);
                const std::int64_t i = td.point.counter();
                const bool whole = td.point.filetime() == static_cast<std::uint64_t>(i) * 7 &&
                                   td.point.accuracy() == -i &&
                                   td.point.tick_increment() == static_cast<std::uint64_t>(i) + 3 &&
                                   td.frequency == static_cast<double>(i) + 0.25 &&
                                   td.counts_per_100ns == td.frequency / 10000000.0;
                if (!whole) torn.fetch_add(1);
                if (++local == 1) copying.fetch_add(1);
            }
            copies.fetch_add(local);
        });
    }
    // On a loaded machine the writer could be done before a reader has run.
    while (copying.load() < readers) std::this_thread::yield();
    for (std::int64_t i = 1; i <= publications; ++i) publish_number(i);
    stop = true;
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(copies.load(), 0);
}

}  // namespace
