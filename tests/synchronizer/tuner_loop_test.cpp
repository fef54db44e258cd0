// The tuner thread's procedure and loop, run on the test thread against the
// simulated machine: timers, checks, rounds, messages, failures and the
// shutdown handshake.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_os.hpp"
#include "sample_log.hpp"
#include "synchronizer_probe.hpp"
#include "time_constants.hpp"

namespace {

using zel::internal::sync_point;
using zel_test::fake_os;
using probe = zel_test::synchronizer_probe<>;

class tuner_thread : public ::testing::Test {
protected:
    HANDLE check_timer() const { return os.handle_named("timer:auto"); }
    HANDLE tune_timer() const { return os.handle_named("timer:manual"); }

    std::vector<LONGLONG> tune_timer_armings() const {
        std::vector<LONGLONG> dues;
        for (const fake_os::timer_arming& a : os.armings) {
            if (a.timer == tune_timer()) dues.push_back(a.due);
        }
        return dues;
    }

    void then(std::function<DWORD()> step) { os.wait_steps.push_back(step); }

    fake_os os;
    probe sync;
};

TEST_F(tuner_thread, arms_the_check_at_100_ms_and_the_first_round_at_half_a_second) {
    os.run_tuner_thread();
    ASSERT_GE(os.armings.size(), 2u);
    EXPECT_EQ(os.armings[0].timer, check_timer());
    EXPECT_EQ(os.armings[0].due, -1000000);
    EXPECT_EQ(os.armings[0].period_ms, 100);
    EXPECT_EQ(os.armings[1].timer, tune_timer());
    EXPECT_EQ(os.armings[1].due, -5000000);
    EXPECT_EQ(os.armings[1].period_ms, 0);
}

TEST_F(tuner_thread, sets_up_a_hidden_window_signals_ready_then_done_and_cleans_up) {
    os.run_tuner_thread();
    ASSERT_EQ(os.registered_classes.size(), 1u);
    EXPECT_THAT(os.registered_classes[0], ::testing::StartsWith("synchronizer_window:"));
    EXPECT_EQ(os.windows_created, 1);
    EXPECT_EQ(os.windows_destroyed, 1);
    // Ready (the second event) before the loop, done (the first) after it.
    EXPECT_EQ(os.set_events, (std::vector<std::string>{"event:manual#1", "event:manual#0"}));
    EXPECT_EQ(os.thread_mask, 0x7u) << "the loop's pinning is undone when it ends";
    EXPECT_THAT(os.changes, ::testing::Contains("affinity 0x6"));
}

TEST_F(tuner_thread, an_unchanged_tick_increment_leaves_the_tuning_timer_alone) {
    then([] { return WAIT_OBJECT_0; });
    then([] { return WAIT_OBJECT_0; });
    const sync_point before = sync.m_sync_point;
    os.run_tuner_thread();
    EXPECT_EQ(tune_timer_armings(), (std::vector<LONGLONG>{-5000000}));
    EXPECT_EQ(sync.m_sync_point, before);
}

TEST_F(tuner_thread, a_changed_tick_increment_resyncs_and_moves_the_round) {
    const double f = sync.current_frequency();
    then([this] {
        os.clock.time_increment = 100000;
        return WAIT_OBJECT_0;
    });
    os.run_tuner_thread();
    EXPECT_EQ(tune_timer_armings(), (std::vector<LONGLONG>{-5000000, -5000000}));
    EXPECT_EQ(sync.m_sync_point.tick_increment(), 100000u);
    EXPECT_EQ(sync.current_frequency(),
              f * (static_cast<double>(zel_test::default_tick_increment) / 100000.0));
}

TEST_F(tuner_thread, the_tuning_timer_runs_a_round_and_arms_its_delay) {
    then([this] {
        os.advance(0.5);
        return WAIT_OBJECT_0 + 1;
    });
    os.run_tuner_thread();
    // Right after a publication the round finds no drift and comes back in 10 ms.
    EXPECT_EQ(tune_timer_armings(), (std::vector<LONGLONG>{-5000000, -100000}));
}

TEST_F(tuner_thread, a_quit_followed_by_a_time_change_handles_the_change_then_ends) {
    const sync_point before = sync.m_sync_point;
    then([this] {
        os.advance(1.0);
        os.post(WM_QUIT);
        os.post(WM_TIMECHANGE);
        os.post(WM_USER);
        return WAIT_OBJECT_0 + 2;
    });
    then([] { return WAIT_FAILED; });  // never reached
    os.run_tuner_thread();
    EXPECT_EQ(os.waits, 1);
    EXPECT_NE(sync.m_sync_point, before) << "one re-synchronisation";
    EXPECT_EQ(tune_timer_armings(), (std::vector<LONGLONG>{-5000000, -5000000}));
    EXPECT_EQ(os.dispatched, (std::vector<UINT>{WM_USER}));
}

TEST_F(tuner_thread, a_quit_during_a_round_ends_the_loop_after_the_round) {
    then([this] {
        os.advance(0.5);
        os.post(WM_QUIT);
        return WAIT_OBJECT_0 + 1;
    });
    // The round put the quit back; the next wait finds it in the queue.
    then([] { return WAIT_OBJECT_0 + 2; });
    then([] { return WAIT_FAILED; });  // never reached
    os.run_tuner_thread();
    EXPECT_EQ(os.waits, 2);
    EXPECT_EQ(tune_timer_armings(), (std::vector<LONGLONG>{-5000000, -100000}));
    EXPECT_TRUE(os.queue.empty());
}

TEST_F(tuner_thread, a_time_out_just_leads_to_the_next_wait) {
    then([] { return WAIT_TIMEOUT; });
    then([] { return WAIT_TIMEOUT; });
    then([this] {
        os.advance(0.5);
        return WAIT_OBJECT_0 + 1;
    });
    os.run_tuner_thread();
    EXPECT_EQ(os.waits, 4);
    EXPECT_EQ(tune_timer_armings().size(), 2u) << "the round after the time-outs still ran";
}

// A round whose sync point cannot be measured must not end the process or
// the thread: nothing is published or reported, and the round comes again.
TEST_F(tuner_thread, a_round_that_finds_no_tick_edge_is_retried_later) {
    zel_test::sync_log log;
    sync.get_statistics().add_sync_callback(&zel_test::sync_log::callback, &log);
    const sync_point before = sync.m_sync_point;
    then([this] {
        os.clock.frozen_file_time = true;
        return WAIT_OBJECT_0 + 1;
    });
    then([this] {
        os.clock.frozen_file_time = false;
        os.advance(1.0);
        return WAIT_OBJECT_0 + 1;
    });
    os.run_tuner_thread();
    // The failed round is tried again after the default delay; the next one
    // is the first to measure against the construction's reference.
    EXPECT_EQ(tune_timer_armings(), (std::vector<LONGLONG>{-5000000, -5000000, -100000}));
    EXPECT_EQ(log.samples.size(), 1u) << "only the second round's sync point";
    EXPECT_EQ(sync.m_sync_point, before) << "the failed round published nothing";
}

// The upkeep matters more than the pinning: the loop carries on where the
// system puts it, and says so once.
TEST_F(tuner_thread, a_loop_that_cannot_pin_itself_carries_on_unpinned) {
    os.refuse_affinity = true;
    then([this] {
        os.advance(0.5);
        return WAIT_OBJECT_0 + 1;
    });
    os.run_tuner_thread();
    EXPECT_EQ(tune_timer_armings(), (std::vector<LONGLONG>{-5000000, -100000})) << "the round ran";
    EXPECT_THAT(os.debug_output,
                ::testing::ElementsAre(::testing::HasSubstr("failed to set thread affinity mask")));
    EXPECT_EQ(os.set_events, (std::vector<std::string>{"event:manual#1", "event:manual#0"}));
}

// Windows sends WM_TIMECHANGE to the window procedure, never through the
// queue; the tuner must act on it as on a posted one.
TEST_F(tuner_thread, a_time_change_sent_to_the_window_resynchronises) {
    const sync_point before = sync.m_sync_point;
    then([this] {
        os.advance(3.0);
        // Delivered inside the thread's next look at its queue, as Windows does.
        EXPECT_EQ(os.send_to_window(WM_TIMECHANGE), 0);
        return WAIT_OBJECT_0 + 2;
    });
    os.run_tuner_thread();
    EXPECT_NE(sync.m_sync_point, before) << "one re-synchronisation";
    EXPECT_EQ(tune_timer_armings(), (std::vector<LONGLONG>{-5000000, -5000000}));
    EXPECT_TRUE(os.dispatched.empty());
}

// A machine where no edge can be found for a long time must cost the tuner
// next to nothing: failed rounds come ever further apart, each is counted,
// and the first success ends the back-off.
TEST_F(tuner_thread, failed_rounds_back_off_and_are_counted) {
    os.clock.frozen_file_time = true;
    // Each wait ends with the tuning timer, at the delay it was last armed
    // with, until a simulated hour has passed.
    const std::int64_t start_ns = os.true_ns;
    const auto simulated = [&] { return static_cast<double>(os.true_ns - start_ns) / 1e9; };
    os.on_wait = [&]() -> DWORD {
        if (simulated() > 3600.0) {
            os.post(WM_QUIT);
            return WAIT_OBJECT_0 + 2;
        }
        os.advance(static_cast<double>(-tune_timer_armings().back()) / 1e7);
        return WAIT_OBJECT_0 + 1;
    };
    os.run_tuner_thread();

    const std::vector<LONGLONG> dues = tune_timer_armings();
    ASSERT_GE(dues.size(), 12u);
    EXPECT_EQ(std::vector<LONGLONG>(dues.begin(), dues.begin() + 5),
              (std::vector<LONGLONG>{-5000000, -5000000, -10000000, -20000000, -40000000}));
    EXPECT_EQ(dues.back(), -2560000000LL) << "the back-off stops at 256 s";
    EXPECT_EQ(sync.failed_rounds(), dues.size() - 1);
    // Every failed round spun for its whole budget of one second.
    const double spinning = static_cast<double>(sync.failed_rounds());
    EXPECT_LT(spinning / simulated(), 0.01)
        << sync.failed_rounds() << " failed rounds in " << simulated() << " s";
}

TEST_F(tuner_thread, a_success_ends_the_back_off) {
    then([this] {
        os.clock.frozen_file_time = true;
        return WAIT_OBJECT_0 + 1;
    });
    then([] { return WAIT_OBJECT_0 + 1; });
    then([this] {
        os.clock.frozen_file_time = false;
        os.advance(1.0);
        return WAIT_OBJECT_0 + 1;
    });
    then([this] {
        os.clock.frozen_file_time = true;
        return WAIT_OBJECT_0 + 1;
    });
    os.run_tuner_thread();
    EXPECT_EQ(tune_timer_armings(),
              (std::vector<LONGLONG>{-5000000, -5000000, -10000000, -100000, -5000000}));
    EXPECT_EQ(sync.failed_rounds(), 3u);
}

TEST_F(tuner_thread, unregisters_its_window_class_when_it_ends) {
    os.run_tuner_thread();
    EXPECT_EQ(os.unregistered_classes, os.registered_classes);
}

TEST(tuner_threads, two_synchronizers_register_two_window_classes) {
    fake_os os;
    probe first;
    probe second;
    os.run_tuner_thread();  // the second one's procedure
    os.thread_parameter = static_cast<probe::base*>(&first);
    os.run_tuner_thread();
    ASSERT_EQ(os.registered_classes.size(), 2u);
    EXPECT_NE(os.registered_classes[0], os.registered_classes[1]);
}

}  // namespace
