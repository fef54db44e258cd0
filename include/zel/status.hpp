// How the time provider is doing, for any thread to ask without a callback:
//
//     zel::provider_status s = zel::time_provider::status();
//     if (s.calibrated) std::printf("%.3f us off\n", s.drift_seconds * 1e6);
//
// Taking it never blocks and never waits for the tuner: it is a consistent
// copy of what the tuner last recorded, lock-free like a time query.
#pragma once

#include <cstdint>

#include "internal/config.hpp"
#include "settings.hpp"

namespace zel {

// Where the provider's calibration comes from (settings::per_host).
enum class provider_role : int {
    // This process keeps a calibration of its own: per_host is off.
    own = 0,
    // It keeps its host's one calibration for every process that shares it.
    publisher = 1,
    // It reads its host's calibration, kept by another process.
    follower = 2,
    // per_host is on, but the process answers from a calibration of its own:
    // the host's page was refused, or its publisher has gone quiet (then the
    // process goes back to it once it runs again). `role_reason` says which.
    fallback = 3,
};

struct provider_status {
    // instance() has made the provider. All else is zero until it has.
    bool made = false;
    provider_role role = provider_role::own;
    // Why a fallback, in a few words; null otherwise. It lives as long as
    // the process.
    const char* role_reason = nullptr;
    // A calibration is published: every query answers from it.
    bool calibrated = false;
    // What sync points are measured against: the setting's source, or tick
    // edges where the system has no precise time.
    sync_source source = sync_source::tick_edges;
    tracking_mode mode = tracking_mode::stepping;
    // The rate is fitted by least squares to the recent sync points.
    bool fitted_rate = false;

    // The drift the tuner tolerates in full, in seconds.
    double tolerance_seconds = 0.0;
    // The last round's measured drift, zel's time minus the system clock's,
    // and how accurately it was measured (the two sync points' brackets),
    // in seconds.
    double drift_seconds = 0.0;
    double drift_accuracy_seconds = 0.0;
    // The published counter frequency, and how far it is from the counter's
    // nominal one, in parts per million (positive: the counter runs fast
    // against the system clock).
    double frequency_hz = 0.0;
    double rate_offset_ppm = 0.0;

    // The system file times of the last sync point taken and of the last
    // round; 0 when there was none.
    std::uint64_t last_sync_filetime = 0;
    std::uint64_t last_round_filetime = 0;

    // Since the provider was made: the sync points taken (the start's
    // included), the rounds run, the pieces of upkeep that failed, and the
    // steps of the system clock that re-anchored the calibration. With
    // per_host they count the host's calibration, and never go back, also
    // when another process takes over.
    std::uint64_t sync_points = 0;
    std::uint64_t rounds = 0;
    std::uint64_t failed_rounds = 0;
    std::uint64_t steps_seen = 0;
};

}  // namespace zel
