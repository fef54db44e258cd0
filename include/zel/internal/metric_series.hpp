// zel's series: each family's name, type, unit and help, and which of them a
// status has, in the order a page lists them. The text writer and the
// prometheus-cpp collectable both walk them here, so that the two cannot
// differ in what they say.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>

#include "../status.hpp"
#include "../version.hpp"

namespace zel {
namespace internal {
namespace metrics {

struct family {
    const char* name;  // OpenMetrics' family name: a counter's without _total
    const char* type;  // OpenMetrics' type: info, gauge, counter or stateset
    const char* unit;  // empty: none
    const char* help;
};

constexpr family provider_info{"zel_provider", "info", "",
                               "The zel library's version, how its time provider tracks the "
                               "system clock, and whose calibration it answers from."};
constexpr family calibrated{"zel_calibrated", "gauge", "",
                            "1 when a calibration is published and queries answer from it."};
constexpr family tolerance{"zel_tolerance_seconds", "gauge", "seconds",
                           "The drift from the system clock that the tuner tolerates."};
constexpr family drift{"zel_drift_seconds", "gauge", "seconds",
                       "The last round's drift, zel's time minus the system clock's."};
constexpr family drift_accuracy{"zel_drift_accuracy_seconds", "gauge", "seconds",
                                "How accurately the last round's drift was measured."};
constexpr family frequency{"zel_frequency_hertz", "gauge", "hertz",
                           "The counter frequency that queries convert with."};
constexpr family rate_offset{"zel_rate_offset_ratio", "gauge", "ratio",
                             "How far the published counter frequency is from the counter's "
                             "nominal one (positive: the counter runs fast against the system "
                             "clock)."};
constexpr family last_sync{"zel_last_sync_timestamp_seconds", "gauge", "seconds",
                           "When the last sync point was taken, by the system clock."};
constexpr family last_round{"zel_last_round_timestamp_seconds", "gauge", "seconds",
                            "When the last tuning round ran, by the system clock."};
constexpr family sync_points{"zel_sync_points", "counter", "",
                             "Sync points taken since the provider was made."};
constexpr family rounds{"zel_rounds", "counter", "", "Tuning rounds run."};
constexpr family failed_rounds{"zel_failed_rounds", "counter", "",
                               "Pieces of upkeep that found no usable sync point in time."};
constexpr family clock_steps{"zel_clock_steps", "counter", "",
                             "Steps of the system clock that re-anchored the calibration."};
// The error bound's, once a query has asked for it.
constexpr family bound_status_set{
    "zel_time_bound_status", "stateset", "",
    "The error bound's status: synchronised, holdover and assumed give an interval that holds "
    "true UTC, unknown and disrupted give none."};
constexpr family bound_half_width{"zel_time_bound_seconds", "gauge", "seconds",
                                  "The half-width of the interval that holds true UTC now."};
constexpr family bound_age{"zel_time_bound_age_seconds", "gauge", "seconds",
                           "How long ago the bound's source last measured the system clock."};
constexpr family bound_source_set{"zel_time_bound_source", "stateset", "",
                                  "Where the system clock's error against UTC comes from."};

// File times count 100 ns from 1601; Unix time seconds from 1970.
constexpr std::uint64_t unix_epoch_file_time = 116444736000000000ULL;

struct info_label {
    const char* name;
    const char* value;
};

// The labels zel_provider_info carries itself; a caller's may not take them.
constexpr const char* info_label_names[] = {"version",     "source", "mode",
                                            "fitted_rate", "role",   "counter"};
// A state set's samples are labelled by its family's name, which a caller's
// label may not take either.
constexpr const char* state_set_label_names[] = {bound_status_set.name, bound_source_set.name};

// Each status and source by its name, in the order of its enum.
constexpr const char* bound_status_names[] = {
    bound_status_name(bound_status::unknown), bound_status_name(bound_status::synchronised),
    bound_status_name(bound_status::holdover), bound_status_name(bound_status::disrupted),
    bound_status_name(bound_status::assumed)};
constexpr const char* bound_source_names[] = {
    bound_source_name(bound_source::none), bound_source_name(bound_source::chrony),
    bound_source_name(bound_source::adjtimex), bound_source_name(bound_source::vmclock),
    bound_source_name(bound_source::assumed)};

// The state of `value` among `count`, or `count` (no state true) for a value
// that names none.
template <class Enum>
std::size_t state_of(Enum value, std::size_t count) noexcept {
    const auto at = static_cast<std::size_t>(static_cast<int>(value));
    return static_cast<int>(value) >= 0 && at < count ? at : count;
}

inline const char* source_label(sync_source source) noexcept {
    return source == sync_source::precise_time ? "precise_time" : "tick_edges";
}

inline const char* mode_label(tracking_mode mode) noexcept {
    const char* name = tracking_mode_name(mode);
    return name ? name : "unknown";
}

inline const char* role_label(provider_role role) noexcept {
    switch (role) {
        case provider_role::publisher:
            return "publisher";
        case provider_role::follower:
            return "follower";
        case provider_role::fallback:
            return "fallback";
        case provider_role::own:
            break;
    }
    return "own";
}

// "0.2.0", without the C library's locale.
struct version_text {
    char text[3 * 20 + 3] = {};

    version_text() noexcept {
        char* at = text;
        char* const end = text + sizeof text - 1;
        for (const std::uint64_t part :
             {std::uint64_t{ZEL_VERSION_MAJOR}, std::uint64_t{ZEL_VERSION_MINOR},
              std::uint64_t{ZEL_VERSION_PATCH}}) {
            if (at != text) *at++ = '.';
            at = std::to_chars(at, end, part).ptr;
        }
    }
};

// Calls, for each series of `s` in page order, one of
//   sink.info(family, const info_label* labels, std::size_t count)
//   sink.gauge(family, double)
//   sink.counter(family, std::uint64_t)
//   sink.timestamp(family, std::uint64_t file_time)
//   sink.state_set(family, const char* const* states, std::size_t count,
//                  std::size_t current)   (current == count: none is)
// A provider not yet made has its version and zel_calibrated 0 alone; a time
// not yet taken is left out, and so is the bound until a query asked for it,
// its half-width where the status gives none and its age where the source
// does not say.
template <class Sink>
void each_series(const provider_status& s, Sink& sink) {
    const version_text version;
    const info_label info[] = {
        {"version", version.text},    {"source", source_label(s.source)},
        {"mode", mode_label(s.mode)}, {"fitted_rate", s.fitted_rate ? "true" : "false"},
        {"role", role_label(s.role)}, {"counter", s.counter ? s.counter : "unknown"},
    };
    sink.info(provider_info, info, s.made ? sizeof info / sizeof info[0] : 1);

    sink.gauge(calibrated, s.made && s.calibrated ? 1.0 : 0.0);
    if (!s.made) return;
    sink.gauge(tolerance, s.tolerance_seconds);
    sink.gauge(drift, s.drift_seconds);
    sink.gauge(drift_accuracy, s.drift_accuracy_seconds);
    sink.gauge(frequency, s.frequency_hz);
    sink.gauge(rate_offset, s.rate_offset_ppm / 1e6);
    if (s.last_sync_filetime != 0) sink.timestamp(last_sync, s.last_sync_filetime);
    if (s.last_round_filetime != 0) sink.timestamp(last_round, s.last_round_filetime);
    sink.counter(sync_points, s.sync_points);
    sink.counter(rounds, s.rounds);
    sink.counter(failed_rounds, s.failed_rounds);
    sink.counter(clock_steps, s.steps_seen);
    if (!s.bound_asked) return;
    constexpr std::size_t statuses = sizeof bound_status_names / sizeof bound_status_names[0];
    constexpr std::size_t sources = sizeof bound_source_names / sizeof bound_source_names[0];
    sink.state_set(bound_status_set, bound_status_names, statuses, state_of(s.bound, statuses));
    if (bound_holds(s.bound)) sink.gauge(bound_half_width, s.bound_seconds);
    if (s.bound_age_seconds >= 0) sink.gauge(bound_age, s.bound_age_seconds);
    sink.state_set(bound_source_set, bound_source_names, sources, state_of(s.bound_from, sources));
}

}  // namespace metrics
}  // namespace internal
}  // namespace zel
