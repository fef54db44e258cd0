// The tuner thread's loop: the one place that measures, publishes and
// reports once the synchronizer is made.
//
// Algorithm: the loop waits for the next of four things: a time change the
// system announced, the periodic check, the next round, or the quit. A round
// takes a fresh sync point, reads the counter, and hands both with the
// current calibration to the round's policy, which decides; the loop then
// publishes what it decided, records the round's figures, and only after
// that reports the sync points and the round to the observers. So no
// observer runs between the readings of a sync point or inside a decision,
// and a slow observer delays the next report and the next round, never the
// calibration it has already published.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

#include "../../file_time.hpp"
#include "../../statistics.hpp"
#include "../../status.hpp"
#include "../bound/bound_upkeep.hpp"
#include "../bound/clock_moves.hpp"
#include "../config.hpp"
#include "../failure.hpp"
#include "../numeric.hpp"
#include "../platform/platform.hpp"
#include "../publication/status_board.hpp"
#include "../publication/time_data.hpp"
#include "clock_check.hpp"
#include "measurement.hpp"
#include "point_source.hpp"
#include "round_policy.hpp"
#include "thread_guards.hpp"

namespace zel {
namespace internal {

// A failed round is retried after a delay that doubles from the default one
// up to this (or the longest interval between rounds, if that is longer). A
// failing measurement spins for its whole budget of a second, so a tuner that
// finds no tick edge for an hour spends about half a percent of a core on it.
constexpr double longest_retry_delay_seconds = 256.0;
// The end of the wait for a second point that the tuner spins for, later
// than the kernel's timer slack lets a sleep be.
constexpr double remeasure_spin_seconds = 0.0001;

template <class Sync>
class tuner {
public:
    tuner(Sync& sync, const error_bound_settings& bound) noexcept : m_sync(sync), m_bound(bound) {}
    tuner(const tuner&) = delete;
    tuner& operator=(const tuner&) = delete;

    static void thread_main(void* self) { static_cast<tuner*>(self)->run(); }

    // Any thread.
    status_figures figures() const noexcept { return m_board.read(); }

    // The snapshot of time_provider::status(), from the figures and the
    // calibration in force; any thread.
    void status(provider_status& s) const noexcept {
        time_data td;
        m_sync.get_time_data(td);
        fill_status(s, m_sync.basis(), &td, figures());
    }

    // A fresh sync point, counted and queued for its report; false, with the
    // reason kept for last_failure(), when none could be measured.
    bool take(measured_point& m, int budget_seconds = tuner_sync_budget_seconds,
              std::int64_t give_up_at = 0) {
        if (!m_sync.source().take(m, budget_seconds, give_up_at, &m_failure, &m_progress)) {
            return false;
        }
        taken(m);
        return true;
    }

    // Why the last measurement that failed did.
    const measurement_failure& last_failure() const noexcept { return m_failure; }

    // A successor's counts go on from its predecessor's.
    void count_from(const status_figures& f) noexcept {
        m_figures = f;
        record();
    }

    void taken(const measured_point& m) noexcept {
        if (m_pending_points < max_pending_points) m_pending[m_pending_points++] = m;
        ++m_figures.sync_points;
        m_figures.last_sync = m.point.filetime();
        record();
    }

    // Reports what was taken and decided since the last reports.
    ZEL_COLD void deliver_reports() {
        const int points = m_pending_points;
        m_pending_points = 0;
        for (int i = 0; i < points; ++i) {
            reporter::sync(m_sync.get_statistics(), m_pending[i].loops.inner,
                           m_pending[i].loops.outer, m_pending[i].point);
        }
        if (m_pending_round) {
            m_pending_round = false;
            reporter::monitor(m_sync.get_statistics(), monitor_sample(m_round_record));
        }
    }

    // A set system clock or a changed tick: re-anchor at a fresh point. No
    // delay when no point could be measured.
    ZEL_COLD std::optional<double> resync_at_fresh_point() {
        const bool increment_changed = m_sync.reference().tick_increment() !=
                                       current_tick_increment<typename Sync::platform_type>();
        measured_point m;
        if (!take(m)) return std::nullopt;
        // Announced, or found off the grid: a set.
        if (!increment_changed) note_clock_moved(m.point, true);
        m_sync.resync(m.point);
        if (!increment_changed) ++m_figures.steps_seen;
        record();
        deliver_reports();
        return Sync::default_delay();
    }

    ZEL_COLD std::optional<double> round() {
        measured_point m;
        if (!take(m)) return std::nullopt;
        round_decision d = m_sync.policy().decide(input(m.point));
        // The policy wants a second point soon after the first: the wait is
        // a millisecond, too short for a timer to keep.
        while (d.remeasure_after >= 0.0) {
            const std::int64_t until =
                m.point.counter() +
                static_cast<std::int64_t>(static_cast<double>(m_sync.nominal_frequency()) *
                                          d.remeasure_after);
            // Asleep for most of it where the system's sleep is that fine,
            // spinning for its last tenth of a millisecond: a spin of the
            // whole millisecond was most of what a change of rate cost.
            Platform::pause_for(d.remeasure_after - remeasure_spin_seconds);
            while (counter_difference(Platform::counter(), until) < 0) {
            }
            if (!take(m)) return std::nullopt;
            d = m_sync.policy().decide(input(m.point));
        }
        const bool increment_changed =
            m.point.tick_increment() != m_sync.reference().tick_increment();
        switch (d.action) {
            case round_decision::keep:
                break;
            case round_decision::publish:
                m_sync.publish_decided(d);
                break;
            case round_decision::resync:
                if (!increment_changed) note_clock_moved(m.point, m_set_announced);
                m_sync.resync(m.point);
                if (!increment_changed) ++m_figures.steps_seen;
                break;
        }
        m_set_announced = false;
        ++m_figures.rounds;
        m_figures.last_round = m.point.filetime();
        if (d.report) {
            m_figures.drift = d.record.offset;
            m_figures.accuracy = d.record.accuracy;
            m_round_record = d.record;
            m_pending_round = true;
        }
        record();
        deliver_reports();
        return d.delay;
    }

    // Every 100 ms: a changed tick increment, or a system time off the grid
    // it shows between sets, re-synchronises; a system time outside the
    // bounds of the calibration brings the round forward, which tells a step
    // from a rate error. While a failed round waits for its retry the check
    // goes on, and it brings the retry forward, but at most once in each wait
    // of the back-off: a clock that no measurement succeeds on must still
    // cost next to nothing.
    void check() {
        if (retrying() && m_hastened) return;
        std::optional<double> (tuner::*action)() = nullptr;
        if (m_sync.reference().tick_increment() !=
            current_tick_increment<typename Sync::platform_type>()) {
            action = &tuner::resync_at_fresh_point;
        } else {
            time_data td;
            m_sync.get_time_data(td);
            switch (m_sync.source().check(td, m_sync.reference(), m_sync.given_tolerance())) {
                case clock_check::off_grid:
                    action = &tuner::resync_at_fresh_point;
                    break;
                case clock_check::out_of_bounds:
                    break;
                case clock_check::holds:
                    return;
            }
        }
        if (retrying()) {
            m_hastened = true;
            m_hastened_attempt = true;
            m_sync.tuner_thread().arm_round(0.0);
            return;
        }
        // Out of bounds: the round that tells a step from a rate error, now;
        // the next check then follows the grid of the round's reference.
        if (!action) m_check_follows_round = true;
        m_sync.tuner_thread().arm_round(action ? guarded(action) : 0.0);
    }

private:
    using Platform = typename Sync::platform_type;

    // The measurements a round or a start may take before it reports.
    static constexpr int max_pending_points = 4;

    round_input input(const sync_point& fresh) {
        round_input in{fresh, time_data(), m_sync.reference(), 0, false};
        m_sync.get_time_data(in.current);
        if (m_sync.tuner_thread().take_time_change()) m_set_announced = true;
        in.clock_set =
            m_set_announced || fresh.tick_increment() != m_sync.reference().tick_increment();
        in.now = Platform::counter();
        return in;
    }

    double next_check_delay() {
        time_data td;
        m_sync.get_time_data(td);
        return m_sync.source().next_check_delay(td, m_sync.reference(), m_sync.given_tolerance());
    }

    // Nothing may end the process from here: should the loop fail, the
    // calibration stays as last published, and the destructor still finds
    // the thread done.
    void run() noexcept {
        ZEL_TRY {
            loop();
        }
        ZEL_CATCH(...) {}
    }

    ZEL_COLD void loop() {
        // The thread stays on its processors until the loop ends. One that
        // cannot be pinned still keeps the clock true, and says so once.
        const affinity_guard<Platform> affinity(m_sync.affinity_mask(), std::nothrow);
        if (!affinity.pinned()) {
            Platform::tell_user(
                "Warning: failed to set thread affinity mask; the tuner "
                "thread runs unpinned");
        }

        auto& tuner_thread = m_sync.tuner_thread();
        tuner_thread.arm_check(next_check_delay());
        tuner_thread.arm_round(m_sync.policy().first_delay());
        for (;;) {
            m_sync.beat(m_figures);
            keep_bound();
            switch (tuner_thread.wait()) {
                case tuner_event::time_changed:
                    tuner_thread.arm_round(guarded(&tuner::resync_at_fresh_point));
                    break;
                case tuner_event::quit:
                    return;
                case tuner_event::check:
                // A lost expiry of the check (a time change came first, say)
                // times the wait out: check now, and arm it again.
                case tuner_event::timeout:
                    check();
                    tuner_thread.arm_check(next_check_delay());
                    break;
                case tuner_event::round:
                    tuner_thread.arm_round(guarded(&tuner::round));
                    if (m_check_follows_round) {
                        m_check_follows_round = false;
                        tuner_thread.arm_check(next_check_delay());
                    }
                    break;
            }
        }
    }

    // Runs one piece of upkeep and returns the delay until the next round. A
    // round that fails (no tick edge found in time, an allocation) publishes
    // nothing and is counted; it is tried again after a delay that doubles
    // with every failure in a row.
    double guarded(std::optional<double> (tuner::*action)()) noexcept {
        const bool hastened = m_hastened_attempt;
        m_hastened_attempt = false;
        std::optional<double> delay;
        ZEL_TRY {
            delay = (this->*action)();
        }
        ZEL_CATCH(...) {}
        if (delay) {
            m_retry_delay = 0.0;
            m_hastened = false;
            return *delay;
        }
        // The points it did take are reported all the same.
        m_pending_round = false;
        ZEL_TRY {
            deliver_reports();
        }
        ZEL_CATCH(...) {}
        m_pending_points = 0;
        ++m_figures.failed_rounds;
        record();
        m_retry_delay = retrying() ? smaller(2.0 * m_retry_delay, longest_retry_delay())
                                   : Sync::default_delay();
        // The retry the back-off chose has come: the check may bring the next
        // one forward again.
        if (!hastened) m_hastened = false;
        return m_retry_delay;
    }

    bool retrying() const noexcept { return m_retry_delay != 0.0; }

    double longest_retry_delay() const noexcept {
        return larger(longest_retry_delay_seconds, m_sync.max_interval());
    }

    // The figures, for status() and for the mirror, before any report that
    // follows them: an observer that asks for the status sees its round.
    void record() noexcept {
        m_board.write(m_figures);
        m_sync.beat(m_figures);
    }

    // Before a re-anchor at `fresh`: a set of the clock or a slew caught
    // up with (clock_moves.hpp tells them apart).
    void note_clock_moved(const sync_point& fresh, bool announced) noexcept {
        time_data td;
        m_sync.get_time_data(td);
        m_clock_moves.re_anchoring(td, fresh, announced, clock_slack());
    }

    // What the distance from the system clock may wander by without a move.
    double clock_slack() const noexcept { return m_sync.given_tolerance() + m_figures.accuracy; }

    // The error bound, once asked for: a read of its source when one is due,
    // and fresh terms after every calibration published. Nothing it does
    // may stop the loop.
    void keep_bound() noexcept {
        const std::uint64_t publications = m_sync.publications();
        const bool republish = publications != m_bound_publications;
        m_bound_publications = publications;
        const bool wanted = m_sync.bound().wanted();
        if (!wanted) return;
        time_data td;
        m_sync.get_time_data(td);
        if (!m_bound_carried) {
            m_bound_carried = true;
            m_bound.carry_on_from(m_sync.bound().last());
        }
        // A slew takes the system clock away from the calibration between
        // rounds, by more than the tolerance: how far, measured now.
        const double distance = m_clock_moves.look(td, clock_slack());
        const double own_error = absolute(m_figures.drift) + clock_slack() + distance;
        bound_terms terms;
        if (m_bound.step(wanted, republish, td, own_error, m_clock_moves.sets(), terms)) {
            m_sync.bound().publish(terms);
        }
    }

    // A measurement that polls for long is a sign of life too.
    static void alive(void* self) {
        tuner& t = *static_cast<tuner*>(self);
        t.m_sync.beat(t.m_figures);
    }

    Sync& m_sync;
    bound_upkeep<Platform> m_bound;
    std::uint64_t m_bound_publications = 0;
    bool m_bound_carried = false;  // the lines published before this tuner, taken up
    // The system clock's sets and slews, for the bound.
    clock_moves<Platform> m_clock_moves;
    bool m_set_announced = false;  // since the last round
    const measurement_progress m_progress{&tuner::alive, this};
    measurement_failure m_failure;
    status_figures m_figures;
    status_board m_board;
    measured_point m_pending[max_pending_points];
    int m_pending_points = 0;
    round_record m_round_record;
    bool m_pending_round = false;
    double m_retry_delay = 0.0;          // 0 unless the last upkeep failed
    bool m_hastened = false;             // the check brought this back-off's retry forward
    bool m_hastened_attempt = false;     // the next round is that retry
    bool m_check_follows_round = false;  // the check brought the next round forward
};

}  // namespace internal
}  // namespace zel
