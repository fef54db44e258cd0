// The provider's status in the text formats Prometheus scrapes:
//
//     zel::write_openmetrics(std::cout, zel::time_provider::status());
//
// Each figure is one series named zel_*, in base units (seconds, ratios,
// hertz), counters ending in _total, with zel_provider_info{version, source,
// mode, fitted_rate} 1 saying what the provider is. A provider not yet made
// writes its version and zel_calibrated 0 alone; a time of the last sync point
// or round is left out until there is one. Once a query has asked for the
// error bound (time_bound.hpp), its status and source follow as state sets
// (zel_time_bound_status{zel_time_bound_status="synchronised"} 1, one sample
// a state), with its half-width and age in seconds where there are.
//
// A program that serves a page of its own appends zel's series to it as a
// fragment, with labels of its choosing on every series:
//
//     const zel::metrics_label labels[] = {{"service", "orders"}};
//     zel::write_metrics(page, zel::time_provider::status(),
//                        zel::metrics_format::prometheus_text, zel::metrics_fragment(labels));
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string_view>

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

// A label that every series of a fragment carries, before zel's own. The
// views must stay valid while the fragment is written.
struct metrics_label {
    std::string_view name;
    std::string_view value;
};

// A part of a page that another writer ends: no # EOF, and the caller's
// labels on every series. The labels are the caller's, not copied.
class metrics_fragment {
public:
    constexpr metrics_fragment() noexcept = default;
    constexpr metrics_fragment(const metrics_label* labels, std::size_t count) noexcept
        : m_labels(labels), m_count(labels ? count : 0) {}
    template <std::size_t N>
    constexpr metrics_fragment(const metrics_label (&labels)[N]) noexcept
        : m_labels(labels), m_count(N) {}

    constexpr const metrics_label* labels() const noexcept { return m_labels; }
    constexpr std::size_t label_count() const noexcept { return m_count; }

    // Null when every label makes a page scrapers read, else why the first
    // that would not is refused: a name that is not letters, digits and
    // underscores (not beginning with a digit), one beginning with __, one
    // given twice, one of zel_provider_info's own (version, source, mode,
    // fitted_rate, role, counter), the name of one of zel's state sets
    // (zel_time_bound_status, zel_time_bound_source, which label their
    // samples with it), or a value that is not UTF-8. Values are escaped
    // as both formats have it (backslash, double quote, newline).
    ZEL_API const char* why_invalid() const noexcept;

private:
    const metrics_label* m_labels = nullptr;
    std::size_t m_count = 0;
};

// Writes `s` in `format` as a fragment. A refused label throws
// std::invalid_argument with why_invalid()'s reason and the label's name,
// before anything is written.
ZEL_API void write_metrics(std::ostream& os, const provider_status& s, metrics_format format,
                           const metrics_fragment& fragment);

inline void write_openmetrics(std::ostream& os, const provider_status& s) {
    write_metrics(os, s, metrics_format::openmetrics);
}

}  // namespace zel

#if defined(ZEL_HEADER_ONLY)
#include "internal/openmetrics-inl.hpp"
#endif
