// The continuous round as a value: given sync points on the system clock's
// line and the calibration in force, it steers without ever going back,
// re-anchors only at a step of the clock, and after a change of rate asks
// for a second point before it steers onto the new line.
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include <zel/internal/sync/continuous_round.hpp>

#include "named_case.hpp"
#include "time_constants.hpp"

namespace {

using zel::internal::round_decision;
using zel::internal::sync_point;
using zel::internal::time_data;

constexpr double f = 1e9;
constexpr std::int64_t c0 = 5000000000;
constexpr std::uint64_t t0 = 134100000000000000ull;
constexpr std::int64_t round_counts = 100000000;  // 0.1 s
constexpr std::int64_t units_per_round = 1000000;

// The precise settings' limits: 200 ns of tolerance, rounds 10 ms to 10 s
// apart, a fitted rate.
zel::internal::continuous_limits precise_limits(bool precise = true) {
    return zel::internal::continuous_limits{200e-9, 0.01, 10.0, true, precise, 1e7 / f};
}

// The calibration's time at counter c, in units since t0.
double shown(const time_data& td, std::int64_t c) {
    return static_cast<double>(static_cast<std::int64_t>(td.point.filetime() - t0)) +
           static_cast<double>(c - td.point.counter()) / td.counts_per_100ns;
}

// A continuous round and what the tuner keeps for it. The system clock runs
// at the counter's nominal rate; the first calibration is 20 ppm off it.
class continuous_policy {
public:
    explicit continuous_policy(const zel::internal::continuous_limits& limits = precise_limits())
        : m_round(limits) {
        m_calibration.point = m_reference;
        m_calibration.set_frequency(f * (1.0 + 20e-6));
        m_round.published(m_reference, true);
    }

    // The k-th point on the clock's line, `off` units off it, 1 us bracket
    // unless told.
    static sync_point point(int k, std::int64_t off = 0, std::int64_t accuracy = 500) {
        return sync_point(c0 + k * round_counts,
                          t0 + static_cast<std::uint64_t>(k * units_per_round + off), accuracy,
                          zel_test::default_tick_increment);
    }

    // Decides on `fresh`, read `now` counts after it, and does what the
    // tuner does with the decision.
    round_decision round(const sync_point& fresh, bool clock_set = false,
                         std::int64_t after = 20000) {
        const round_decision d = m_round.decide(zel::internal::round_input{
            fresh, m_calibration, m_reference, fresh.counter() + after, clock_set});
        if (d.action == round_decision::publish) {
            m_calibration = d.next;
            m_reference = d.reference;
            m_round.published(d.reference, false);
        } else if (d.action == round_decision::resync) {
            m_calibration.point = fresh;
            m_reference = fresh;
            m_round.published(fresh, true);
        }
        return d;
    }

    // A round that must steer: a continuing publication, reported, whose
    // time at the round's counter reading is no earlier than the one it
    // replaces.
    round_decision steer(const sync_point& fresh) {
        const std::int64_t now = fresh.counter() + 20000;
        const double before = shown(m_calibration, now);
        const round_decision d = round(fresh);
        EXPECT_EQ(d.action, round_decision::publish);
        EXPECT_TRUE(d.continuing);
        EXPECT_TRUE(d.report);
        EXPECT_FALSE(d.record.stepped);
        EXPECT_GE(shown(m_calibration, now), before) << "never below the line it replaces";
        return d;
    }

    const time_data& calibration() const { return m_calibration; }

private:
    zel::internal::continuous_round m_round;
    sync_point m_reference{point(0)};
    time_data m_calibration;
};

TEST(continuous_round, steady_points_are_steered_onto_without_going_back) {
    continuous_policy policy;
    for (int k = 1; k <= 20; ++k) {
        SCOPED_TRACE(k);
        const round_decision d = policy.steer(continuous_policy::point(k));
        EXPECT_LT(d.remeasure_after, 0.0);
        // Soon while the fit is new, then at the precise pace.
        EXPECT_EQ(d.delay, k < 3 ? 0.02 : 0.1);
        if (k >= 5) {
            // By then the calibration reaches the system's line, half a unit
            // above it, when the next round comes.
            const sync_point next = continuous_policy::point(k + 1);
            EXPECT_NEAR(shown(policy.calibration(), next.counter()) -
                            static_cast<double>(next.filetime() - t0),
                        0.5, 0.5);
            EXPECT_NEAR(d.record.fitted_frequency / f - 1.0, 0.0, 1e-9);
        }
    }
}

// What a fresh point off the fit's line says, once the fit has points on it:
// beyond the step bound (the tolerance, 1 % of the interval and the
// brackets) the clock was set; beyond the noise of the fit, its rate
// changed; an announced change re-anchors whatever the point.
struct fresh_case : zel_test::named_case<fresh_case> {
    std::int64_t off_units;
    bool clock_set;
    bool precise;
    round_decision::kind action;
    bool stepped;
    bool remeasure;
};

class fresh_point : public ::testing::TestWithParam<fresh_case> {};

TEST_P(fresh_point, tells_a_step_from_a_rate_change_from_noise) {
    const fresh_case& c = GetParam();
    continuous_policy policy(precise_limits(c.precise));
    for (int k = 1; k <= 8; ++k) policy.round(continuous_policy::point(k));

    const round_decision d = policy.round(continuous_policy::point(9, c.off_units), c.clock_set);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.record.stepped, c.stepped);
    EXPECT_EQ(d.remeasure_after >= 0.0, c.remeasure);
    if (c.stepped) {
        EXPECT_TRUE(d.report);
        EXPECT_EQ(d.delay, 0.02) << "rounds come soon on the new line";
        EXPECT_NEAR(d.record.offset, -static_cast<double>(c.off_units) * 1e-7, 1e-7)
            << "the calibration minus the set clock";
    }
    if (c.remeasure) {
        EXPECT_FALSE(d.report);
        EXPECT_EQ(d.remeasure_after, 0.001);
    }
    if (c.action == round_decision::publish) {
        EXPECT_TRUE(d.continuing);
    }
}

INSTANTIATE_TEST_SUITE_P(
    continuous_round, fresh_point,
    ::testing::Values(
        fresh_case{"on_the_line", 0, false, true, round_decision::publish, false, false},
        fresh_case{"within_the_noise", 1, false, true, round_decision::publish, false, false},
        // 1 % of 0.1 s is 10000 units.
        fresh_case{"set_ahead_by_2_ms", 20000, false, true, round_decision::resync, true, false},
        fresh_case{"set_back_by_2_ms", -20000, false, true, round_decision::resync, true, false},
        fresh_case{"announced", 0, true, true, round_decision::resync, true, false},
        // 500 ppm over 0.1 s.
        fresh_case{"a_slew_begins", 500, false, true, round_decision::keep, false, true},
        fresh_case{"a_slew_begins_over_tick_edges", 500, false, false, round_decision::publish,
                   false, false}),
    zel_test::case_name());

// After a change of rate, the second point on the new line gives its rate
// at once; the calibration steers onto it without going back.
TEST(continuous_round, a_rate_change_takes_a_second_point_then_publishes_the_new_rate) {
    continuous_policy policy;
    for (int k = 1; k <= 8; ++k) policy.round(continuous_policy::point(k));
    const sync_point slewed = continuous_policy::point(9, 500);
    ASSERT_EQ(policy.round(slewed).remeasure_after, 0.001);

    // A millisecond later, with the clock 500 ppm fast since the change.
    const sync_point second(slewed.counter() + 1000000, slewed.filetime() + 10005, 500,
                            slewed.tick_increment());
    const round_decision d = policy.steer(second);
    EXPECT_EQ(d.reference, second);
    EXPECT_EQ(d.delay, 0.02) << "the new line has two points";
    EXPECT_NEAR(d.record.fitted_frequency, f / 1.0005, 1.0) << "the rate of the new line";
}

// A point off the line by less than 1 % of the time since the last one may
// be a slew or a set clock; the second point, a millisecond later, tells.
// A slew that changed the rate by d since the last point left the first
// point off by between 0 and d times 0.1 s: 500 ppm explains up to 50 us,
// 1 % up to 1 ms, and rates beyond 1 % count as 1 %. Anything else is a
// set clock, re-anchored at the second point. Brackets of 50 ns.
struct second_point_case : zel_test::named_case<second_point_case> {
    std::int64_t off_units;  // the first point off the fit's line
    double rate;             // the clock's rate from it to the second, off the old one
    bool stepped;
};

class second_point : public ::testing::TestWithParam<second_point_case> {};

TEST_P(second_point, tells_a_set_clock_from_a_slew) {
    const second_point_case& c = GetParam();
    continuous_policy policy;
    for (int k = 1; k <= 8; ++k) policy.round(continuous_policy::point(k, 0, 50));
    const sync_point first = continuous_policy::point(9, c.off_units, 50);
    ASSERT_EQ(policy.round(first).remeasure_after, 0.001) << "taken for a change of rate first";

    const sync_point second(
        first.counter() + 1000000,
        first.filetime() + static_cast<std::uint64_t>(std::llround(10000.0 * (1.0 + c.rate))), 50,
        first.tick_increment());
    const round_decision d = policy.round(second);
    EXPECT_EQ(d.record.stepped, c.stepped);
    EXPECT_TRUE(d.report);
    EXPECT_LT(d.remeasure_after, 0.0);
    if (c.stepped) {
        EXPECT_EQ(d.action, round_decision::resync);
        EXPECT_NEAR(d.record.offset, -(static_cast<double>(c.off_units) + 10000.0 * c.rate) * 1e-7,
                    2e-7)
            << "the calibration minus the set clock at the second point";
    } else {
        EXPECT_EQ(d.action, round_decision::publish);
        EXPECT_TRUE(d.continuing);
    }
}

INSTANTIATE_TEST_SUITE_P(
    continuous_round, second_point,
    ::testing::Values(second_point_case{"a_slew_of_500_ppm_begins", 500, 500e-6, false},
                      second_point_case{"a_slew_of_500_ppm_ends", -500, -500e-6, false},
                      second_point_case{"a_slew_of_1_percent_begins", 9900, 0.01, false},
                      second_point_case{"faster_than_1_percent_counts_as_1", 9900, 0.05, false},
                      second_point_case{"set_ahead_by_50_us", 500, 0.0, true},
                      second_point_case{"set_back_by_50_us", -500, 0.0, true},
                      second_point_case{"set_ahead_by_1_ms", 10000, 0.0, true},
                      second_point_case{"set_back_by_1_ms", -10000, 0.0, true},
                      second_point_case{"set_ahead_by_500_us_in_a_slew", 5000, 500e-6, true},
                      second_point_case{"ahead_while_the_rate_fell", 500, -500e-6, true}),
    zel_test::case_name());

// A young fit over the precise time (a start's two points) gets its next
// points at the pace after a change of rate; over tick edges, whose points
// cost polling, the first round keeps the steady pace.
TEST(continuous_round, the_pace_of_the_rounds_keeps_within_the_intervals) {
    struct pace_case {
        bool precise;
        double min_interval, max_interval;
        double delay;
        double first;
    };
    for (const pace_case& c :
         {pace_case{true, 0.01, 10.0, 0.1, 0.02}, pace_case{false, 0.01, 10.0, 4.0, 4.0},
          pace_case{true, 0.01, 0.05, 0.05, 0.02}, pace_case{true, 0.5, 10.0, 0.5, 0.5},
          pace_case{false, 0.01, 1.0, 1.0, 1.0}}) {
        SCOPED_TRACE(c.delay);
        zel::internal::continuous_limits limits = precise_limits(c.precise);
        limits.min_interval = c.min_interval;
        limits.max_interval = c.max_interval;
        EXPECT_EQ(zel::internal::steady_round_delay(limits), c.delay);
        zel::internal::continuous_round round(limits);
        round.started(sync_point(c0, t0, 7, zel_test::default_tick_increment),
                      sync_point(c0 + 5000000, t0 + 50000, 7, zel_test::default_tick_increment));
        EXPECT_EQ(round.first_delay(), c.first);
    }
}

// Half a 100 ns unit at 1 GHz is 50 counts: the point's counter
// moves back by them, and nothing else changes.
TEST(continuous_round, the_first_calibration_is_half_a_unit_ahead) {
    const sync_point p(c0, t0, 7, zel_test::default_tick_increment);
    EXPECT_EQ(zel::internal::half_unit_ahead(p, f),
              sync_point(c0 - 50, t0, 7, zel_test::default_tick_increment));
}

}  // namespace
