// A precise provider's status a few rounds in, every figure distinct: what
// the metrics writers are checked against.
#pragma once

#include <zel/status.hpp>

namespace zel_test {

inline zel::provider_status precise_status() {
    zel::provider_status s;
    s.made = true;
    s.calibrated = true;
    s.source = zel::sync_source::precise_time;
    s.mode = zel::tracking_mode::continuous;
    s.fitted_rate = true;
    s.counter = "tsc";
    s.tolerance_seconds = 2e-7;
    s.drift_seconds = -3.5e-8;
    s.drift_accuracy_seconds = 1.25e-8;
    s.frequency_hz = 2400000000.5;
    s.rate_offset_ppm = -0.125;
    s.last_sync_filetime = 134423217001234567;  // 2026-12-21 10:15:00.1234567
    s.last_round_filetime = 134423217000000000;
    s.sync_points = 17;
    s.rounds = 16;
    s.failed_rounds = 1;
    s.steps_seen = 2;
    return s;
}

// The same, once a query asked for the bound, synchronised by chrony.
inline zel::provider_status bounded_status() {
    zel::provider_status s = precise_status();
    s.bound_asked = true;
    s.bound = zel::bound_status::synchronised;
    s.bound_seconds = 0.00025;
    s.bound_from = zel::bound_source::chrony;
    s.bound_age_seconds = 12.5;
    return s;
}

}  // namespace zel_test
