// The tuner thread's loop, run on the test thread against the simulated
// machine: the check, rounds, time changes, the quit and failures.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "fake_synchronizer.hpp"
#include "sample_log.hpp"
#include "time_constants.hpp"

namespace {

using zel::internal::sync_point;
using zel_test::fake_machine;
using zel_test::tuner_event;
using probe = zel_test::fake_synchronizer;
using zel_test::current;

class tuner_thread : public ::testing::Test {
protected:
    // The delays the round was armed with, in milliseconds.
    std::vector<long> round_armings() const {
        std::vector<long> delays;
        for (const fake_machine::arming& a : os.armings) {
            if (a.timer == "round") delays.push_back(std::lround(a.delay * 1000.0));
        }
        return delays;
    }

    void then(std::function<tuner_event()> step) { os.wait_steps.push_back(step); }

    fake_machine os;
    probe sync{zel::settings()};
};

TEST_F(tuner_thread, arms_the_check_at_about_100_ms_and_the_first_round_at_half_a_second) {
    os.run_tuner_thread();
    ASSERT_GE(os.armings.size(), 2u);
    EXPECT_EQ(os.armings[0].timer, "check");
    EXPECT_NEAR(os.armings[0].delay, 0.1, 0.016) << "next to a tick edge a check period away";
    EXPECT_EQ(os.armings[1].timer, "round");
    EXPECT_EQ(os.armings[1].delay, 0.5);
}

// A step under a tick shows only next to a tick edge: the checks read just
// before and just after the edges the calibration expects, in turn, by the
// tolerance and a margin for a late wake-up.
TEST_F(tuner_thread, reads_the_system_time_beside_the_tick_edges_it_expects) {
    for (int i = 0; i < 6; ++i) {
        then([this] {
            os.advance(os.last_arming("check")->delay);
            return tuner_event::check;
        });
    }
    os.run_tuner_thread();
    const auto tick = static_cast<std::int64_t>(zel_test::default_tick_increment);
    const std::int64_t offset = static_cast<std::int64_t>(os.clock.start_filetime % tick);
    std::vector<long> beside;  // 100 ns units from the nearest edge at each wake
    for (const fake_machine::arming& a : os.armings) {
        if (a.timer != "check") continue;
        const std::int64_t wake = (a.at_ns + static_cast<std::int64_t>(a.delay * 1e9)) / 100;
        const std::int64_t phase = (wake + offset) % tick;
        beside.push_back(static_cast<long>(phase < tick / 2 ? phase : phase - tick));
        EXPECT_NEAR(a.delay, 0.1, 0.016);
    }
    ASSERT_EQ(beside.size(), 7u);
    for (std::size_t i = 0; i < beside.size(); ++i) {
        EXPECT_NEAR(std::labs(beside[i]), 2500, 20) << "50 us of tolerance and 200 us of margin";
        if (i > 0) {
            EXPECT_NE(beside[i] < 0, beside[i - 1] < 0) << "before and after in turn";
        }
    }
}

TEST_F(tuner_thread, runs_pinned_to_its_processors_until_the_loop_ends) {
    os.run_tuner_thread();
    EXPECT_EQ(os.thread_mask, 0x7u) << "the loop's pinning is undone when it ends";
    EXPECT_THAT(os.changes, ::testing::Contains("affinity 0x6"));
}

TEST_F(tuner_thread, an_unchanged_tick_increment_leaves_the_tuning_timer_alone) {
    then([] { return tuner_event::check; });
    then([] { return tuner_event::check; });
    const sync_point before = sync.reference();
    os.run_tuner_thread();
    EXPECT_EQ(round_armings(), (std::vector<long>{500}));
    EXPECT_EQ(sync.reference(), before);
}

TEST_F(tuner_thread, a_changed_tick_increment_resyncs_and_moves_the_round) {
    const double f = sync.current_frequency();
    then([this] {
        os.clock.time_increment = 100000;
        return tuner_event::check;
    });
    os.run_tuner_thread();
    EXPECT_EQ(round_armings(), (std::vector<long>{500, 500}));
    EXPECT_EQ(sync.reference().tick_increment(), 100000u);
    EXPECT_EQ(sync.current_frequency(),
              f * (static_cast<double>(zel_test::default_tick_increment) / 100000.0));
}

TEST_F(tuner_thread, the_tuning_timer_runs_a_round_and_arms_its_delay) {
    then([this] {
        os.advance(0.5);
        return tuner_event::round;
    });
    os.run_tuner_thread();
    // Right after a publication the round finds no drift and comes back in 10 ms.
    EXPECT_EQ(round_armings(), (std::vector<long>{500, 10}));
}

TEST_F(tuner_thread, a_time_change_with_the_quit_is_handled_then_the_loop_ends) {
    const sync_point before = sync.reference();
    then([this] {
        os.advance(1.0);
        os.quit_pending = true;
        os.time_change_pending = true;
        return tuner_event::timeout;
    });
    os.run_tuner_thread();
    EXPECT_EQ(os.waits, 3) << "the step, the time change, the quit";
    EXPECT_NE(sync.reference(), before) << "one re-synchronisation";
    EXPECT_EQ(round_armings(), (std::vector<long>{500, 500}));
}

TEST_F(tuner_thread, a_quit_during_a_round_ends_the_loop_after_the_round) {
    then([this] {
        os.advance(0.5);
        os.quit_pending = true;
        return tuner_event::round;
    });
    os.run_tuner_thread();
    EXPECT_EQ(os.waits, 2);
    EXPECT_EQ(round_armings(), (std::vector<long>{500, 10}));
}

TEST_F(tuner_thread, a_time_out_checks_as_a_lost_check_would_have) {
    then([] { return tuner_event::timeout; });
    then([] { return tuner_event::timeout; });
    then([this] {
        os.advance(0.5);
        return tuner_event::round;
    });
    os.run_tuner_thread();
    EXPECT_EQ(os.waits, 4);
    EXPECT_EQ(round_armings().size(), 2u) << "the round after the time-outs still ran";
    const auto checks =
        std::count_if(os.armings.begin(), os.armings.end(),
                      [](const fake_machine::arming& a) { return a.timer == "check"; });
    EXPECT_EQ(checks, 3) << "armed first, then again after each time-out";
}

// A round whose sync point cannot be measured must not end the process or
// the thread: nothing is published or reported, and the round comes again.
TEST_F(tuner_thread, a_round_that_finds_no_tick_edge_is_retried_later) {
    zel_test::sync_log log;
    sync.get_statistics().add_sync_callback(&zel_test::sync_log::callback, &log);
    const sync_point before = sync.reference();
    then([this] {
        os.clock.frozen_file_time = true;
        return tuner_event::round;
    });
    then([this] {
        os.clock.frozen_file_time = false;
        os.advance(1.0);
        return tuner_event::round;
    });
    os.run_tuner_thread();
    // The failed round is tried again after the default delay; the next one
    // is the first to measure against the construction's reference.
    EXPECT_EQ(round_armings(), (std::vector<long>{500, 500, 10}));
    EXPECT_EQ(log.samples.size(), 1u) << "only the second round's sync point";
    EXPECT_EQ(sync.reference(), before) << "the failed round published nothing";
}

// The upkeep matters more than the pinning: the loop carries on where the
// system puts it, and says so once.
TEST_F(tuner_thread, a_loop_that_cannot_pin_itself_carries_on_unpinned) {
    os.refuse_affinity = true;
    then([this] {
        os.advance(0.5);
        return tuner_event::round;
    });
    os.run_tuner_thread();
    EXPECT_EQ(round_armings(), (std::vector<long>{500, 10})) << "the round ran";
    EXPECT_THAT(os.tell_user,
                ::testing::ElementsAre(::testing::HasSubstr("failed to set thread affinity mask")));
}

// A time change between two waits re-synchronises, and moves the round.
TEST_F(tuner_thread, an_announced_time_change_resynchronises) {
    const sync_point before = sync.reference();
    then([this] {
        os.advance(3.0);
        os.time_change_pending = true;
        return tuner_event::timeout;
    });
    os.run_tuner_thread();
    EXPECT_NE(sync.reference(), before) << "one re-synchronisation";
    EXPECT_EQ(round_armings(), (std::vector<long>{500, 500}));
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
    os.on_wait = [&]() -> tuner_event {
        if (simulated() > 3600.0) {
            os.quit_pending = true;
            return tuner_event::quit;
        }
        os.advance(static_cast<double>(round_armings().back()) / 1e3);
        return tuner_event::round;
    };
    os.run_tuner_thread();

    const std::vector<long> dues = round_armings();
    ASSERT_GE(dues.size(), 12u);
    EXPECT_EQ(std::vector<long>(dues.begin(), dues.begin() + 5),
              (std::vector<long>{500, 500, 1000, 2000, 4000}));
    EXPECT_EQ(dues.back(), 256000) << "the back-off stops at 256 s";
    EXPECT_EQ(sync.figures().failed_rounds, dues.size() - 1);
    // Every failed round spun for its whole budget of one second.
    const double spinning = static_cast<double>(sync.figures().failed_rounds);
    EXPECT_LT(spinning / simulated(), 0.01)
        << sync.figures().failed_rounds << " failed rounds in " << simulated() << " s";
}

// While a failed round waits for its retry, a check that finds the clock
// set brings the retry forward, but once in a wait: a clock that no
// measurement succeeds on must not make every check a round. The retry it
// brought forward does not end that; the back-off's own retry does.
TEST_F(tuner_thread, a_check_brings_a_retry_forward_once_in_each_wait) {
    const auto round = [this] {
        os.advance(0.1);
        return tuner_event::round;
    };
    const auto check = [this] {
        os.advance(0.1);
        return tuner_event::check;
    };
    os.clock.frozen_file_time = true;  // no edge, and a clock off its grid
    then(round);                       // fails: retry in 0.5 s
    then(check);                       // brings it forward
    then(check);                       // ... once
    then(round);                       // the retry brought forward fails: 1 s
    then(check);
    then(round);  // the back-off's own retry fails: 2 s
    then(check);  // a check may bring the next one forward again
    os.run_tuner_thread();
    EXPECT_EQ(round_armings(), (std::vector<long>{500, 500, 0, 1000, 2000, 0}));
    EXPECT_EQ(sync.figures().failed_rounds, 3u);
}

TEST_F(tuner_thread, a_success_ends_the_back_off) {
    then([this] {
        os.clock.frozen_file_time = true;
        return tuner_event::round;
    });
    then([] { return tuner_event::round; });
    then([this] {
        os.clock.frozen_file_time = false;
        os.advance(1.0);
        return tuner_event::round;
    });
    then([this] {
        os.clock.frozen_file_time = true;
        return tuner_event::round;
    });
    os.run_tuner_thread();
    EXPECT_EQ(round_armings(), (std::vector<long>{500, 500, 1000, 10, 500}));
    EXPECT_EQ(sync.figures().failed_rounds, 3u);
}

}  // namespace
