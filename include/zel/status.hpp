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
#include "internal/publication/status_fields.hpp"
#include "settings.hpp"
#include "time_bound.hpp"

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
    // The counter the time is read from: "tsc", "qpc", "cntvct" (64-bit
    // ARM's generic timer) or "monotonic_raw" (the system's raw monotonic
    // clock); null until made. It lives as long as the process.
    const char* counter = nullptr;

    // The error bound (time_bound.hpp): its status now, its half-width in
    // seconds, where its figure comes from, and how long ago that source
    // last measured the clock (negative where it does not say). Unknown
    // until a query has asked for the bound; `bound_asked` says whether one
    // of this process has.
    bool bound_asked = false;
    bound_status bound = bound_status::unknown;
    double bound_seconds = 0.0;
    bound_source bound_from = bound_source::none;
    double bound_age_seconds = -1.0;

    // The drift the tuner tolerates in full, in seconds.
    double tolerance_seconds = 0.0;
    // The tuner's figures, each listed with its meaning and unit in
    // internal/publication/status_fields.hpp: the last round's measured
    // drift and how accurately it was measured, in seconds.
    ZEL_STATUS_DRIFT_FIGURES(ZEL_STATUS_SHOWN_AS)
    // The published counter frequency, and how far it is from the counter's
    // nominal one, in parts per million (positive: the counter runs fast
    // against the system clock).
    double frequency_hz = 0.0;
    double rate_offset_ppm = 0.0;

    // And the times of the last sync point and round, and since the
    // provider was made the counts of sync points, rounds, failed pieces of
    // upkeep and steps of the system clock. With per_host they count the
    // host's calibration, and never go back, also when another process
    // takes over.
    ZEL_STATUS_COUNT_FIGURES(ZEL_STATUS_SHOWN_AS)
};

}  // namespace zel
