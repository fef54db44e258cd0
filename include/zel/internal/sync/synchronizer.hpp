// The synchronizer owns the calibration that turns counter readings into file
// times, publishes it lock-free, and keeps it true from a tuner thread.
//
// It is made of parts, each in a file of its own:
//   point_source.hpp     where sync points come from (tick edges, precise time)
//   round_policy.hpp     the seam: how a round decides, given a fresh point
//   stepping_round.hpp   the rounds that correct the rate in steps
//   continuous_round.hpp the rounds that steer without a step
//   round_policies.hpp   which policy a mode runs
//   clock_check.hpp      the periodic check of the system clock
//   tuner.hpp            the loop that measures, publishes and reports
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "../../calibration_error.hpp"
#include "../../counter_value.hpp"
#include "../../file_time.hpp"
#include "../../settings.hpp"
#include "../../statistics.hpp"
#include "../../status.hpp"
#include "../config.hpp"
#include "../failure.hpp"
#include "../numeric.hpp"
#include "../platform/platform.hpp"
#include "../publication/calibration.hpp"
#include "../publication/status_board.hpp"
#include "../publication/sync_point.hpp"
#include "../publication/time_data.hpp"
#include "bound_publication.hpp"
#include "filters.hpp"
#include "measurement.hpp"
#include "point_source.hpp"
#include "precise_point.hpp"
#include "publication_mirror.hpp"
#include "round_policies.hpp"
#include "round_policy.hpp"
#include "thread_guards.hpp"
#include "tuner.hpp"

namespace zel {
namespace internal {

// The synchronizer works to this share of the drift tolerance it is given,
// keeping a margin for the drift that builds up until the next round sees it.
constexpr double working_tolerance_share = 0.75;

// The delay before the first round and after every re-synchronisation.
constexpr int default_delay_ms = 500;

// The precise source's start measures the counter's rate over this.
constexpr double fast_start_seconds = 0.005;

// What only settings other than the defaults ask of a synchronizer: the
// start and the points from the system's precise time, and the rounds of the
// other modes. The provider is handed them by configure(), so that a program
// that never chooses other settings does not compile them where it takes a
// timestamp. Null where they cannot be asked for.
template <class Sync>
struct synchronizer_parts {
    void (*precise_start)(Sync&, const settings&);
    point_source<typename Sync::platform_type>* (*precise_source)(std::int64_t frequency);
    round_policy_kind (*policy)(tracking_mode);
};

template <class Platform = native::platform>
class basic_synchronizer {
public:
    using platform_type = Platform;
    using parts = synchronizer_parts<basic_synchronizer>;

    // Every part: a synchronizer that is not told otherwise runs any settings.
    static const parts& every_part() noexcept {
        static constexpr parts every{&basic_synchronizer::start_precisely,
                                     &basic_synchronizer::make_precise_source, &policy_of};
        return every;
    }

    // What the default settings run: tick edges and the stepping rounds.
    static const parts& default_parts() noexcept {
        static constexpr parts defaults{nullptr, nullptr, &stepping_policy};
        return defaults;
    }

    // Throws std::runtime_error when the machine cannot be calibrated; see
    // the checks below for the messages and their order. Every publication
    // also goes to `mirror`, when there is one. Settings that `chosen`
    // cannot serve run on tick edges and in the stepping mode.
    ZEL_COLD explicit basic_synchronizer(const settings& s, publication_mirror* mirror = nullptr,
                                         const parts& chosen = every_part())
        : basic_synchronizer(s, mirror, chosen, members_only()) {
        check_affinity_mask();
        if (const char* failure = m_tuner_thread.creation_failure())
            fail<std::runtime_error>(failure);
        bool precise = false;
        if (s.source == sync_source::precise_time && m_parts.precise_start) {
            precise_instant probe;
            precise = Platform::precise_time(&probe);
            if (!precise) {
                Platform::tell_user(
                    "zel: the system has no precise time (GetSystemTimePreciseAsFileTime); sync "
                    "points come from tick edges");
            }
        }
        // The precise source measures the counter's rate itself, in a few
        // milliseconds; the nominal one may take longer to find (Linux
        // measures the TSC's over 50 ms where CPUID does not state it).
        if (precise) {
            m_parts.precise_start(*this, s);
            beat(m_tuner.figures());
            start_tuner_thread();
            return;
        }
        m_frequency = Platform::counter_frequency();
        // Without a counter every conversion would divide by zero.
        if (m_frequency <= 0) {
            fail<calibration_error>(
                "No high-resolution performance counter: its frequency is not positive");
        }
        // Asked before the slow calibration: a time adjustment of 0 would give
        // an infinite frequency, and every conversion the sync point's time.
        const double frequency = first_frequency();
        if (!(frequency > 0.0 && frequency <= (std::numeric_limits<double>::max)())) {
            fail<calibration_error>(
                "The system time adjustment gives no usable counter frequency: it is not finite "
                "and positive");
        }
        m_source.reset(new tick_edge_source<Platform>(m_sync_priority, m_accuracy_threshold));
        choose_policy(s, frequency);

        // A stopped or starved process may take long on the wall; the two
        // measurements share one ceiling for it.
        const std::int64_t give_up_at =
            Platform::counter() +
            static_cast<std::int64_t>(static_cast<double>(m_frequency) * construction_wall_seconds);
        affinity_guard<Platform> affinity(m_affinity_mask);
        m_accuracy_threshold = calibrate_accuracy<Platform>(give_up_at);
        affinity.restore();

        measured_point first;
        if (!m_tuner.take(first, first_sync_budget_seconds, give_up_at)) {
            raise(m_tuner.last_failure());
        }
        publish(frequency, first.point);
        m_policy->published(first.point, true);
        m_tuner.deliver_reports();
        beat(m_tuner.figures());
        start_tuner_thread();
    }

    // Carries on from a calibration another synchronizer published (one
    // that has ended): nothing is measured, and the time goes on from
    // `from.current` without a step. The first round comes as after any
    // start.
    ZEL_COLD basic_synchronizer(const settings& s, const handed_over& from,
                                publication_mirror* mirror, const parts& chosen = every_part())
        : basic_synchronizer(s, mirror, chosen, members_only()) {
        check_affinity_mask();
        if (const char* failure = m_tuner_thread.creation_failure())
            fail<std::runtime_error>(failure);
        m_frequency = from.nominal_frequency;
        m_accuracy_threshold = from.accuracy_threshold;
        if (from.precise && m_parts.precise_source) {
            m_source.reset(m_parts.precise_source(m_frequency));
        } else {
            m_source.reset(new tick_edge_source<Platform>(m_sync_priority, m_accuracy_threshold));
        }
        choose_policy(s, static_cast<double>(m_frequency));
        m_tuner.count_from(from.figures);
        publish(from.current, from.reference, false);
        m_policy->published(from.reference, true);
        if (from.reanchor) succeeded(m_tuner.resync_at_fresh_point());
        beat(m_tuner.figures());
        start_tuner_thread();
    }

    // Asks the tuner thread to quit and waits until it is done, or gone; the
    // calibration stays for every reader, and the tuner does not start again.
    ~basic_synchronizer() { stop_tuner_thread(); }
    void stop_tuner_thread() noexcept { m_tuner_thread.stop(); }

    basic_synchronizer(const basic_synchronizer&) = delete;
    basic_synchronizer& operator=(const basic_synchronizer&) = delete;

    counter_value get_counter() const noexcept { return counter_value(Platform::counter()); }

    // Any thread, lock-free: a copy of the calibration that was current when
    // the copy began. A reader only ever retries when it was held up across
    // two publications and its buffer was rewritten under it.
    time_data& get_time_data(time_data& td) const noexcept { return m_calibration.read(td); }

    // The tuner thread's own view of what it last published.
    double current_frequency() const noexcept { return m_calibration.frequency(); }

    // What readers copy the calibration from.
    const calibration_buffer& calibration() const noexcept { return m_calibration; }

    // Where the tuner publishes the error bound's terms.
    bound_publication& bound() noexcept { return m_bound; }
    // How many calibrations were published: the bound follows each.
    std::uint64_t publications() const noexcept { return m_publications; }

    statistics& get_statistics() noexcept { return m_statistics; }

    // The reference: the sync point of the last publication. The tuner
    // thread's, or a test's that runs the tuner's loop itself.
    const sync_point& reference() const noexcept { return m_sync_point; }

    // How narrow a bracket of a tick edge this machine achieves, in counts.
    std::int64_t accuracy_threshold() const noexcept { return m_accuracy_threshold; }

    // The counter's nominal rate, counts per second.
    std::int64_t nominal_frequency() const noexcept { return m_frequency; }

    // Whether sync points come from the system's precise time.
    bool precise_source() const noexcept { return m_source->precise(); }

    // What the tuner last recorded, for time_provider::status(); any thread.
    void status(provider_status& s) const noexcept { m_tuner.status(s); }

    // How status() says the time is kept: fixed once the synchronizer is made.
    const status_basis& basis() const noexcept { return m_basis; }

    // The tuner's counts and last figures (failed upkeep, the last sync
    // point's file time, ...); any thread.
    status_figures figures() const noexcept { return m_tuner.figures(); }

    // Makes sp, with the given frequency, the calibration every reader sees
    // from now on, and restarts the drift filter against that new reference.
    void publish(double frequency, const sync_point& sp) {
        time_data td;
        td.point = sp;
        td.set_frequency(frequency);
        publish(td, sp, false);
    }

    // The one way a calibration is published: `td` for the readers, `sp` the
    // reference of the next round and check. A continuing publication never
    // shows an earlier time than the one it replaces.
    void publish(const time_data& td, const sync_point& sp, bool continuing) {
        m_filter.reset();
        m_sync_point = sp;
        ++m_publications;
        const time_data published =
            continuing ? m_calibration.publish_no_earlier<Platform>(td) : m_calibration.publish(td);
        if (m_mirror) m_mirror->published(published, sp);
    }

    // A round's decision to publish, and the policy told of it.
    void publish_decided(const round_decision& d) {
        publish(d.next, d.reference, d.continuing);
        m_policy->published(d.reference, false);
    }

    // The tuner's sign of life, to the mirror.
    void beat(const status_figures& f) noexcept {
        if (m_mirror) m_mirror->beat(Platform::counter(), f);
    }

    // Replaces the sync point without a measured drift. A changed tick
    // increment rescales the frequency: counts per second of system time
    // fall when the clock advances more per tick.
    void resync(const sync_point& sp) {
        double f = current_frequency();
        if (sp.tick_increment() != m_sync_point.tick_increment()) {
            f = f * (static_cast<double>(m_sync_point.tick_increment()) /
                     static_cast<double>(sp.tick_increment()));
        }
        publish(f, sp);
        m_policy->published(sp, true);
    }

    // The system time was set: announced, or seen by the periodic check.
    // Each of these raises the measurement's failure when it found no point.
    // The two share one body: two events call them, and both re-anchor.
    double resync_on_time_change() { return succeeded(m_tuner.resync_at_fresh_point()); }

    double resync_on_increment_change() { return succeeded(m_tuner.resync_at_fresh_point()); }

    // One tuning round, as the tuner thread runs it: a fresh sync point, the
    // policy's decision, its publication and the reports. Returns the delay
    // until the next round.
    double tune() { return succeeded(m_tuner.round()); }

    // The periodic check, as the tuner thread runs it.
    void check() { m_tuner.check(); }

    static double default_delay() noexcept { return ms_to_seconds(default_delay_ms); }

    static std::uintptr_t default_affinity_mask() noexcept {
        return default_sync_affinity<Platform>();
    }

    void check_affinity_mask() const { check_sync_affinity<Platform>(m_affinity_mask); }

    // ---- What the tuner thread works with ----

    point_source<Platform>& source() noexcept { return *m_source; }
    round_policy& policy() noexcept { return *m_policy; }
    typename Platform::tuner_thread& tuner_thread() noexcept { return m_tuner_thread; }
    std::uintptr_t affinity_mask() const noexcept { return m_affinity_mask; }
    double max_interval() const noexcept { return m_max_interval; }

    // The drift tolerated as the settings give it; the synchronizer works to
    // 0.75 of it (m_tolerance), so that a drift growing towards it between
    // two rounds stays below it.
    double given_tolerance() const noexcept { return m_tolerance / working_tolerance_share; }

private:
    struct members_only {};

    // The members, before either start.
    basic_synchronizer(const settings& s, publication_mirror* mirror, const parts& chosen,
                       members_only)
        : m_parts(chosen),
          m_frequency(0),
          m_tolerance(static_cast<double>(s.tolerance_in_ns()) * 1e-9 * working_tolerance_share),
          m_sync_priority(s.sync_priority),
          m_min_rate_error(s.min_rate_error),
          m_max_interval(ms_to_seconds(s.max_interval_ms)),
          m_min_interval(ms_to_seconds(s.min_interval_ms)),
          m_tuner_thread(),
          m_calibration(),
          m_bound(mirror),
          m_filter(new median_filter(drift_median_window)),
          m_accuracy_threshold(0),
          m_sync_point(0, 0, 0, 0),
          m_affinity_mask(s.affinity_mask != 0 ? s.affinity_mask : default_affinity_mask()),
          m_statistics(),
          m_tuner(*this, s.error_bound),
          m_mirror(mirror) {
        m_filter.add_filter(
            std::unique_ptr<abstract_filter>(new iir_filter(drift_smoothing_old_weight)));
    }

    // With the precise source no tick edge is needed: two readings of the
    // precise time 5 ms apart give the counter's rate against the system
    // clock to a few parts in 10^6, and the tuner's fit refines it from
    // there. A precise time that does not move on gives up after this many
    // readings (a second or more).
    static constexpr int fast_start_readings = 1000000;

    void fast_start(const settings& s) {
        const precise_reading first = read_precise_time<Platform>();
        precise_reading second = first;
        for (int i = 0; precise_ns_between(first, second) < fast_start_seconds * 1e9; ++i) {
            if (i == fast_start_readings) {
                fail<calibration_error>(
                    "The system's precise time did not advance by 5 ms: the counter's rate "
                    "cannot be measured");
            }
            second = read_precise_time<Platform>();
        }
        const double counts =
            static_cast<double>(counter_difference(second.counter, first.counter));
        const double f = counts * 1e9 / precise_ns_between(first, second);
        // Without a counter every conversion would divide by zero.
        if (!(f >= 1.0 && f < 0x1p62)) {
            fail<calibration_error>(
                "No high-resolution performance counter: its frequency is not positive");
        }
        m_frequency = static_cast<std::int64_t>(f + 0.5);
        m_source.reset(new precise_time_source<Platform>(m_frequency));
        choose_policy(s, f);
        const double counts_per_ns = f / 1e9;
        const std::uint64_t step = current_tick_increment<Platform>();
        const sync_point p0 = precise_sync_point(first, counts_per_ns, step);
        const sync_point p1 = precise_sync_point(second, counts_per_ns, step);
        const measurement_loops loops{precise_brackets, 1};
        m_tuner.taken(measured_point{p0, loops});
        m_tuner.taken(measured_point{p1, loops});
        time_data td;
        td.point = m_policy->start_anchor(p1, f);
        td.set_frequency(f);
        publish(td, p1, false);
        m_policy->started(p0, p1);
        m_tuner.deliver_reports();
    }

    static void start_precisely(basic_synchronizer& sync, const settings& s) { sync.fast_start(s); }

    static point_source<Platform>* make_precise_source(std::int64_t frequency) {
        return new precise_time_source<Platform>(frequency);
    }

    double succeeded(std::optional<double> delay) {
        if (!delay) raise(m_tuner.last_failure());
        return *delay;
    }

    // The round's policy, once: what every later round decides through.
    void choose_policy(const settings& s, double nominal_frequency) {
        m_basis = basis_of(s, m_source->precise(), m_frequency, Platform::counter_name());
        const policy_inputs in{m_tolerance,
                               given_tolerance(),
                               m_min_rate_error,
                               m_min_interval,
                               m_max_interval,
                               default_delay(),
                               s.fitted_rate,
                               m_source->precise(),
                               static_cast<double>(file_time_units_per_second) / nominal_frequency,
                               m_filter};
        m_policy = m_parts.policy(s.tracking()).make(in);
    }

    // The nominal frequency, corrected when the system adds an adjustment
    // instead of the increment to its clock at each tick.
    double first_frequency() const noexcept {
        double f = static_cast<double>(m_frequency);
        const time_adjustment adjustment = Platform::system_time_adjustment();
        if (adjustment.known && !adjustment.disabled) {
            f = (static_cast<double>(adjustment.increment) /
                 static_cast<double>(adjustment.adjustment)) *
                f;
        }
        return f;
    }

    void start_tuner_thread() {
        const bool hTuner = m_tuner_thread.start(&tuner<basic_synchronizer>::thread_main, &m_tuner);
        assert(hTuner && "NULL != hTuner");
        if (!hTuner) fail<std::runtime_error>("Failed to start tuner thread");
    }

    // ---- State, in the order of initialisation ----

    const parts m_parts;
    std::int64_t m_frequency;  // the counter's nominal rate, counts per second
    double m_tolerance;        // the working share of the tolerance given, s
    int m_sync_priority;
    double m_min_rate_error;
    double m_max_interval;
    double m_min_interval;
    typename Platform::tuner_thread m_tuner_thread;  // the tuner thread and what wakes it
    calibration_buffer m_calibration;
    bound_publication m_bound;
    std::uint64_t m_publications = 0;
    multi_filter m_filter;
    std::int64_t m_accuracy_threshold;
    sync_point m_sync_point;
    std::uintptr_t m_affinity_mask;
    statistics m_statistics;
    tuner<basic_synchronizer> m_tuner;
    publication_mirror* m_mirror;
    std::unique_ptr<point_source<Platform>> m_source;
    std::unique_ptr<round_policy> m_policy;
    status_basis m_basis;  // what status() says of how the time is kept
};

using synchronizer = basic_synchronizer<>;

}  // namespace internal
}  // namespace zel
