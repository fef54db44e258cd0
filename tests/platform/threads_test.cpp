// The calling thread's processors and priority, and the registry's lock, as
// the platform of this build gives them: the native one on Linux, Windows'
// own under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sched.h>
#endif

#include <zel/internal/platform/platform.hpp>

namespace {

using platform = zel::internal::native::platform;

std::uintptr_t lowest_bit(std::uintptr_t mask) {
    return mask & (~mask + 1);
}

TEST(affinity, a_thread_narrowed_to_one_processor_gets_its_previous_mask_back) {
    std::uintptr_t process = 0;
    ASSERT_TRUE(platform::process_affinity(&process));
    ASSERT_NE(process, 0u);
    std::thread([process] {
        const std::uintptr_t one = lowest_bit(process);
        const std::uintptr_t before = platform::set_thread_affinity(one);
        EXPECT_EQ(before, process) << "a new thread may use every processor of the process";
        EXPECT_EQ(platform::set_thread_affinity(before), one);
        std::uintptr_t still = 0;
        ASSERT_TRUE(platform::process_affinity(&still));
        EXPECT_EQ(still, process) << "the process keeps its processors";
    }).join();
}

TEST(affinity, a_mask_that_shares_no_processor_with_the_process_is_refused) {
    std::uintptr_t process = 0;
    ASSERT_TRUE(platform::process_affinity(&process));
    if (~process == 0) GTEST_SKIP() << "the process may use every processor a mask can name";
    std::thread([process] {
        EXPECT_EQ(platform::set_thread_affinity(~process), 0u);
        EXPECT_EQ(platform::set_thread_affinity(0), 0u);
        EXPECT_EQ(platform::set_thread_affinity(process), process) << "nothing was changed";
    }).join();
}

#if !defined(_WIN32)
// Windows refuses such a mask; Linux takes what the process may use of it.
TEST(affinity, a_mask_reaching_beyond_the_process_is_narrowed_to_it) {
    std::uintptr_t process = 0;
    ASSERT_TRUE(platform::process_affinity(&process));
    if (~process == 0) GTEST_SKIP() << "the process may use every processor a mask can name";
    std::thread([process] {
        const std::uintptr_t one = lowest_bit(process);
        platform::set_thread_affinity(one | ~process);
        EXPECT_EQ(platform::set_thread_affinity(process), one);
    }).join();
}

// The process's processors are the main thread's, not those of a thread
// that narrowed itself before it asked.
TEST(affinity, the_process_mask_is_the_main_threads_whatever_thread_asks) {
    std::uintptr_t process = 0;
    ASSERT_TRUE(platform::process_affinity(&process));
    if (process == lowest_bit(process)) GTEST_SKIP() << "one processor: none can be narrower";
    std::thread([process] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (unsigned cpu = 0; cpu < sizeof process * 8; ++cpu) {
            if (process & (std::uintptr_t{1} << cpu)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        std::uintptr_t seen = 0;
        ASSERT_TRUE(platform::process_affinity(&seen));
        EXPECT_EQ(seen, process);
    }).join();
}

// Linux leaves thread priorities alone: the calls succeed and change nothing.
TEST(priority, is_left_alone_on_linux) {
    EXPECT_TRUE(platform::set_thread_priority(zel::internal::priority_time_critical));
    EXPECT_TRUE(platform::set_priority_class(zel::internal::realtime_priority_class));
    EXPECT_EQ(platform::thread_priority(), zel::internal::priority_normal);
    EXPECT_EQ(platform::priority_class(), zel::internal::normal_priority_class);
}
#else
TEST(priority, is_the_threads_own_and_put_back_as_asked) {
    const int before = platform::thread_priority();
    int on_other_thread = 99;
    std::thread([&] {
        ASSERT_TRUE(platform::set_thread_priority(zel::internal::priority_highest));
        on_other_thread = platform::thread_priority();
    }).join();
    EXPECT_EQ(on_other_thread, zel::internal::priority_highest);
    EXPECT_EQ(platform::thread_priority(), before);
}
#endif

// A callback may register callbacks from inside its call: the same thread
// takes the lock again. Other threads wait for it.
TEST(recursive_lock, lets_its_holder_in_again_and_keeps_other_threads_out) {
    zel::internal::native::recursive_lock lock;
    lock.lock();
    lock.lock();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        lock.lock();
        entered = true;
        lock.unlock();
    });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load()) << "held once more by this thread";
    lock.unlock();
    other.join();
    EXPECT_TRUE(entered.load());
}

}  // namespace
