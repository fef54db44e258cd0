// The synchronizer owns the calibration that turns counter readings into file
// times, publishes it lock-free, and keeps it true from a tuner thread.
#pragma once

#include <atomic>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "../../counter_value.hpp"
#include "../../file_time.hpp"
#include "../../settings.hpp"
#include "../../statistics.hpp"
#include "../../status.hpp"
#include "../numeric.hpp"
#include "../platform/platform.hpp"
#include "../publication/calibration.hpp"
#include "../publication/sync_point.hpp"
#include "../publication/time_data.hpp"
#include "filters.hpp"
#include "measurement.hpp"
#include "thread_guards.hpp"

namespace zel {
namespace internal {

// The synchronizer works to this share of the drift tolerance it is given,
// keeping a margin for the drift that builds up until the next round sees it.
constexpr double working_tolerance_share = 0.75;

// The drift filter: a median of three rounds drops a single wild one, and
// the exponential smoother, giving the old value 0.6, damps what is left.
constexpr std::size_t drift_median_window = 3;
constexpr double drift_smoothing_old_weight = 0.6;

// What the periodic check found: the system time off the grid of values it
// can show without being set, a system time outside the bounds that the
// calibration allows it (a step, or a rate error beyond what a round
// corrects: a round tells them apart), or neither.
enum class clock_check { holds, off_grid, out_of_bounds };

// The delay before the first round and after every re-synchronisation.
constexpr int default_delay_ms = 500;

// The tuner's check of the tick increment and of steps, about this often,
// and how late a timer may wake it beside a tick edge (see
// next_check_delay).
constexpr int check_interval_ms = 100;
constexpr double check_wake_margin_seconds = 200e-6;

// The continuous modes' rounds come at a steady pace (within the settings'
// shortest and longest interval), each adding a sync point to the fit. With
// the precise source a point costs a few microseconds, but every wake-up of
// the tuner costs tens of microseconds of a virtual machine's processor, so
// the round itself is the check for steps and slews: ten a second see a
// slew of 500 ppm before it has moved the clock 50 us. The periodic check
// then only looks once a second. Over tick edges a point costs half a tick
// of polling on average, so the rounds are further apart.
constexpr double precise_check_seconds = 1.0;
constexpr double precise_round_seconds = 0.1;
constexpr double tick_round_seconds = 4.0;
// After the system clock's rate changed, rounds come this soon, until the
// fit has points enough on the new line.
constexpr double rate_change_round_seconds = 0.02;
// With the precise source, the second point on a new line is taken this long
// after the first.
constexpr double rate_change_baseline_seconds = 0.001;
// The fitted line spans this many recent sync points.
constexpr int fit_capacity = 16;
// The most the system clock's rate may be off the counter's nominal one,
// and the most a continuous round steers off the fitted line to reach it: a
// daemon slews at 500 ppm, the tick adjustment allows more.
constexpr double largest_clock_rate_error = 1e-2;
// A continuous round cannot know how long after its last counter reading a
// reader's counter reading is converted with the calibration it publishes;
// its new calibration starts this much ahead of the old one's line times
// the change of rate, so that for readers held up by less than this, no
// reading is earlier than one taken before it.
constexpr double reader_delay_covered_seconds = 0.01;
// ... but never by more than this share of the tolerance.
constexpr double largest_lead_share = 0.5;
// The precise source's fast start measures the counter's rate over this.
constexpr double fast_start_seconds = 0.005;
// Half a 100 ns unit, which the continuous calibration is ahead of the line
// it steers to, so that the truncating conversion rounds to nearest.
constexpr double half_unit = 0.5;

// A failed round is retried after a delay that doubles from the default one
// up to this (or the longest interval between rounds, if that is longer). A
// failing measurement spins for its whole budget of a second, so a tuner that
// finds no tick edge for an hour spends about half a percent of a core on it.
constexpr double longest_retry_delay_seconds = 256.0;

template <class Platform = native::platform>
class basic_synchronizer {
public:
    // Throws std::runtime_error when the machine cannot be calibrated; see
    // the checks below for the messages and their order.
    explicit basic_synchronizer(const settings& s)
        : m_frequency(0),
          m_tolerance(static_cast<double>(s.tolerance_in_ns()) * 1e-9 * working_tolerance_share),
          m_sync_priority(s.sync_priority),
          m_min_rate_error(s.min_rate_error),
          m_max_interval(ms_to_seconds(s.max_interval_ms)),
          m_min_interval(ms_to_seconds(s.min_interval_ms)),
          m_upkeep(),
          m_calibration(),
          m_filter(new median_filter(drift_median_window)),
          m_accuracy_threshold(0),
          m_sync_point(0, 0, 0, 0),
          m_affinity_mask(s.affinity_mask != 0 ? s.affinity_mask : default_affinity_mask()),
          m_statistics(),
          m_failed_rounds(0),
          m_last_sync(0),
          m_retry_delay(0.0),
          m_hastened(false),
          m_hastened_attempt(false),
          m_beyond_rate(0.0),
          m_check_before_edge(false),
          m_last_round{false, 0.0, 0.0},
          m_precise(false),
          m_continuous(s.continuous),
          m_fitted(s.fitted_rate),
          m_fit_count(0) {
        m_filter.add_filter(
            std::unique_ptr<abstract_filter>(new iir_filter(drift_smoothing_old_weight)));

        check_affinity_mask();
        if (const char* failure = m_upkeep.creation_failure()) throw std::runtime_error(failure);
        if (s.source == sync_source::precise_time) {
            precise_instant probe;
            m_precise = Platform::precise_time(&probe);
            if (!m_precise) {
                Platform::debug_output(
                    "zel: the system has no precise time (GetSystemTimePreciseAsFileTime); sync "
                    "points come from tick edges");
            }
        }
        // The precise source measures the counter's rate itself, in a few
        // milliseconds; the nominal one may take longer to find (Linux
        // measures the TSC's over 50 ms where CPUID does not state it).
        if (m_precise) {
            fast_start();
            start_tuner_thread();
            return;
        }
        m_frequency = performance_frequency<Platform>();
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

        // A stopped or starved process may take long on the wall; the two
        // measurements share one ceiling for it.
        const std::int64_t give_up_at =
            Platform::counter() +
            static_cast<std::int64_t>(static_cast<double>(m_frequency) * construction_wall_seconds);
        affinity_guard<Platform> affinity(m_affinity_mask);
        m_accuracy_threshold = calibrate_accuracy<Platform>(give_up_at);
        affinity.restore();

        const sync_point first_point = take_sync_point(first_sync_budget_seconds, give_up_at);
        publish(frequency, first_point);
        restart_fit(first_point);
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
    time_data& get_time_data(time_data& td) const noexcept { return m_calibration.read(td); }

    // The tuner thread's own view of what it last published.
    double current_frequency() const noexcept { return m_calibration.frequency(); }

    // Whether sync points come from the system's precise time.
    bool precise_source() const noexcept { return m_precise; }

    // What readers copy the calibration from.
    const calibration_buffer& calibration() const noexcept { return m_calibration; }

    statistics& get_statistics() noexcept { return m_statistics; }

    // Upkeep that failed (no tick edge found in time, an allocation), since
    // construction; any thread.
    std::uint64_t failed_rounds() const noexcept {
        return m_failed_rounds.load(std::memory_order_relaxed);
    }

    // What the tuner last recorded, for time_provider::status(); any thread.
    void status(provider_status& s) const noexcept {
        s.made = true;
        time_data td;
        get_time_data(td);
        s.calibrated = td.counts_per_100ns > 0.0;
        s.source = m_precise ? sync_source::precise_time : sync_source::tick_edges;
        s.mode = m_continuous ? tracking_mode::continuous : tracking_mode::stepping;
        s.fitted_rate = m_fitted;
        s.tolerance_seconds = full_tolerance();
        s.frequency_hz = td.frequency;
        s.rate_offset_ppm =
            m_frequency > 0 ? (td.frequency / static_cast<double>(m_frequency) - 1.0) * 1e6 : 0.0;
        s.last_sync_filetime = last_sync_filetime();
        s.failed_rounds = failed_rounds();
    }

    // The file time of the last sync point taken; any thread.
    std::uint64_t last_sync_filetime() const noexcept {
        return m_last_sync.load(std::memory_order_relaxed);
    }

    // Makes sp, with the given frequency, the calibration every reader sees
    // from now on, and restarts the drift filter against that new reference.
    void publish(double frequency, const sync_point& sp) {
        time_data td;
        td.point = sp;
        td.set_frequency(frequency);
        m_filter.reset();
        m_last_round.valid = false;
        m_sync_point = sp;
        m_calibration.publish(td);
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
        restart_fit(sp);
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
    // With the precise source no tick edge is needed: two readings of the
    // precise time 5 ms apart give the counter's rate against the system
    // clock to a few parts in 10^6, and the tuner's fit refines it from
    // there. A precise time that does not move on gives up after this many
    // readings (a second or more).
    static constexpr int fast_start_readings = 1000000;

    void fast_start() {
        const precise_reading first = read_precise_time<Platform>();
        precise_reading second = first;
        for (int i = 0; precise_ns_between(first, second) < fast_start_seconds * 1e9; ++i) {
            if (i == fast_start_readings) {
                throw std::runtime_error(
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
            throw std::runtime_error(
                "No high-resolution performance counter: its frequency is not positive");
        }
        m_frequency = static_cast<std::int64_t>(f + 0.5);
        const double counts_per_ns = f / 1e9;
        const std::uint64_t step = current_tick_increment<Platform>();
        const sync_point p0 = precise_sync_point(first, counts_per_ns, step);
        const sync_point p1 = precise_sync_point(second, counts_per_ns, step);
        m_statistics.report_sync(precise_brackets, 1, p0);
        m_statistics.report_sync(precise_brackets, 1, p1);
        m_last_sync.store(p1.filetime(), std::memory_order_relaxed);
        // Half a unit ahead, as every continuous calibration is.
        const sync_point ahead(
            p1.counter() - static_cast<std::int64_t>(
                               half_unit * f / static_cast<double>(file_time_units_per_second)),
            p1.filetime(), p1.accuracy(), p1.tick_increment());
        publish(f, m_continuous ? ahead : p1);
        m_sync_point = p1;
        restart_fit(p0);
        remember(p1);
    }

    // ---- The fitted line ----

    // The system file time as a straight line in the counter:
    //     units(c) = filetime + intercept + slope * (c - counter)
    // in 100 ns units, with the slope in units per count.
    struct line {
        std::int64_t counter;
        std::uint64_t filetime;
        double intercept;
        double slope;

        // units(c) - origin, as a double.
        double at(std::int64_t c, std::uint64_t origin) const noexcept {
            return static_cast<double>(static_cast<std::int64_t>(filetime - origin)) + intercept +
                   slope * static_cast<double>(counter_difference(c, counter));
        }
    };

    void restart_fit(const sync_point& sp) noexcept {
        m_fit[0] = sp;
        m_fit_count = 1;
    }

    // Adds a sync point to the fit, dropping the oldest when it is full.
    // Without the fitted rate the line runs through the last two points.
    void remember(const sync_point& sp) noexcept {
        const int capacity = m_fitted ? fit_capacity : 2;
        if (m_fit_count == capacity) {
            for (int i = 1; i < m_fit_count; ++i) m_fit[i - 1] = m_fit[i];
            --m_fit_count;
        }
        m_fit[m_fit_count++] = sp;
    }

    // Units per count of the calibration in td.
    static double units_per_count(const time_data& td) noexcept {
        return 1.0 / td.counts_per_100ns;
    }

    // Least squares over the points of the fit; a line through the one
    // point with `fallback` units per count when there are fewer than two,
    // or when the slope found is no rate the system clock could run at.
    line fitted_line(double fallback) const noexcept {
        const sync_point& base = m_fit[0];
        line l{base.counter(), base.filetime(), 0.0, fallback};
        if (m_fit_count < 2) return l;
        double mean_x = 0.0, mean_y = 0.0;
        for (int i = 0; i < m_fit_count; ++i) {
            mean_x += static_cast<double>(counter_difference(m_fit[i].counter(), base.counter()));
            mean_y += static_cast<double>(m_fit[i].filetime() - base.filetime());
        }
        mean_x /= m_fit_count;
        mean_y /= m_fit_count;
        double sxx = 0.0, sxy = 0.0;
        for (int i = 0; i < m_fit_count; ++i) {
            const double dx =
                static_cast<double>(counter_difference(m_fit[i].counter(), base.counter())) -
                mean_x;
            const double dy = static_cast<double>(m_fit[i].filetime() - base.filetime()) - mean_y;
            sxx += dx * dx;
            sxy += dx * dy;
        }
        if (!(sxx > 0.0)) return l;
        const double slope = sxy / sxx;
        const double nominal = static_cast<double>(file_time_units_per_second) / first_frequency();
        if (!(absolute(slope / nominal - 1.0) <= largest_clock_rate_error)) return l;
        l.slope = slope;
        l.intercept = mean_y - slope * mean_x;
        return l;
    }

    // The frequency a stepping round publishes: the fitted one, when the
    // fit has points enough, else the one-round correction.
    double next_frequency(double error) const noexcept {
        if (m_fitted && m_fit_count >= 2) {
            const line l = fitted_line(0.0);
            if (l.slope > 0.0) return static_cast<double>(file_time_units_per_second) / l.slope;
        }
        return corrected_frequency(error);
    }

    sync_point take_sync_point(int budget_seconds = upkeep_sync_budget_seconds,
                               std::int64_t give_up_at = 0) {
        sync_point ref_pt(0, 0, 0, 0);
        if (m_precise) {
            measure_precise_point<Platform>(ref_pt, &m_statistics,
                                            static_cast<double>(m_frequency) / 1e9);
            m_last_sync.store(ref_pt.filetime(), std::memory_order_relaxed);
            return ref_pt;
        }
        priority_guard<Platform> stp(m_sync_priority);
        measure_sync_point<Platform>(m_accuracy_threshold, ref_pt, &m_statistics, 2, budget_seconds,
                                     give_up_at);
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
        // Measured against the system time itself, adjustment and all.
        if (m_precise) return f;
        const time_adjustment adjustment = Platform::system_time_adjustment();
        if (adjustment.known && !adjustment.disabled) {
            f = (static_cast<double>(adjustment.increment) /
                 static_cast<double>(adjustment.adjustment)) *
                f;
        }
        return f;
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

        m_upkeep.arm_check(next_check_delay());
        m_upkeep.arm_round(m_continuous ? steady_round_delay() : default_delay());
        for (;;) {
            switch (m_upkeep.wait()) {
                case upkeep_event::time_changed:
                    arm_next_round(guarded(&basic_synchronizer::resync_on_time_change));
                    break;
                case upkeep_event::quit:
                    return;
                case upkeep_event::check:
                    on_check_timer();
                    m_upkeep.arm_check(next_check_delay());
                    break;
                case upkeep_event::round:
                    arm_next_round(guarded(&basic_synchronizer::round));
                    break;
                case upkeep_event::timeout:
                    // The check's expiry got lost (a time change came first,
                    // say): check now, and arm it again.
                    on_check_timer();
                    m_upkeep.arm_check(next_check_delay());
                    break;
            }
        }
    }

    void arm_next_round(double delay) { m_upkeep.arm_round(delay); }

    // Every 100 ms: a changed tick increment, or a system time off the grid
    // it shows between sets, re-synchronises; a system time outside the
    // bounds of the calibration brings the round forward, which tells a step
    // from a rate error. While a failed round waits for its retry the check
    // goes on, and it brings the retry forward, but at most once in each wait
    // of the back-off: a clock that no measurement succeeds on must still
    // cost next to nothing.
    void on_check_timer() {
        if (retrying() && m_hastened) return;
        double (basic_synchronizer::*action)() = nullptr;
        if (m_sync_point.tick_increment() != current_tick_increment<Platform>()) {
            action = &basic_synchronizer::resync_on_increment_change;
        } else {
            switch (check_system_time()) {
                case clock_check::off_grid:
                    action = &basic_synchronizer::resync_on_time_change;
                    break;
                case clock_check::out_of_bounds:
                    action = &basic_synchronizer::round;
                    break;
                case clock_check::holds:
                    return;
            }
        }
        if (retrying()) {
            m_hastened = true;
            m_hastened_attempt = true;
            arm_next_round(0.0);
            return;
        }
        arm_next_round(guarded(action));
    }

    // Runs one piece of upkeep and returns the delay until the next round. A
    // round that fails (no tick edge found in time, an allocation) publishes
    // nothing and is counted; it is tried again after a delay that doubles
    // with every failure in a row.
    double guarded(double (basic_synchronizer::*action)()) noexcept {
        const bool hastened = m_hastened_attempt;
        m_hastened_attempt = false;
        try {
            const double delay = (this->*action)();
            m_retry_delay = 0.0;
            m_hastened = false;
            return delay;
        } catch (...) {
            m_failed_rounds.fetch_add(1, std::memory_order_relaxed);
            m_retry_delay =
                retrying() ? smaller(2.0 * m_retry_delay, longest_retry_delay()) : default_delay();
            // The retry the back-off chose has come: the check may bring the
            // next one forward again.
            if (!hastened) m_hastened = false;
            return m_retry_delay;
        }
    }

    bool retrying() const noexcept { return m_retry_delay != 0.0; }

    double longest_retry_delay() const noexcept {
        return larger(longest_retry_delay_seconds, m_max_interval);
    }

    // Algorithm: between two ticks the system file time shows the value of
    // the last edge, and that lag of up to a tick hides a step under a tick
    // from the check's bounds (check_system_time), unless the clock is read
    // next to an edge. A step ahead moves the edges earlier: read just
    // before the edge the calibration expects, the clock already shows it.
    // A step back moves them later: read just after that edge, it does not
    // show it yet. So each check reads about a check period after the last,
    // next to an edge, alternately before and after it by the tolerance and
    // a margin for a late wake-up: a step beyond that is seen at once. (On
    // Windows the timers fire on the clock's own ticks anyway.)
    //
    // The system's precise time has no lag to hide a step in, and with it
    // the rounds come often enough to see steps themselves.
    double next_check_delay() noexcept {
        if (m_precise) return precise_check_seconds;
        const double period = ms_to_seconds(check_interval_ms);
        time_data td;
        get_time_data(td);
        // The grid of tick values starts at the last sync point measured; a
        // continuous calibration's own reference lies off it.
        const std::uint64_t step = m_sync_point.tick_increment();
        const std::uint64_t grid = m_sync_point.filetime();
        std::uint64_t now = 0;
        if (step == 0 || !file_time_at(td, get_counter(), &now) || now < grid) {
            return period;
        }
        const double units = static_cast<double>(file_time_units_per_second);
        const std::uint64_t target = now + static_cast<std::uint64_t>(period * units);
        const std::uint64_t edge = grid + ((target - grid) / step + 1) * step;
        const double beside = (full_tolerance() + check_wake_margin_seconds) * units;
        m_check_before_edge = !m_check_before_edge;
        const double delay =
            (static_cast<double>(edge - now) + (m_check_before_edge ? -beside : beside)) / units;
        return delay > 0.0 ? delay : period;
    }

    // The drift the tuner allows in full: it works to 0.75 of it, so that a
    // drift growing towards it between two rounds stays below it.
    double full_tolerance() const noexcept { return m_tolerance / working_tolerance_share; }

    // Algorithm: the system file time S is read between two counter
    // readings, whose times under the calibration are t0 <= t1. The system
    // clock only ever lags true time, by less than one tick, and never leads
    // it; the calibration is within the tolerance of true time. So, unless
    // the clock was set,
    //     t0 - tolerance - tick < S <= t1 + tolerance:
    // S further below t0 than a tick and the tolerance means the clock was
    // set back, S above t1 by more than the tolerance that it was set ahead.
    // A wider bracket (the thread was preempted between the reads) only
    // widens the range, so it cannot raise a false alarm.
    //
    // The lag hides a step under a tick from these bounds most of the time.
    // But the clock adds the same step at every tick, so between two sets
    // it only shows values on the grid that starts at the reference sync
    // point: S = reference + k * step. A clock set to any other value is off
    // that grid, whatever the size of the step. (Linux moves the tick edges
    // instead: its system file time is the real-time clock cut to a grid,
    // so there only the bounds see a step, and the kernel announces every
    // set anyway.)
    clock_check check_system_time() const noexcept {
        time_data td;
        get_time_data(td);
        if (m_precise) return check_precise_time(td);
        const counter_value before = get_counter();
        const std::uint64_t system = system_file_time<Platform>();
        const counter_value after = get_counter();
        std::uint64_t earliest = 0;
        std::uint64_t latest = 0;
        if (!file_time_at(td, before, &earliest) || !file_time_at(td, after, &latest)) {
            return clock_check::off_grid;
        }
        const std::uint64_t step = m_sync_point.tick_increment();
        if (step != 0 && (system - m_sync_point.filetime()) % step != 0)
            return clock_check::off_grid;
        const double tolerance = full_tolerance() * static_cast<double>(file_time_units_per_second);
        const auto ahead = static_cast<double>(static_cast<std::int64_t>(earliest - system));
        const auto behind = static_cast<double>(static_cast<std::int64_t>(system - latest));
        if (ahead > static_cast<double>(step) + tolerance || behind > tolerance) {
            return clock_check::out_of_bounds;
        }
        return clock_check::holds;
    }

    // The same bounds against the system's precise time, which has no lag:
    // the calibration may be off it by the tolerance either way, and by the
    // one unit that cutting both to 100 ns may add.
    clock_check check_precise_time(const time_data& td) const noexcept {
        const counter_value before = get_counter();
        precise_instant system;
        const bool known = Platform::precise_time(&system);
        const counter_value after = get_counter();
        std::uint64_t earliest = 0;
        std::uint64_t latest = 0;
        if (!known) return clock_check::holds;
        if (!file_time_at(td, before, &earliest) || !file_time_at(td, after, &latest)) {
            return clock_check::off_grid;
        }
        const double tolerance =
            full_tolerance() * static_cast<double>(file_time_units_per_second) + 1.0;
        const auto ahead =
            static_cast<double>(static_cast<std::int64_t>(earliest - system.file_time));
        const auto behind =
            static_cast<double>(static_cast<std::int64_t>(system.file_time - latest));
        if (ahead > tolerance || behind > tolerance) return clock_check::out_of_bounds;
        return clock_check::holds;
    }

    // ---- The tuning round ----

    double round() { return m_continuous ? tune_continuous() : tune(); }

    // The pace of the continuous rounds.
    double steady_round_delay() const noexcept {
        const double pace = m_precise ? precise_round_seconds : tick_round_seconds;
        return larger(m_min_interval, smaller(pace, m_max_interval));
    }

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

    // Algorithm: two sync points are each accurate to their bracket, a
    // fraction of a microsecond, so between them the drift a correct clock
    // shows is what the tuner tolerates plus what the rate error builds up.
    // A rate error the tuner corrects in one round is at most 10 ppm, so
    // more than
    //     tolerance + 10 ppm * elapsed + both brackets
    // new drift over `elapsed` seconds is a step of the system clock. The tick, which the check's
    // bounds need for the system file time's lag, has no place here: a sync
    // point is taken at the tick's edge.
    double step_threshold(double elapsed, const sync_point& point) const noexcept {
        const double brackets =
            static_cast<double>(point.accuracy() + m_sync_point.accuracy()) / current_frequency();
        return full_tolerance() + max_rate_correction() * elapsed + brackets;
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
    // clock ran ahead, i.e. f is too low. Drift since the last round (or,
    // in the first one, since r) beyond the step bound (step_threshold) is
    // a step of the system clock, not a rate error:
    // re-anchor at p, rate unchanged; unless the last round went beyond it
    // at a like rate, which makes it a rate error: correct f by it, clipped
    // to +-10 ppm as below, and publish p. Otherwise the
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
            restart_fit(ref_pt);
            return default_delay();
        }

        // Positive when the counter-based clock ran ahead: f is too low.
        const double raw_diff = counter_elapsed - elapsed;
        // A step shows as drift that came all at once: it is looked for in
        // the drift since the last round under this reference, which grew at
        // the rate error only, however old the reference is.
        const double new_drift = m_last_round.valid ? raw_diff - m_last_round.raw_diff : raw_diff;
        const double new_elapsed = m_last_round.valid ? elapsed - m_last_round.elapsed : elapsed;
        const double new_rate = new_drift / new_elapsed;
        // Beyond the step bound: a step of the system clock, or a rate error
        // larger than a round corrects (a nominal rate far off). A step is a
        // one-off, a rate error comes back in the next round at about the
        // same rate. So such a round re-anchors and keeps the rate, which a
        // step says nothing about; one that follows it at a like rate
        // corrects the rate instead, by what a round may.
        if (absolute(new_drift) > step_threshold(new_elapsed, ref_pt)) {
            const bool like_the_last =
                m_beyond_rate != 0.0 && (new_rate < 0) == (m_beyond_rate < 0) &&
                absolute(new_rate - m_beyond_rate) <= 0.5 * absolute(m_beyond_rate);
            m_beyond_rate = new_rate;
            if (!like_the_last) {
                resync(ref_pt);
                return default_delay();
            }
            m_statistics.report_monitor(elapsed, raw_diff, raw_diff, new_rate, f, 0.0, 0.0);
            publish(corrected_frequency(new_rate), ref_pt);
            restart_fit(ref_pt);
            return delay;
        }
        m_beyond_rate = 0.0;
        m_last_round = last_round{true, raw_diff, elapsed};
        remember(ref_pt);

        m_filter.filter(raw_diff);
        const double filtered_diff = m_filter.value();
        const double error = filtered_diff / elapsed;

        if (out_of_tolerance(filtered_diff)) {
            m_statistics.report_monitor(elapsed, filtered_diff, raw_diff, error, f, 0.0, 0.0);
            publish(next_frequency(error), ref_pt);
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

    // A continuous round: measures a sync point, adds it to the fitted line
    // and steers the calibration onto that line without a step.
    //
    // Algorithm: the fit L is a least-squares line of the system file time
    // over the counter, through the last fit_capacity sync points. With a
    // fresh point p, its residual r = p.filetime - L(p.counter) says which
    // of three things happened since the last point q:
    //   |r| > tolerance + 1 % * (p - q) + brackets: the system clock was
    //       set (it cannot slew that fast): re-anchor at p at once, which
    //       the monitor sample says (stepped);
    //   |r| beyond the noise of a fit (four brackets and a quarter of the
    //       tolerance): the clock's rate changed (a slew began or ended):
    //       the fit restarts from q and p, and rounds come soon until it
    //       has points on the new line again;
    //   otherwise p joins the fit.
    // The calibration steers onto L + 0.5 units: the conversion truncates to
    // whole 100 ns units, which then round to the nearest one.
    // Then, at the counter reading c now, the current calibration shows
    // T(c). The new one starts there, T'(c) = T(c) + delta, and runs at the
    // rate that reaches L at c + D, D being the delay to the next round:
    //     u' = (L(c + D) - T(c)) / D       (units per count)
    // kept within 1 % of L's own slope. Readers that took their counter
    // reading before the publication and convert it with the new
    // calibration see T' before c, which a faster u' puts below T; and
    // readers that still use the old one after c see T, which a slower u'
    // leaves below. Both gaps are |u' - u| times how late the reader is;
    // delta = |u' - u| * 10 ms covers readers up to 10 ms late, far more
    // than a conversion takes, and costs picoseconds at the rates a round
    // changes by. So no reading is earlier than one that came before it.
    // While the clock catches up with a slew (u' off u by up to 1 %) delta
    // is held to half the tolerance, which still covers readers 10 us late.
    double tune_continuous() {
        const sync_point p = take_sync_point();
        const sync_point q = m_fit[m_fit_count - 1];
        if (check_messages() || p.tick_increment() != m_sync_point.tick_increment() ||
            p.filetime() < m_sync_point.filetime()) {
            resync(p);
            m_statistics.report_monitor(0.0, 0.0, 0.0, 0.0, current_frequency(), 0.0, 0.0, true);
            return rate_change_round_seconds;
        }
        time_data td;
        get_time_data(td);
        const double u = units_per_count(td);
        const double units = static_cast<double>(file_time_units_per_second);
        const double since_last =
            static_cast<double>(counter_difference(p.counter(), q.counter())) * u / units;
        const double brackets = static_cast<double>(p.accuracy() + q.accuracy()) * u;
        const double tolerance = full_tolerance() * units;
        const line before = fitted_line(u);
        const double residual = -before.at(p.counter(), p.filetime());
        // The published calibration is a line too; its time at p, against
        // the system's.
        const line published{td.point.counter(), td.point.filetime(), 0.0, u};
        const double drift = published.at(p.counter(), p.filetime());
        const double step_bound =
            tolerance + largest_clock_rate_error * since_last * units + brackets + 1.0;
        if (absolute(residual) > step_bound && absolute(drift) > step_bound) {
            resync(p);
            m_statistics.report_monitor(since_last, drift / units, drift / units, 0.0,
                                        current_frequency(), 0.0, 0.0, true);
            return rate_change_round_seconds;
        }
        const double noise = 4.0 * brackets + 0.25 * tolerance + 1.0;
        sync_point latest = p;
        if (m_fitted && m_fit_count >= 2 && absolute(residual) > noise) {
            if (m_precise) {
                // The rate changed at some instant since q, so a line through
                // q mixes the two rates; a second point a millisecond after p
                // gives the new one at once, and costs no tick.
                restart_fit(p);
                const std::int64_t until =
                    p.counter() + static_cast<std::int64_t>(static_cast<double>(m_frequency) *
                                                            rate_change_baseline_seconds);
                while (counter_difference(Platform::counter(), until) < 0) {
                }
                latest = take_sync_point();
            } else {
                restart_fit(q);
            }
        }
        remember(latest);
        m_sync_point = latest;
        const double delay = m_fit_count < 4 ? larger(m_min_interval, rate_change_round_seconds)
                                             : steady_round_delay();
        // The conversion cuts to whole 100 ns units; half a unit above the
        // system's line, the cut rounds to the nearest unit instead.
        line l = fitted_line(u);
        l.intercept += half_unit;

        const std::int64_t now = Platform::counter();
        const double ahead = delay * units / l.slope;  // D, in counts
        const double shown = published.at(now, p.filetime());
        const std::int64_t target_counter = now + static_cast<std::int64_t>(ahead);
        double next_u = (l.at(target_counter, p.filetime()) - shown) / ahead;
        next_u = larger(l.slope * (1.0 - largest_clock_rate_error),
                        smaller(next_u, l.slope * (1.0 + largest_clock_rate_error)));
        const double delta =
            smaller(absolute(next_u - u) * reader_delay_covered_seconds * units / l.slope,
                    largest_lead_share * tolerance);
        // The new reference: a whole file time and the counter reading at
        // which the new calibration shows it, no later than it should.
        const double start = shown + delta;
        const double whole = std::floor(start);
        const auto back = static_cast<std::int64_t>(std::ceil((start - whole) / next_u));
        const sync_point anchor(
            now - back, p.filetime() + static_cast<std::uint64_t>(static_cast<std::int64_t>(whole)),
            p.accuracy(), p.tick_increment());
        const double f = units / next_u;
        time_data next;
        next.point = anchor;
        next.set_frequency(f);
        m_calibration.publish_no_earlier<Platform>(next);

        const double span =
            static_cast<double>(counter_difference(p.counter(), m_fit[0].counter())) * u / units;
        m_statistics.report_monitor(span, -residual / units, drift / units, next_u / u - 1.0, f,
                                    delay, delay);
        return delay;
    }

    // ---- State, in the order of initialisation ----

    std::int64_t m_frequency;
    double m_tolerance;
    int m_sync_priority;
    double m_min_rate_error;
    double m_max_interval;
    double m_min_interval;
    typename Platform::upkeep m_upkeep;  // the tuner thread and what wakes it
    calibration_buffer m_calibration;
    multi_filter m_filter;
    std::int64_t m_accuracy_threshold;
    sync_point m_sync_point;
    std::uintptr_t m_affinity_mask;
    statistics m_statistics;
    std::atomic<std::uint64_t> m_failed_rounds;
    std::atomic<std::uint64_t> m_last_sync;  // a file time
    double m_retry_delay;                    // 0 unless the last upkeep failed
    bool m_hastened;                         // the check brought this back-off's retry forward
    bool m_hastened_attempt;                 // the next round is that retry
    double m_beyond_rate;                    // of the last round beyond the step bound, else 0
    bool m_check_before_edge;                // the next check reads before its tick edge
    // The drift the last round measured against the reference, once a round
    // has since the last publication.
    struct last_round {
        bool valid;
        double raw_diff;
        double elapsed;
    } m_last_round;
    bool m_precise;     // sync points from the system's precise time
    bool m_continuous;  // rounds steer onto the line instead of stepping
    bool m_fitted;      // the line is fitted to recent sync points
    // The sync points of the fitted line, oldest first.
    sync_point m_fit[fit_capacity] = {
        sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0),
        sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0),
        sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0),
        sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0),
        sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0),
        sync_point(0, 0, 0, 0)};
    int m_fit_count;
};

using synchronizer = basic_synchronizer<>;

}  // namespace internal
}  // namespace zel
