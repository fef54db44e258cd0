// The status as Prometheus's text formats.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>

#include "../openmetrics.hpp"
#include "../version.hpp"

namespace zel {
namespace internal {
namespace metrics {

struct family {
    const char* name;  // OpenMetrics' family name: a counter's without _total
    const char* type;  // OpenMetrics' type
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

// File times count 100 ns from 1601; Unix time seconds from 1970.
constexpr std::uint64_t unix_epoch_file_time = 116444736000000000ULL;

class writer {
public:
    writer(std::ostream& os, metrics_format format) noexcept
        : m_os(os), m_openmetrics(format == metrics_format::openmetrics) {}

    void describe(const family& f) {
        text("# HELP ");
        series_name(f);
        text(" ");
        text(f.help);
        text("\n# TYPE ");
        series_name(f);
        text(" ");
        text(m_openmetrics || std::strcmp(f.type, "info") != 0 ? f.type : "gauge");
        text("\n");
        if (m_openmetrics && *f.unit) {
            text("# UNIT ");
            text(f.name);
            text(" ");
            text(f.unit);
            text("\n");
        }
    }

    // One family of one unlabelled sample.
    template <class Number>
    void sample(const family& f, Number value) {
        describe(f);
        sample_name(f);
        text(" ");
        number(value);
        text("\n");
    }

    // A file time as Unix time, exactly: seconds, a point, 7 digits.
    void timestamp(const family& f, std::uint64_t file_time) {
        describe(f);
        sample_name(f);
        text(" ");
        const bool before_1970 = file_time < unix_epoch_file_time;
        const std::uint64_t units =
            before_1970 ? unix_epoch_file_time - file_time : file_time - unix_epoch_file_time;
        if (before_1970) text("-");
        number(units / 10000000u);
        char fraction[8] = {'.'};
        std::uint64_t rest = units % 10000000u;
        for (int digit = 7; digit >= 1; --digit, rest /= 10) {
            fraction[digit] = static_cast<char>('0' + rest % 10);
        }
        m_os.write(fraction, sizeof fraction);
        text("\n");
    }

    void sample_name(const family& f) {
        text(f.name);
        if (std::strcmp(f.type, "counter") == 0) text("_total");
        if (std::strcmp(f.type, "info") == 0) text("_info");
    }

    void text(const char* t) { m_os.write(t, static_cast<std::streamsize>(std::strlen(t))); }

    void number(std::uint64_t value) {
        char digits[std::numeric_limits<std::uint64_t>::digits10 + 2];
        const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
        m_os.write(digits, r.ptr - digits);
    }

    // The shortest text that reads back to the same double, in either format's
    // spelling of the values that are not finite.
    void number(double value) {
        if (value != value) return text("NaN");
        if (value == std::numeric_limits<double>::infinity()) return text("+Inf");
        if (value == -std::numeric_limits<double>::infinity()) return text("-Inf");
        char digits[32];
        const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
        m_os.write(digits, r.ptr - digits);
    }

    bool openmetrics() const noexcept { return m_openmetrics; }

private:
    // The name in the HELP and TYPE lines: OpenMetrics' family name, or
    // the sample's own in the older format.
    void series_name(const family& f) {
        if (m_openmetrics) {
            text(f.name);
        } else {
            sample_name(f);
        }
    }

    std::ostream& m_os;
    bool m_openmetrics;
};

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

}  // namespace metrics
}  // namespace internal

ZEL_INLINE void write_metrics(std::ostream& os, const provider_status& s, metrics_format format) {
    internal::metrics::writer w(os, format);
    namespace m = internal::metrics;

    w.describe(m::provider_info);
    w.sample_name(m::provider_info);
    w.text("{version=\"");
    w.number(std::uint64_t{ZEL_VERSION_MAJOR});
    w.text(".");
    w.number(std::uint64_t{ZEL_VERSION_MINOR});
    w.text(".");
    w.number(std::uint64_t{ZEL_VERSION_PATCH});
    if (s.made) {
        w.text("\",source=\"");
        w.text(m::source_label(s.source));
        w.text("\",mode=\"");
        w.text(m::mode_label(s.mode));
        w.text("\",fitted_rate=\"");
        w.text(s.fitted_rate ? "true" : "false");
        w.text("\",role=\"");
        w.text(m::role_label(s.role));
    }
    w.text("\"} 1\n");

    w.sample(m::calibrated, s.made && s.calibrated ? 1.0 : 0.0);
    if (s.made) {
        w.sample(m::tolerance, s.tolerance_seconds);
        w.sample(m::drift, s.drift_seconds);
        w.sample(m::drift_accuracy, s.drift_accuracy_seconds);
        w.sample(m::frequency, s.frequency_hz);
        w.sample(m::rate_offset, s.rate_offset_ppm / 1e6);
        if (s.last_sync_filetime != 0) w.timestamp(m::last_sync, s.last_sync_filetime);
        if (s.last_round_filetime != 0) w.timestamp(m::last_round, s.last_round_filetime);
        w.sample(m::sync_points, s.sync_points);
        w.sample(m::rounds, s.rounds);
        w.sample(m::failed_rounds, s.failed_rounds);
        w.sample(m::clock_steps, s.steps_seen);
    }
    if (w.openmetrics()) w.text("# EOF\n");
}

}  // namespace zel
