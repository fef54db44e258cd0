// The provider's status in the text formats Prometheus scrapes:
//
//     zel::write_openmetrics(std::cout, zel::time_provider::status());
//
// Each figure is one series named zel_*, in base units (seconds, ratios,
// hertz), counters ending in _total, with zel_provider_info{version, source,
// mode, fitted_rate} 1 saying what the provider is. A provider not yet made
// writes its version and zel_calibrated 0 alone; a time of the last sync point
// or round is left out until there is one.
#pragma once

#include <iosfwd>

#include "internal/config.hpp"
#include "status.hpp"

namespace zel {

enum class metrics_format : int {
    // OpenMetrics 1.0.0: UNIT lines, counter families named without _total,
    // an info type, and # EOF at the end.
    openmetrics = 0,
    // Prometheus's text format 0.0.4, which node_exporter's textfile
    // collector and older scrapers read: every family named as its series,
    // info as a gauge, no UNIT, no # EOF.
    prometheus_text = 1,
};

// The HTTP Content-Type of each format.
constexpr const char* metrics_content_type(metrics_format format) noexcept {
    return format == metrics_format::openmetrics
               ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
               : "text/plain; version=0.0.4; charset=utf-8";
}

// Writes `s` in `format`. Numbers are written without the stream's locale or
// formatting flags, doubles in the fewest digits that read back to the same
// value; nothing is allocated but what the stream itself needs.
ZEL_API void write_metrics(std::ostream& os, const provider_status& s,
                           metrics_format format = metrics_format::openmetrics);

inline void write_openmetrics(std::ostream& os, const provider_status& s) {
    write_metrics(os, s, metrics_format::openmetrics);
}

}  // namespace zel

#if defined(ZEL_HEADER_ONLY)
#include "internal/openmetrics-inl.hpp"
#endif
