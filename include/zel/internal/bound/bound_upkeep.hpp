// The tuner's part in the error bound: it reads the source about once a
// second, once a query has asked for the bound, and republishes the terms
// then and after every calibration it publishes. Never on the query path:
// a read is a round trip to the daemon's socket, or a system call.
#pragma once

#include <cstdint>

#include "../../settings.hpp"
#include "../clock_error/clock_error_reading.hpp"
#include "../numeric.hpp"
#include "../publication/time_data.hpp"
#include "bound_reckoning.hpp"

namespace zel {
namespace internal {

// How often the source is read while the bound is wanted.
constexpr double bound_read_seconds = 1.0;
// The calibration's rate is followed this slowly by the rate the lines
// trust: a counter's own rate drifts over minutes, a slew of the system
// clock, which a fitted calibration follows, lasts seconds.
constexpr double trusted_rate_seconds = 60.0;
// A source that gives no bound this many reads in a row is given up; until
// then the last figure stands and ages (a lost reply is no news).
constexpr int bound_reads_missed_at_most = 3;

template <class Platform>
class bound_upkeep {
public:
    explicit bound_upkeep(const error_bound_settings& s) noexcept : m_settings(s) {
        m_request.chrony_port = s.chrony_port;
        m_request.assumed_seconds = s.assumed_seconds;
    }

    // After the tuner's loop woke: reads the source when a read is due and
    // returns the terms to publish, or false when nothing changed.
    // `republish` asks for terms even without a read (a calibration was
    // just published). `steps_seen` counts the sets of the system clock the
    // tuner saw.
    // The lines already published where this tuner publishes (a forked
    // child's inherited ones, or a successor's on the host's page): they
    // still bound UTC, so the first fresh lines are clamped to them too,
    // and earliest does not go back across the hand-over.
    void carry_on_from(const bound_terms& published) noexcept {
        if (!bound_holds(published.status) || !(published.lower_rate > 0)) return;
        m_held = published;
        m_has_held = true;
    }

    bool step(bool wanted, bool republish, const time_data& calibration, double own_error,
              std::uint64_t steps_seen, bound_terms& out) noexcept {
        if (!wanted) return false;
        const std::int64_t now = Platform::counter();
        const double frequency = calibration.frequency;
        if (!(frequency > 0)) return false;
        if (!m_counting) {
            m_counting = true;
            m_steps_seen = steps_seen;
        } else if (steps_seen != m_steps_seen) {
            m_steps_seen = steps_seen;
            m_disrupted = true;
            m_disrupted_at = now;
        }
        follow_rate(now, frequency);
        const bool due =
            !m_has_read || static_cast<double>(now - m_read_at) >= bound_read_seconds * frequency;
        if (!due && !republish) return false;
        if (due) read(now, frequency);

        bound_inputs in;
        in.reading = m_reading;
        in.read_at = m_read_at;
        in.disrupted = m_disrupted;
        in.own_error = own_error;
        in.rate_doubt = absolute(frequency / m_trusted_frequency - 1.0);
        in.calibration = calibration;
        in.now = now;
        out = reckon_bound(in, m_settings, m_has_held ? &m_held : nullptr);
        if (bound_holds(out.status)) {
            m_held = out;
            m_has_held = true;
        }
        return true;
    }

private:
    void follow_rate(std::int64_t now, double frequency) noexcept {
        if (!(m_trusted_frequency > 0)) {
            m_trusted_frequency = frequency;
        } else {
            const double share = smaller(
                1.0, static_cast<double>(now - m_rate_at) / frequency / trusted_rate_seconds);
            m_trusted_frequency += (frequency - m_trusted_frequency) * larger(0.0, share);
        }
        m_rate_at = now;
    }

    void read(std::int64_t now, double frequency) noexcept {
        m_has_read = true;
        const clock_error_reading r = Platform::read_clock_error(m_request);
        if (r.status == clock_error_status::disrupted) {
            // The counter itself jumped: no earlier line bounds anything.
            m_request.has_marker = true;
            m_request.marker = r.disruption_marker;
            m_has_held = false;
            m_disrupted = true;
            m_disrupted_at = now;
        }
        if (r.source == clock_error_source::vmclock) {
            m_request.has_marker = true;
            m_request.marker = r.disruption_marker;
        }
        if (!r.has_bound() && m_reading.has_bound() && ++m_missed < bound_reads_missed_at_most) {
            return;  // the last figure stands, and ages from when it was read
        }
        m_missed = 0;
        m_reading = r;
        m_read_at = now;
        if (m_disrupted && r.has_bound()) {
            const double age = r.since_update_seconds >= 0 ? r.since_update_seconds : 0.0;
            const double measured_after =
                static_cast<double>(now - m_disrupted_at) / frequency - age;
            if (measured_after >= disruption_settle_seconds) m_disrupted = false;
        }
    }

    const error_bound_settings m_settings;
    clock_error_request m_request;
    clock_error_reading m_reading;
    std::int64_t m_read_at = 0;
    bool m_has_read = false;
    int m_missed = 0;
    bool m_counting = false;
    std::uint64_t m_steps_seen = 0;
    bool m_disrupted = false;
    std::int64_t m_disrupted_at = 0;
    bound_terms m_held;
    bool m_has_held = false;
    // The calibration's rate, followed slowly (trusted_rate_seconds).
    double m_trusted_frequency = 0.0;
    std::int64_t m_rate_at = 0;
};

}  // namespace internal
}  // namespace zel
