// Hands readings from thread to thread for a second: pairs of threads, a
// producer that keeps handing its latest reading over (through whatever
// synchronisation it chooses) and a consumer that compares a reading of its
// own, taken after it received one. For tests that reads are ordered across
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zel_test {

enum class handed_over { later_or_equal, earlier, not_comparable };

struct handoff_counts {
    long compared;
    long earlier;
};

// produce(pair) hands one reading over; consume(pair) takes the pair's
// latest and tells how the consumer's own next reading compares with it.
template <class Produce, class Consume>
handoff_counts hand_over_for_a_second(int pairs, Produce produce, Consume consume) {
    std::atomic<bool> running{true};
    std::atomic<long> compared{0};
    std::atomic<long> earlier{0};
    std::vector<std::thread> threads;
    for (int pair = 0; pair < pairs; ++pair) {
        threads.emplace_back([&, pair] {
            while (running.load(std::memory_order_relaxed)) produce(pair);
        });
        threads.emplace_back([&, pair] {
            long mine = 0, wrong = 0;
            while (running.load(std::memory_order_relaxed)) {
                const handed_over result = consume(pair);
                if (result == handed_over::not_comparable) continue;
                if (result == handed_over::earlier) ++wrong;
                ++mine;
            }
            compared += mine;
            earlier += wrong;
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    running = false;
    for (std::thread& thread : threads) thread.join();
    return handoff_counts{compared.load(), earlier.load()};
}

}  // namespace zel_test
