// The synchronizer owns the calibration that turns counter readings into file
// times, publishes it lock-free, and keeps it true from a tuner thread.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "../counter_value.hpp"
#include "../file_time.hpp"
#include "../settings.hpp"
#include "filters.hpp"
#include "numeric.hpp"
#include "platform.hpp"
#include "statistics.hpp"
#include "sync_measurement.hpp"
#include "sync_point.hpp"
#include "thread_guards.hpp"
#include "time_data.hpp"
#include "time_data_slot.hpp"

namespace zel {
namespace internal {

// The synchronizer works to this share of the drift tolerance it is given,
// keeping a margin for the drift that builds up until the next round sees it.
constexpr double working_tolerance_share = 0.75;

// The drift filter: a median of three rounds drops a single wild one, and
// the exponential smoother, giving the old value 0.6, damps what is left.
constexpr std::size_t drift_median_window = 3;
constexpr double drift_smoothing_old_weight = 0.6;

// The delay before the first round and after every re-synchronisation.
constexpr int default_delay_ms = 500;

// The tuner's check of the tick increment and of steps.
constexpr int check_interval_ms = 100;

// A failed round is retried after a delay that doubles from the default one
// up to this (or the longest interval between rounds, if that is longer). A
// failing measurement spins for its whole budget of a second, so a tuner that
// finds no tick edge for an hour spends about half a percent of a core on it.
constexpr double longest_retry_delay_seconds = 256.0;

template <class Platform = native::platform>
class basic_synchronizer {
public:
    explicit basic_synchronizer(const settings& s)
        : basic_synchronizer(s.tolerance_us, s.sync_priority, s.min_rate_error, s.max_interval_ms,
                             s.min_interval_ms, s.affinity_mask) {}

    // Throws std::runtime_error when the machine cannot be calibrated; see
    // the checks below for the messages and their order.
    basic_synchronizer(int tolerance_us, int sync_priority, double min_rate_error,
                       int max_interval_ms, int min_interval_ms, std::uintptr_t affinity_mask)
        : m_frequency(performance_frequency<Platform>()),
          m_tolerance(us_to_seconds(tolerance_us) * working_tolerance_share),
          m_sync_priority(sync_priority),
          m_min_rate_error(min_rate_error),
          m_max_interval(ms_to_seconds(max_interval_ms)),
          m_min_interval(ms_to_seconds(min_interval_ms)),
          m_upkeep(),
          m_selector(0),
          m_ptd(&m_time_data[0]),
          m_filter(new median_filter(drift_median_window)),
          m_accuracy_threshold(0),
          m_sync_point(0, 0, 0, 0),
          m_affinity_mask(affinity_mask != 0 ? affinity_mask : default_affinity_mask()),
          m_statistics(),
          m_failed_rounds(0),
          m_last_sync(0),
          m_retry_delay(0.0) {
        m_filter.add_filter(
            std::unique_ptr<abstract_filter>(new iir_filter(drift_smoothing_old_weight)));

        check_affinity_mask();
        if (const char* failure = m_upkeep.creation_failure()) throw std::runtime_error(failure);
        // Without a counter every conversion would divide by zero.
        if (m_frequency <= 0) {
            throw std::runtime_error(
                "No high-resolution performance counter: its frequency is not positive");
        }
        // Asked before the slow calibration: a time adjustment of 0 would give
        // an infinite frequency, and every conversion the sync point's time.
        const double frequency = first_frequency();
        if (!(frequency > 0.0 && frequency <= (std::numeric_limits<double>::max)())) {
            throw std::runtime_error(
                "The system time adjustment gives no usable counter frequency: it is not finite "
                "and positive");
        }

        affinity_guard<Platform> affinity(m_affinity_mask);
        m_accuracy_threshold = calibrate_accuracy<Platform>();
        affinity.restore();

        const sync_point first_point = take_sync_point(first_sync_budget_seconds);
        publish(frequency, first_point);
        start_tuner_thread();
    }

    // Asks the tuner thread to quit and waits until it is done, or gone.
    ~basic_synchronizer() { m_upkeep.stop(); }

    basic_synchronizer(const basic_synchronizer&) = delete;
    basic_synchronizer& operator=(const basic_synchronizer&) = delete;

    counter_value get_counter() const noexcept { return counter_value(Platform::counter()); }

    // Any thread, lock-free: a copy of the calibration that was current when
    // the copy began. A reader only ever retries when it was held up across
    // two publications and its buffer was rewritten under it.
    time_data& get_time_data(time_data& td) const noexcept {
        while (!current_time_data()->try_load(td)) {
        }
        return td;
    }

    // The tuner thread's own view of what it last published.
    double current_frequency() const noexcept { return current_time_data()->frequency(); }

    statistics& get_statistics() noexcept { return m_statistics; }

    // Upkeep that failed (no tick edge found in time, an allocation), since
    // construction; any thread.
    std::uint64_t failed_rounds() const noexcept {
        return m_failed_rounds.load(std::memory_order_relaxed);
    }

    // The file time of the last sync point taken; any thread.
    std::uint64_t last_sync_filetime() const noexcept {
        return m_last_sync.load(std::memory_order_relaxed);
    }

    // Makes sp, with the given frequency, the calibration every reader sees
    // from now on, and restarts the drift filter against that new reference.
    void publish(double frequency, const sync_point& sp) {
        time_data_slot* p = inactive_time_data();
        time_data td;
        td.point = sp;
        td.set_frequency(frequency);
        p->store(td);
        m_filter.reset();
        m_sync_point = sp;
        swap_time_data(p);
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
    }

    // The system time was set: announced, or seen by the periodic check.
    double resync_on_time_change() { return resync_at_fresh_point(); }

    double resync_on_increment_change() { return resync_at_fresh_point(); }

    static double default_delay() noexcept { return ms_to_seconds(default_delay_ms); }

    // Every processor of the process except processor 0, which takes most
    // interrupts; processor 0 only when it is the process's only one.
    static std::uintptr_t default_affinity_mask() noexcept {
        std::uintptr_t process_mask = 0;
        Platform::process_affinity(&process_mask);
        if (process_mask == 1) return 1;
        return process_mask & ~std::uintptr_t{1};
    }

    void check_affinity_mask() const {
        std::uintptr_t process_mask = 0;
        if (!Platform::process_affinity(&process_mask) || (process_mask & m_affinity_mask) == 0) {
            throw std::runtime_error("Invalid affinity mask specified for synchronization thread");
        }
    }

protected:
    sync_point take_sync_point(int budget_seconds = upkeep_sync_budget_seconds) {
        priority_guard<Platform> stp(m_sync_priority);
        sync_point ref_pt(0, 0, 0, 0);
        measure_sync_point<Platform>(m_accuracy_threshold, ref_pt, &m_statistics, 2,
                                     budget_seconds);
        m_last_sync.store(ref_pt.filetime(), std::memory_order_relaxed);
        return ref_pt;
    }

    double resync_at_fresh_point() {
        resync(take_sync_point());
        return default_delay();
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

    // ---- The double buffer ----

    const time_data_slot* current_time_data() const noexcept {
        // Acquire pairs with the exchange in swap_time_data: the buffer's
        // contents are visible before the pointer to it.
        const time_data_slot* ptd = m_ptd.load(std::memory_order_acquire);
        assert(0 != ptd);
        return ptd;
    }

    time_data_slot* inactive_time_data() noexcept {
        return m_selector == 1 ? &m_time_data[0] : &m_time_data[1];
    }

    void swap_time_data(time_data_slot* p) noexcept {
        m_ptd.exchange(p, std::memory_order_seq_cst);
        m_selector = m_selector == 0 ? 1 : 0;
    }

    // ---- The tuner thread ----

    void start_tuner_thread() {
        const bool hTuner = m_upkeep.start(&tuner_thread_main, this);
        assert(hTuner && "NULL != hTuner");
        if (!hTuner) throw std::runtime_error("Failed to start tuner thread");
    }

    static void tuner_thread_main(void* self) {
        static_cast<basic_synchronizer*>(self)->run_tuner_thread();
    }

    // Nothing may end the process from here: should the loop fail, the
    // calibration stays as last published, and the destructor still finds
    // the thread done.
    void run_tuner_thread() noexcept {
        try {
            tuner_loop();
        } catch (...) {
        }
    }

    void tuner_loop() {
        // The thread stays on its processors until the loop ends. One that
        // cannot be pinned still keeps the clock true, and says so once.
        std::optional<affinity_guard<Platform>> affinity;
        try {
            affinity.emplace(m_affinity_mask);
        } catch (const std::runtime_error&) {
            Platform::debug_output(
                "Warning: failed to set thread affinity mask; the tuner "
                "thread runs unpinned");
        }

        m_upkeep.arm_check(check_interval_ms);
        m_upkeep.arm_round(default_delay());
        for (;;) {
            switch (m_upkeep.wait()) {
                case upkeep_event::time_changed:
                    arm_next_round(guarded(&basic_synchronizer::resync_on_time_change));
                    break;
                case upkeep_event::quit:
                    return;
                case upkeep_event::check:
                    on_check_timer();
                    break;
                case upkeep_event::round:
                    arm_next_round(guarded(&basic_synchronizer::tune));
                    break;
                case upkeep_event::timeout:
                    // The time-out equals the check's period, so under load
                    // the check can come just after it: wait again.
                    break;
            }
        }
    }

    void arm_next_round(double delay) { m_upkeep.arm_round(delay); }

    // Every 100 ms: a changed tick increment, or a system time that has moved
    // away from the calibration's, re-synchronises. While a failed round
    // waits for its retry, the retry does that; checking here would measure
    // again every 100 ms.
    void on_check_timer() {
        if (retrying()) return;
        if (m_sync_point.tick_increment() != current_tick_increment<Platform>()) {
            arm_next_round(guarded(&basic_synchronizer::resync_on_increment_change));
        } else if (system_time_stepped()) {
            arm_next_round(guarded(&basic_synchronizer::resync_on_time_change));
        }
    }

    // Runs one piece of upkeep and returns the delay until the next round. A
    // round that fails (no tick edge found in time, an allocation) publishes
    // nothing and is counted; it is tried again after a delay that doubles
    // with every failure in a row.
    double guarded(double (basic_synchronizer::*action)()) noexcept {
        try {
            const double delay = (this->*action)();
            m_retry_delay = 0.0;
            return delay;
        } catch (...) {
            m_failed_rounds.fetch_add(1, std::memory_order_relaxed);
            m_retry_delay =
                retrying() ? smaller(2.0 * m_retry_delay, longest_retry_delay()) : default_delay();
            return m_retry_delay;
        }
    }

    bool retrying() const noexcept { return m_retry_delay != 0.0; }

    double longest_retry_delay() const noexcept {
        return larger(longest_retry_delay_seconds, m_max_interval);
    }

    // Algorithm: the system file time lags true time by less than one tick,
    // so read between two counter readings c0 and c1 it lies within
    // [time(c0) - tick, time(c1)] while the calibration holds, give or take
    // the drift the tuner tolerates. A system time more than a tick plus the
    // tolerance outside that range was set without an announcement (or the
    // announcement was lost). Preemption between the reads only widens the
    // range, so it cannot raise a false alarm.
    bool system_time_stepped() const noexcept {
        time_data td;
        get_time_data(td);
        const counter_value before = get_counter();
        const std::uint64_t system = system_file_time<Platform>();
        const counter_value after = get_counter();
        std::uint64_t earliest = 0;
        std::uint64_t latest = 0;
        if (!file_time_at(td, before, &earliest) || !file_time_at(td, after, &latest)) return true;
        const double slack = static_cast<double>(td.point.tick_increment()) +
                             m_tolerance * static_cast<double>(file_time_units_per_second);
        const auto ahead = static_cast<double>(static_cast<std::int64_t>(earliest - system));
        const auto behind = static_cast<double>(static_cast<std::int64_t>(system - latest));
        return ahead > slack || behind > slack;
    }

    // ---- The tuning round ----

    static double max_rate_correction() noexcept { return 1e-5; }

    bool out_of_tolerance(double value) const noexcept {
        return !strictly_between(-m_tolerance, value, m_tolerance);
    }

    double rate_correction(double error) const noexcept {
        double abs_error = absolute(error);
        if (m_min_rate_error > abs_error) return 0.0;
        abs_error = smaller(abs_error, max_rate_correction());
        return error < 0 ? -abs_error : abs_error;
    }

    double corrected_frequency(double error) const noexcept {
        return (1.0 + rate_correction(error)) * current_frequency();
    }

    // More drift than this over `elapsed` seconds is a step of the system
    // clock, not a rate error: beyond the tick plus tolerance of slack that
    // the periodic check allows, and beyond what a rate error the tuner
    // still corrects in one round (10 ppm) builds up.
    double step_threshold(double elapsed, const sync_point& point) const noexcept {
        return static_cast<double>(point.tick_increment()) /
                   static_cast<double>(file_time_units_per_second) +
               m_tolerance + max_rate_correction() * elapsed;
    }

    // A system time change that came while the round measured. A quit that
    // came too stays pending for the loop's next wait.
    bool check_messages() noexcept { return m_upkeep.take_time_change(); }

    // One tuning round: measures the drift of the counter-based clock since
    // the reference sync point and corrects the rate, or predicts when to look
    // again.
    //
    // Algorithm: with a fresh sync point p and the reference r,
    //   elapsed  = p.filetime - r.filetime           (system time, seconds)
    //   raw_diff = (p.counter - r.counter) / f - elapsed
    // where f is the published frequency; raw_diff > 0 means the counter
    // clock ran ahead, i.e. f is too low. A raw_diff beyond a tick plus the
    // tolerance plus 10 ppm of the elapsed time is a step of the system
    // clock, not a rate error: re-anchor at p, rate unchanged. Otherwise the
    // filter chain (median of 3, then exponential) gives d, and the rate
    // error e = d / elapsed.
    //   |d| >= tolerance: publish p with f * (1 + e), e clipped to +-10 ppm
    //                     and 0 below min_rate_error; look again in 0.5 s.
    //   |d| <  tolerance: keep the reference; look again when the raw or the
    //                     filtered drift, growing at its present rate, would
    //                     reach the tolerance, within [min, max] interval.
    // A changed tick increment, an announced time change, a system time that
    // went back and a counter behind the reference re-anchor as well.
    double tune() {
        const double delay = default_delay();
        const sync_point ref_pt = take_sync_point();
        const double f = current_frequency();

        if (check_messages() || ref_pt.tick_increment() != m_sync_point.tick_increment()) {
            resync(ref_pt);
            return default_delay();
        }
        // The system time went back since the reference: it was set without
        // an announcement, and the elapsed time below would wrap.
        if (ref_pt.filetime() < m_sync_point.filetime()) {
            resync(ref_pt);
            return default_delay();
        }

        const counter_interval ts =
            counter_value(ref_pt.counter()) - counter_value(m_sync_point.counter());
        const double counter_elapsed = static_cast<double>(ts.counts) / f;
        const double elapsed = static_cast<double>(ref_pt.filetime() - m_sync_point.filetime()) /
                               static_cast<double>(file_time_units_per_second);

        if (counter_elapsed < 0.0) {
            publish(f, ref_pt);
            return default_delay();
        }

        // Positive when the counter-based clock ran ahead: f is too low.
        const double raw_diff = counter_elapsed - elapsed;
        // A step of the system clock: re-anchor and keep the rate, which the
        // step says nothing about.
        if (absolute(raw_diff) > step_threshold(elapsed, ref_pt)) {
            resync(ref_pt);
            return default_delay();
        }

        m_filter.filter(raw_diff);
        const double filtered_diff = m_filter.value();
        const double error = filtered_diff / elapsed;

        if (out_of_tolerance(filtered_diff)) {
            m_statistics.report_monitor(elapsed, filtered_diff, raw_diff, error, f, 0.0, 0.0);
            publish(corrected_frequency(error), ref_pt);
            return delay;
        }

        // When would the raw and the filtered drift, growing at their present
        // rates, reach the tolerance? The earlier of the two wins.
        const double raw_rate = raw_diff / elapsed;
        double raw_next = (m_tolerance - absolute(raw_diff)) / absolute(raw_rate);
        raw_next = larger(m_min_interval, raw_next);
        double next =
            error == 0.0 ? 0.0 : (m_tolerance - absolute(filtered_diff)) / absolute(error);
        next = larger(m_min_interval, next);
        m_statistics.report_monitor(elapsed, filtered_diff, raw_diff, error, f, next, raw_next);

        const double worst_case_tune = smaller(raw_next, next);
        if (worst_case_tune < delay) return worst_case_tune;
        return smaller(worst_case_tune, m_max_interval);
    }

    // ---- State, in the order of initialisation ----

    std::int64_t m_frequency;
    double m_tolerance;
    int m_sync_priority;
    double m_min_rate_error;
    double m_max_interval;
    double m_min_interval;
    typename Platform::upkeep m_upkeep;  // the tuner thread and what wakes it
    time_data_slot m_time_data[2];
    std::int32_t m_selector;  // 0: the next publication writes the second buffer
    std::atomic<time_data_slot*> m_ptd;
    multi_filter m_filter;
    std::int64_t m_accuracy_threshold;
    sync_point m_sync_point;
    std::uintptr_t m_affinity_mask;
    statistics m_statistics;
    std::atomic<std::uint64_t> m_failed_rounds;
    std::atomic<std::uint64_t> m_last_sync;  // a file time
    double m_retry_delay;                    // 0 unless the last upkeep failed
};

using synchronizer = basic_synchronizer<>;

}  // namespace internal
}  // namespace zel
