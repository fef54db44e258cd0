// Where sync points come from, chosen once when the synchronizer is made:
// the edges of the system clock's ticks, or the system's precise time. A
// source measures a point and checks the system clock against the
// calibration; it decides nothing.
#pragma once

#include <cstdint>

#include "../../counter_value.hpp"
#include "../numeric.hpp"
#include "../platform/platform.hpp"
#include "../publication/time_data.hpp"
#include "clock_check.hpp"
#include "measurement.hpp"
#include "precise_point.hpp"
#include "thread_guards.hpp"

namespace zel {
namespace internal {

// The precise source's check compares the time with the precise clock about
// this often: its rounds see steps themselves.
constexpr double precise_check_seconds = 1.0;

struct measured_point {
    sync_point point{0, 0, 0, 0};
    measurement_loops loops;
};

template <class Platform>
class point_source {
public:
    virtual ~point_source() = default;
    virtual bool precise() const noexcept = 0;
    // False, with `failed` saying why, when it finds none. `progress` hears
    // of every attempt of a measurement that may poll for long.
    virtual bool take(measured_point& m, int budget_seconds, std::int64_t give_up_at,
                      measurement_failure* failed, const measurement_progress* progress) = 0;
    virtual clock_check check(const time_data& td, const sync_point& reference,
                              double tolerance_seconds) = 0;
    virtual double next_check_delay(const time_data& td, const sync_point& reference,
                                    double tolerance_seconds) = 0;
};

template <class Platform>
class tick_edge_source final : public point_source<Platform> {
public:
    // The threshold is the synchronizer's calibrated one, set before the
    // first point is taken.
    tick_edge_source(int sync_priority, const std::int64_t& threshold) noexcept
        : m_sync_priority(sync_priority), m_threshold(threshold) {}

    bool precise() const noexcept override { return false; }

    bool take(measured_point& m, int budget_seconds, std::int64_t give_up_at,
              measurement_failure* failed, const measurement_progress* progress) override {
        priority_guard<Platform> stp(m_sync_priority);
        return try_measure_sync_point<Platform>(m_threshold, m.point, &m.loops, 2, budget_seconds,
                                                give_up_at, failed, progress) >= 0;
    }

    clock_check check(const time_data& td, const sync_point& reference,
                      double tolerance_seconds) override {
        const counter_value before(Platform::counter());
        const std::uint64_t system = Platform::system_file_time();
        const counter_value after(Platform::counter());
        return check_tick_clock(td, before, system, after, reference, tolerance_seconds);
    }

    double next_check_delay(const time_data& td, const sync_point& reference,
                            double tolerance_seconds) override {
        std::uint64_t now = 0;
        const bool known = file_time_at(td, counter_value(Platform::counter()), &now);
        return m_schedule.next_delay(now, known, reference, tolerance_seconds);
    }

private:
    int m_sync_priority;
    const std::int64_t& m_threshold;
    check_schedule m_schedule;
};

template <class Platform>
class precise_time_source final : public point_source<Platform> {
public:
    explicit precise_time_source(std::int64_t frequency) noexcept
        : m_counts_per_ns(static_cast<double>(frequency) / 1e9) {}

    bool precise() const noexcept override { return true; }

    bool take(measured_point& m, int, std::int64_t, measurement_failure* failed,
              const measurement_progress*) override {
        m.loops = measurement_loops{precise_brackets, 1};
        if (try_measure_precise_point<Platform>(m.point, m_counts_per_ns)) return true;
        // A precise time that went away: there is no point to take either.
        if (failed) failed->what = measurement_failure::no_tick_edge;
        return false;
    }

    clock_check check(const time_data& td, const sync_point&, double tolerance_seconds) override {
        const counter_value before(Platform::counter());
        precise_instant system;
        const bool known = Platform::precise_time(&system);
        const counter_value after(Platform::counter());
        if (!known) return clock_check::holds;
        return check_precise_clock(td, before, system.file_time, after, tolerance_seconds);
    }

    double next_check_delay(const time_data&, const sync_point&, double) override {
        return precise_check_seconds;
    }

private:
    double m_counts_per_ns;
};

}  // namespace internal
}  // namespace zel
