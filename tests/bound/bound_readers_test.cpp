// Readers on several threads while the writer republishes lines from
// figures that widen and narrow: every copy is whole, and no reader ever
// sees an earliest below one that any reader saw before its query began.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "zel/internal/bound/bound_buffer.hpp"
#include "zel/internal/bound/bound_reckoning.hpp"

namespace {

using zel::internal::bound_at;
using zel::internal::bound_buffer;
using zel::internal::bound_terms;

// A counter that every read moves on, ordered across threads.
struct ticking_clock {
    static std::atomic<std::int64_t>& value() {
        static std::atomic<std::int64_t> v{1'000'000};
        return v;
    }
    static std::int64_t counter() noexcept { return value().fetch_add(7) + 7; }
};

TEST(BoundReaders, EarliestNeverGoesBackAcrossThreads) {
    bound_buffer buffer;
    zel::error_bound_settings settings;
    zel::internal::bound_inputs in;
    in.calibration.point = zel::internal::sync_point(0, 130000000000000000ull, 0, 156250);
    in.calibration.set_frequency(1e7);  // a count a unit
    in.reading.status = zel::internal::clock_error_status::synchronised;
    in.reading.source = zel::internal::clock_error_source::chrony;
    in.reading.since_update_seconds = 0;

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> largest_seen{0};
    std::atomic<long> violations{0}, torn{0}, samples{0}, reads{0};

    std::thread writer([&] {
        bound_terms held;
        bool has_held = false;
        // Far faster than a tuner's ten a second, but never before the
        // readers have read a few times since the last publication: a sleep
        // of microseconds may be none (Windows), and a writer that never
        // pauses is no tuner.
        for (int i = 0; i < 5000; ++i) {
            const long seen = reads.load();
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (reads.load() < seen + 8 && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::yield();
            }
            in.now = ticking_clock::counter();
            in.read_at = in.now;
            // From a microsecond to a millisecond and back.
            in.reading.bound_seconds = (i % 3 == 0) ? 1e-3 : (i % 3 == 1) ? 1e-6 : 20e-6;
            const bound_terms t = reckon_bound(in, settings, has_held ? &held : nullptr);
            buffer.publish(t);
            held = t;
            has_held = true;
        }
        done.store(true);
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done.load(std::memory_order_relaxed)) {
                const std::uint64_t before = largest_seen.load(std::memory_order_acquire);
                bound_terms t;
                std::int64_t now = 0;
                if (!buffer.read_with_counter<ticking_clock>(t, now)) ++torn;
                ++reads;
                const auto b = bound_at(t, now);
                if (!zel::bound_holds(b.status)) continue;
                ++samples;
                if (b.earliest < before || b.latest < b.earliest) ++violations;
                std::uint64_t seen = largest_seen.load(std::memory_order_relaxed);
                while (seen < b.earliest && !largest_seen.compare_exchange_weak(
                                                seen, b.earliest, std::memory_order_acq_rel)) {
                }
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(samples.load(), 0);
}

}  // namespace
