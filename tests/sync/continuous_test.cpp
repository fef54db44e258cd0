// The continuous modes on the simulated machine: sync points against the
// system's precise time, a rate fitted to the recent points, and a
// calibration steered onto the system clock's line without ever stepping
// back.
#include <cmath>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "fake_synchronizer.hpp"
#include "named_case.hpp"
#include "sample_log.hpp"
#include "simulated_loop.hpp"
#include "time_constants.hpp"

namespace {

using zel_test::fake_machine;
using probe = zel_test::fake_synchronizer;
using zel::internal::time_data;
using zel_test::current;

// The system clock's reading at the machine's true time, in units since the
// simulation's start file time, with its fraction.
double system_units(const fake_machine& os) {
    return static_cast<double>(os.system_ns_since_start()) / 100.0;
}

// The calibration's time at counter c, in units since the start file time.
double calibration_units(const time_data& td, std::int64_t c, const fake_machine& os) {
    return static_cast<double>(
               static_cast<std::int64_t>(td.point.filetime() - os.clock.start_filetime)) +
           static_cast<double>(c - td.point.counter()) / td.counts_per_100ns;
}

// The provider's reading now against the system clock's, in seconds.
double error_now(const probe& sync, const fake_machine& os) {
    std::uint64_t ft = 0;
    EXPECT_TRUE(
        zel::internal::file_time_at(current(sync), zel::counter_value(os.true_counter()), &ft));
    const double shown =
        static_cast<double>(static_cast<std::int64_t>(ft - os.clock.start_filetime));
    return (shown - system_units(os)) * 1e-7;
}

// A machine like this project's: reads of some tens of nanoseconds.
void quick_reads(fake_machine& os) {
    os.clock.read_cost_ns = 20;
    os.clock.read_jitter_ns = 20;
    // Ticks of 1 ms keep the simulation's polls few over tick edges.
    os.clock.time_increment = os.clock.time_adjustment = 10000;
}

// Every publication a round reports, checked at the moment it is made: its
// time at the counter then is no earlier than the calibration it replaces
// (unless the round says it re-anchored at a step of the system clock).
struct publication_watch {
    const probe* sync = nullptr;
    const fake_machine* os = nullptr;
    time_data last;
    int publications = 0;
    int earlier = 0;
    int stepped = 0;
    double worst_back_units = 0.0;

    static void on_round(zel::monitor_sample* s, void* self, int reason) {
        if (reason != zel::cb_sample) return;
        auto& w = *static_cast<publication_watch*>(self);
        const time_data now = current(*w.sync);
        const std::int64_t c = w.os->true_counter();
        const double back = calibration_units(w.last, c, *w.os) - calibration_units(now, c, *w.os);
        if (s->stepped) ++w.stepped;
        if (!s->stepped && back > 0.0) {
            ++w.earlier;
            w.worst_back_units = std::fmax(w.worst_back_units, back);
        }
        ++w.publications;
        w.last = now;
    }
};

struct scenario {
    const char* name;
    zel::settings settings;
    double counter_skew;
    double slew_rate;      // of the system clock, from 30 s to 90 s
    double within_s;       // the largest |error| allowed outside the slew's first 10 s
    double slew_within_s;  // ... and from the slew's start on
};

std::string name_of(const ::testing::TestParamInfo<scenario>& info) {
    return info.param.name;
}

void PrintTo(const scenario& sc, std::ostream* out) {
    *out << sc.name;
}

class continuous : public ::testing::TestWithParam<scenario> {};

TEST_P(continuous, follows_the_system_clock_and_never_publishes_an_earlier_time) {
    const scenario& sc = GetParam();
    fake_machine os;
    quick_reads(os);
    os.clock.counter_skew = sc.counter_skew;
    probe sync(sc.settings);
    publication_watch watch;
    watch.sync = &sync;
    watch.os = &os;
    watch.last = current(sync);
    sync.get_statistics().add_monitor_callback(&publication_watch::on_round, &watch);

    constexpr double slew_from = 30.0;
    constexpr double slew_to = 90.0;
    double worst_settled = 0.0;
    double worst_in_slew = 0.0;
    bool slewing = false;
    zel_test::simulated_loop loop(os);
    loop.run(150.0, [&](double now) {
        if (sc.slew_rate != 0.0 && !slewing && now >= slew_from && now < slew_to) {
            // The system clock starts to run fast, and stops at slew_to: its
            // offset from true time then stays.
            os.slew_rate = sc.slew_rate;
            os.slew_from_ns = os.true_ns;
            slewing = true;
        } else if (slewing && now >= slew_to) {
            os.clock.step_units += static_cast<std::int64_t>(
                static_cast<double>(os.true_ns - os.slew_from_ns) * os.slew_rate / 100.0);
            os.slew_rate = 0.0;
            slewing = false;
        }
        const double error = std::fabs(error_now(sync, os));
        const bool just_changed =
            sc.slew_rate != 0.0 && ((now >= slew_from && now < slew_from + 10.0) ||
                                    (now >= slew_to && now < slew_to + 10.0));
        if (now > 30.0 && !just_changed) worst_settled = std::fmax(worst_settled, error);
        if (sc.slew_rate != 0.0 && now >= slew_from)
            worst_in_slew = std::fmax(worst_in_slew, error);
    });

    std::cout << "[ " << sc.name << " ] largest |error| " << worst_settled * 1e6 << " us settled, "
              << worst_in_slew * 1e6 << " us from the slew on; " << watch.publications
              << " publications, " << sync.figures().failed_rounds << " failed rounds\n";
    EXPECT_EQ(watch.earlier, 0) << "by up to " << watch.worst_back_units * 100 << " ns";
    EXPECT_EQ(watch.stepped, 0) << "a slew is no set clock";
    EXPECT_GT(watch.publications, 30);
    EXPECT_LT(worst_settled, sc.within_s);
    if (sc.slew_rate != 0.0) {
        EXPECT_LT(worst_in_slew, sc.slew_within_s);
    }
}

zel::settings rounds_every_10_ms() {
    zel::settings s = zel::settings::precise();
    s.max_interval_ms = 10;
    return s;
}

zel::settings stepping_fitted() {
    zel::settings s = zel::settings::precise();
    s.continuous = false;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    synchronizer, continuous,
    ::testing::Values(
        scenario{"precise_counter_20_ppm_fast", zel::settings::precise(), 20e-6, 0.0, 0.3e-6, 0.0},
        scenario{"precise_counter_20_ppm_slow", zel::settings::precise(), -20e-6, 0.0, 0.3e-6, 0.0},
        // A round every 0.1 s sees a slew after at most 0.1 s of it.
        scenario{"precise_slew_500_ppm", zel::settings::precise(), 20e-6, 500e-6, 1e-6, 60e-6},
        scenario{"precise_slew_minus_500_ppm", zel::settings::precise(), 0.0, -500e-6, 1e-6, 60e-6},
        scenario{"precise_slew_5000_ppm", zel::settings::precise(), 0.0, 5000e-6, 1e-6, 600e-6},
        // Rounds every 10 ms follow even that within 50 us.
        scenario{"precise_every_10_ms_slew_5000_ppm", rounds_every_10_ms(), 0.0, 5000e-6, 1e-6,
                 50e-6},
        scenario{"ticks_counter_20_ppm_fast", zel::settings::continuous_ticks(), 20e-6, 0.0, 1e-6,
                 0.0}),
    name_of);

// A change of the clock's rate that nobody announces, some time before a
// round sees it: the error it built by then is the rate times that time and
// the millisecond to the second point. The rounds then steer it out over the
// 20 ms the first one plans, not over the steady pace's 0.1 s, each by up to
// 1 % of 20 ms (200 us), and stay 20 ms apart until it is out: the time is
// back within a microsecond 75 ms after the round that saw it. It never
// goes back.
struct rate_change : zel_test::named_case<rate_change> {
    double rate;      // of the slew, relative
    bool ends;        // the slew ends (it began 2 s before), else it begins
    double unseen_s;  // from the change to the round that sees it
};

class unannounced_rate_change : public ::testing::TestWithParam<rate_change> {};

TEST_P(unannounced_rate_change, is_steered_out_by_the_rounds_after_the_one_that_sees_it) {
    const rate_change& c = GetParam();
    const double unseen_s = c.unseen_s;
    fake_machine os;
    quick_reads(os);
    os.clock.counter_skew = 20e-6;
    probe sync(zel::settings::precise());
    publication_watch watch;
    watch.sync = &sync;
    watch.os = &os;
    watch.last = current(sync);
    sync.get_statistics().add_monitor_callback(&publication_watch::on_round, &watch);

    constexpr double slew_from = 8.0;  // where it ends
    constexpr double change_after = 10.0;
    std::int64_t change_ns = -1;
    std::int64_t last_event_ns = 0;
    double worst = 0.0;
    double from_next_round = 0.0;  // from the round after the one that saw it
    double settled = 0.0;          // from 75 ms after the one that saw it
    zel_test::simulated_loop loop(os);
    loop.run(change_after + 2.0, [&](double now) {
        if (c.ends && os.slew_rate == 0.0 && now >= slew_from) {
            os.slew_rate = c.rate;
            os.slew_from_ns = os.true_ns;
        }
        const fake_machine::arming* round = os.last_arming("round");
        std::int64_t next_round =
            round->at_ns + static_cast<std::int64_t>(round->delay * 1e9 + 0.5);
        // This event is that round: the next is a steady pace on.
        if (next_round <= os.true_ns) next_round = os.true_ns + 100000000;
        const auto unseen_ns = static_cast<std::int64_t>(unseen_s * 1e9);
        if (change_ns < 0 && now >= change_after && next_round - os.true_ns > unseen_ns) {
            // Between two rounds, that long before the next.
            change_ns = next_round - unseen_ns;
            if (c.ends) {
                os.slew_to_ns = change_ns;
            } else {
                os.slew_rate = c.rate;
                os.slew_from_ns = change_ns;
            }
        }
        // The calibration in force since the last event, every millisecond
        // up to this one.
        const std::int64_t event_ns = os.true_ns;
        for (std::int64_t t = last_event_ns + 1000000; change_ns >= 0 && t <= event_ns;
             t += 1000000) {
            if (t < change_ns) continue;
            os.true_ns = t;
            const double error = std::fabs(error_now(sync, os));
            const double since = static_cast<double>(t - change_ns) * 1e-9;
            worst = std::fmax(worst, error);
            if (since > unseen_s + 0.025) from_next_round = std::fmax(from_next_round, error);
            if (since > unseen_s + 0.075) settled = std::fmax(settled, error);
        }
        os.true_ns = event_ns;
        last_event_ns = event_ns;
    });

    std::cout << "[ " << c.name << " ] largest |error| " << worst * 1e6 << " us; from the round "
              << "after the one that saw it " << from_next_round * 1e6 << " us, 75 ms after it "
              << settled * 1e6 << " us\n";
    ASSERT_GE(change_ns, 0);
    EXPECT_EQ(watch.earlier, 0) << "by up to " << watch.worst_back_units * 100 << " ns";
    EXPECT_EQ(watch.stepped, 0) << "a change of rate is no set clock";
    EXPECT_LT(worst, std::fabs(c.rate) * (unseen_s + 0.002) + 0.3e-6)
        << "the error the change built before a round saw it";
    EXPECT_LT(from_next_round, std::fmax(0.0, worst - 200e-6) + 0.05 * worst)
        << "steered out over 20 ms, not 0.1 s";
    EXPECT_LT(settled, 1e-6) << "the rounds come soon until it is out";
}

INSTANTIATE_TEST_SUITE_P(
    synchronizer, unannounced_rate_change,
    ::testing::Values(
        rate_change{{"plus_500_ppm_begins"}, 500e-6, false, 0.03},
        rate_change{{"minus_500_ppm_begins"}, -500e-6, false, 0.03},
        rate_change{{"plus_5000_ppm_begins"}, 5000e-6, false, 0.03},
        rate_change{{"minus_5000_ppm_begins"}, -5000e-6, false, 0.03},
        rate_change{{"plus_500_ppm_ends"}, 500e-6, true, 0.03},
        rate_change{{"minus_500_ppm_ends"}, -500e-6, true, 0.03},
        rate_change{{"plus_5000_ppm_ends"}, 5000e-6, true, 0.03},
        rate_change{{"minus_5000_ppm_ends"}, -5000e-6, true, 0.03},
        // 450 us: more than one round's 1 % catches up.
        rate_change{{"plus_5000_ppm_begins_just_after_a_round"}, 5000e-6, false, 0.09},
        rate_change{{"minus_5000_ppm_ends_just_after_a_round"}, -5000e-6, true, 0.09}),
    zel_test::case_name());

// A step of the system clock that nobody announces, of any size from a
// tenth of a millisecond up: the round after it re-anchors at once (its
// sample says stepped) and the time is back within the tolerance from then
// on. So too where the fit is young: rounds after another step, or in a
// slew that began a few rounds before.
struct unannounced_step : zel_test::named_case<unannounced_step> {
    double step_us;
};

class precise_step : public ::testing::TestWithParam<unannounced_step> {};

enum class lead_in { steady, after_another_step, in_a_slew };

TEST_P(precise_step, is_re_anchored_by_the_next_round) {
    const double tolerance = 200e-9;
    struct lead_in_case {
        const char* name;
        lead_in kind;
    };
    for (const lead_in_case& before :
         {lead_in_case{"steady", lead_in::steady},
          lead_in_case{"after another step", lead_in::after_another_step},
          lead_in_case{"in a slew", lead_in::in_a_slew}}) {
        SCOPED_TRACE(before.name);
        fake_machine os;
        quick_reads(os);
        os.clock.counter_skew = 20e-6;
        probe sync(zel::settings::precise());
        zel_test::monitor_log rounds;
        sync.get_statistics().add_monitor_callback(&zel_test::monitor_log::callback, &rounds);

        constexpr double settle = 20.0;
        bool leading_in = false;
        std::size_t lead_in_rounds = 0;  // reported when the lead-in began
        bool led_in = before.kind == lead_in::steady;
        std::size_t rounds_before = 0;  // reported when the step came
        bool stepped = false;
        double worst_after = 0.0;
        zel_test::simulated_loop loop(os);
        loop.run(settle + 3.0, [&](double now) {
            if (now < settle) return;
            if (!led_in) {
                if (!leading_in) {
                    leading_in = true;
                    lead_in_rounds = rounds.samples.size();
                    if (before.kind == lead_in::after_another_step) {
                        os.clock.step_units += 30000;  // 3 ms
                    } else {
                        os.slew_rate = 500e-6;
                        os.slew_from_ns = os.true_ns;
                    }
                }
                // Three rounds on, the fit has a few points 20 ms apart.
                led_in = rounds.samples.size() >= lead_in_rounds + 3;
                return;
            }
            if (!stepped) {
                os.clock.step_units += static_cast<std::int64_t>(GetParam().step_us * 10.0);
                rounds_before = rounds.samples.size();
                stepped = true;
                return;
            }
            if (rounds.samples.size() <= rounds_before) return;
            worst_after = std::fmax(worst_after, std::fabs(error_now(sync, os)));
        });
        ASSERT_TRUE(stepped);
        ASSERT_GT(rounds.samples.size(), rounds_before + 10);
        EXPECT_TRUE(rounds.samples[rounds_before].stepped) << "the round after the step re-anchors";
        EXPECT_LT(worst_after, tolerance) << "and the time is within the tolerance from then on";
        std::cout << "[ " << GetParam().name << ", " << before.name << " ] largest |error| from "
                  << "the re-anchoring round on " << worst_after * 1e6 << " us\n";
    }
}

INSTANTIATE_TEST_SUITE_P(synchronizer, precise_step,
                         ::testing::Values(unannounced_step{{"minus_10_ms"}, -10000.0},
                                           unannounced_step{{"minus_1_ms"}, -1000.0},
                                           unannounced_step{{"minus_100_us"}, -100.0},
                                           unannounced_step{{"plus_100_us"}, 100.0},
                                           unannounced_step{{"plus_500_us"}, 500.0},
                                           unannounced_step{{"plus_1_ms"}, 1000.0},
                                           unannounced_step{{"plus_2_ms"}, 2000.0},
                                           unannounced_step{{"plus_10_ms"}, 10000.0},
                                           unannounced_step{{"plus_100_ms"}, 100000.0}),
                         zel_test::case_name());

// The fitted rate also serves the stepping rounds: they find a counter 20 ppm
// off at once instead of 10 ppm a round.
TEST(fitted_rate, a_stepping_round_takes_the_fitted_rate) {
    fake_machine os;
    quick_reads(os);
    os.clock.counter_skew = 20e-6;
    probe sync(stepping_fitted());
    zel_test::simulated_loop loop(os);
    loop.run(30.0);
    const double true_rate = 1e9 * (1.0 + 20e-6);
    EXPECT_LT(std::fabs(sync.current_frequency() / true_rate - 1.0), 1e-8);
}

// The precise source's sync point: the counter at the instant the system
// clock showed the point's file time lies inside the bracket the point
// claims.
class precise_point : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(precise_point, lies_within_its_bracket) {
    fake_machine os;
    os.clock.read_cost_ns = 20;
    os.clock.read_jitter_ns = GetParam();
    for (int i = 0; i < 200; ++i) {
        const zel::internal::sync_point p =
            zel::internal::measure_precise_point<zel_test::fake_platform>(1.0);
        EXPECT_GT(p.accuracy(), 0);
        EXPECT_EQ(p.tick_increment(), zel_test::default_tick_increment);
        // The true time at which the system clock showed p.filetime exactly.
        const double true_ns = static_cast<double>(p.filetime() - os.clock.start_filetime) * 100.0;
        const double counter_then =
            static_cast<double>(os.clock.counter_start) + true_ns * os.counter_rate() / 1e9;
        EXPECT_LE(std::fabs(static_cast<double>(p.counter()) - counter_then),
                  static_cast<double>(p.accuracy()) + 1.0)
            << "point " << i;
        os.advance(0.0013);
    }
}

INSTANTIATE_TEST_SUITE_P(measure_precise_point, precise_point, ::testing::Values(0, 20, 500));

// Without a precise time the precise settings fall back to tick edges and
// say so; with one, the first calibration needs no tick edge and takes
// milliseconds.
TEST(precise_source, falls_back_to_tick_edges_with_a_message_where_the_system_has_none) {
    fake_machine os;
    quick_reads(os);
    os.has_precise_time = false;
    probe sync(zel::settings::precise());
    EXPECT_FALSE(sync.precise_source());
    ASSERT_EQ(os.tell_user.size(), 1u);
    EXPECT_NE(os.tell_user[0].find("no precise time"), std::string::npos);
}

TEST(precise_source, starts_in_milliseconds) {
    fake_machine os;
    quick_reads(os);
    os.clock.counter_skew = 20e-6;
    probe sync(zel::settings::precise());
    EXPECT_TRUE(sync.precise_source());
    EXPECT_LT(os.true_ns, 10000000) << "construction took " << os.true_ns / 1e6 << " ms";
    // The rate of two points 5 ms apart: a few parts in 10^6.
    EXPECT_LT(std::fabs(sync.current_frequency() / (1e9 * (1.0 + 20e-6)) - 1.0), 2e-5);
}

}  // namespace
