// What wakes the tuner thread, in the order the synchronizer relies on: one
// typed test run against the simulated machine and against this build's own
// platform (Linux natively, Windows under Wine), so that the fake the
// synchronizer's tests use behaves as the systems do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/timerfd.h>
#include <time.h>
#endif

#include <zel/internal/platform/platform.hpp>

#include "fake_platform.hpp"

namespace {

using zel::internal::tuner_event;
using zel_test::fake_machine;
using zel_test::fake_platform;

// How each platform is told that the system time was set, or to quit, while
// the test's own thread plays the tuner.
struct simulated {
    fake_machine machine;
    fake_platform::tuner_thread tuner_thread;

    void time_change() { machine.time_change_pending = true; }
    void quit() { machine.quit_pending = true; }
};

struct native {
    native() {
#if defined(_WIN32)
        // The thread's queue, as the tuner thread makes it before it runs.
        MSG msg;
        PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE);
#endif
    }
    zel::internal::native::tuner_thread tuner_thread;

#if defined(_WIN32)
    // As the tuner's window procedure queues what Windows sends it.
    void time_change() {
        PostThreadMessageA(GetCurrentThreadId(), WM_TIMECHANGE, 0, 0);
    }
    void quit() {
        PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, 0, 0);
    }
#else
    // The watch expires at once, as if the clock had been set beyond it:
    // the tests must not set the system time.
    void time_change() {
        itimerspec past = {{0, 0}, {1, 0}};
        timerfd_settime(tuner_thread.time_change_descriptor(), TFD_TIMER_ABSTIME, &past, nullptr);
    }
    void quit() {
        tuner_thread.request_quit();
    }
#endif
};

template <class Platform>
class upkeep_order : public ::testing::Test {
protected:
    Platform p;
};

using platforms = ::testing::Types<simulated, native>;

struct platform_name {
    template <class Platform>
    static std::string GetName(int) {
        return std::is_same<Platform, simulated>::value ? "simulated" : "native";
    }
};
TYPED_TEST_SUITE(upkeep_order, platforms, platform_name);

TYPED_TEST(upkeep_order, makes_its_parts) {
    EXPECT_EQ(this->p.tuner_thread.creation_failure(), nullptr);
}

// A quit ends the loop only after a time change queued with it, before or
// after, has been handled; and it stays, so no later wait can miss it.
TYPED_TEST(upkeep_order, a_queued_time_change_comes_before_the_quit) {
    this->p.time_change();
    this->p.quit();
    EXPECT_EQ(this->p.tuner_thread.wait(), tuner_event::time_changed);
    EXPECT_EQ(this->p.tuner_thread.wait(), tuner_event::quit);
    EXPECT_EQ(this->p.tuner_thread.wait(), tuner_event::quit);
}

TYPED_TEST(upkeep_order, a_time_change_behind_the_quit_is_handled_first_too) {
    this->p.quit();
    this->p.time_change();
    EXPECT_EQ(this->p.tuner_thread.wait(), tuner_event::time_changed);
    EXPECT_EQ(this->p.tuner_thread.wait(), tuner_event::quit);
}

// A round looks for a time change that came while it measured: it takes the
// change, and a quit that came too is left for the loop.
TYPED_TEST(upkeep_order, a_round_takes_the_time_change_and_leaves_the_quit) {
    this->p.time_change();
    this->p.quit();
    EXPECT_TRUE(this->p.tuner_thread.take_time_change());
    EXPECT_FALSE(this->p.tuner_thread.take_time_change()) << "taken once";
    EXPECT_EQ(this->p.tuner_thread.wait(), tuner_event::quit);
}

TYPED_TEST(upkeep_order, a_round_that_meets_only_a_quit_goes_on_and_the_loop_ends) {
    this->p.quit();
    EXPECT_FALSE(this->p.tuner_thread.take_time_change());
    EXPECT_EQ(this->p.tuner_thread.wait(), tuner_event::quit);
}

// ---- The system's own timers, which the simulation replaces ----

using zel::internal::native::tuner_thread;

// The loop arms the round again after every round; until then it may stay
// due (Windows' notification timer does).
TEST(upkeep_timers, the_round_comes_after_its_delay) {
    native p;
    const auto armed = std::chrono::steady_clock::now();
    p.tuner_thread.arm_round(0.03);
    EXPECT_EQ(p.tuner_thread.wait(), tuner_event::round);
    EXPECT_GE(std::chrono::steady_clock::now() - armed, std::chrono::milliseconds(25));
    p.tuner_thread.arm_round(3600.0);
    EXPECT_EQ(p.tuner_thread.wait(), tuner_event::timeout);
}

TEST(upkeep_timers, a_new_arming_of_the_round_replaces_the_last) {
    native p;
    p.tuner_thread.arm_round(0.01);
    p.tuner_thread.arm_round(3600.0);
    EXPECT_EQ(p.tuner_thread.wait(), tuner_event::timeout);
    p.tuner_thread.arm_round(0.0);
    EXPECT_EQ(p.tuner_thread.wait(), tuner_event::round) << "a delay of 0 comes at once";
}

TEST(upkeep_timers, a_wait_without_an_event_ends_and_the_check_comes_when_armed) {
    native p;
    EXPECT_EQ(p.tuner_thread.wait(), tuner_event::timeout) << "nothing armed";
    p.tuner_thread.arm_check(0.02);
    EXPECT_EQ(p.tuner_thread.wait(), tuner_event::check);
    p.tuner_thread.arm_check(0.0);
    EXPECT_EQ(p.tuner_thread.wait(), tuner_event::check) << "armed again, it comes again";
}

// The thread runs what it was given, and stop() returns once it is done.
TEST(upkeep_thread, runs_until_it_is_told_to_quit) {
    tuner_thread u;
    struct run_state {
        tuner_thread* u;
        std::atomic<int> events{0};
        std::atomic<bool> done{false};
    } state{&u};
    ASSERT_TRUE(u.start(
        [](void* context) {
            run_state& s = *static_cast<run_state*>(context);
            for (s.u->arm_check(0.01); s.u->wait() != tuner_event::quit; ++s.events) {
                s.u->arm_check(0.01);
            }
            s.done = true;
        },
        &state));
    // A loaded machine (or Wine) may take a while to start the thread: wait
    // for the first event rather than for a fixed time.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (state.events.load() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    u.stop();
    EXPECT_TRUE(state.done.load());
    EXPECT_GT(state.events.load(), 0);
    u.stop();  // once is enough
}

}  // namespace
