// The status as Prometheus's text formats.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include "../openmetrics.hpp"
#include "failure.hpp"
#include "metric_labels.hpp"
#include "metric_series.hpp"

namespace zel {
namespace internal {
namespace metrics {

class writer {
public:
    writer(std::ostream& os, metrics_format format, const metrics_fragment* fragment) noexcept
        : m_os(os), m_openmetrics(format == metrics_format::openmetrics), m_fragment(fragment) {}

    // each_series()'s sink.
    void info(const family& f, const info_label* labels, std::size_t count) {
        describe(f);
        sample_name(f);
        text("{");
        caller_labels();
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0 || has_caller_labels()) text(",");
            text(labels[i].name);
            text("=\"");
            text(labels[i].value);
            text("\"");
        }
        text("} 1\n");
    }
    void gauge(const family& f, double value) { sample(f, value); }
    void counter(const family& f, std::uint64_t value) { sample(f, value); }

    // One sample a state, labelled by the family's name: 1 for the current.
    void state_set(const family& f, const char* const* states, std::size_t count,
                   std::size_t current) {
        describe(f);
        for (std::size_t i = 0; i < count; ++i) {
            text(f.name);
            text("{");
            caller_labels();
            if (has_caller_labels()) text(",");
            text(f.name);
            text("=\"");
            text(states[i]);
            text(i == current ? "\"} 1\n" : "\"} 0\n");
        }
    }

    void describe(const family& f) {
        text("# HELP ");
        series_name(f);
        text(" ");
        text(f.help);
        text("\n# TYPE ");
        series_name(f);
        text(" ");
        // The older format has neither info nor state sets: both are gauges.
        const bool gauge_there =
            std::strcmp(f.type, "info") == 0 || std::strcmp(f.type, "stateset") == 0;
        text(m_openmetrics || !gauge_there ? f.type : "gauge");
        text("\n");
        if (m_openmetrics && *f.unit) {
            text("# UNIT ");
            text(f.name);
            text(" ");
            text(f.unit);
            text("\n");
        }
    }

    // One family of one sample, with the caller's labels alone.
    template <class Number>
    void sample(const family& f, Number value) {
        describe(f);
        labelled_name(f);
        text(" ");
        number(value);
        text("\n");
    }

    // A file time as Unix time, exactly: seconds, a point, 7 digits.
    void timestamp(const family& f, std::uint64_t file_time) {
        describe(f);
        labelled_name(f);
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

    // The page ends here unless it is a fragment of another's.
    void end() {
        if (m_openmetrics && !m_fragment) text("# EOF\n");
    }

private:
    void labelled_name(const family& f) {
        sample_name(f);
        if (has_caller_labels()) {
            text("{");
            caller_labels();
            text("}");
        }
    }

    bool has_caller_labels() const noexcept { return m_fragment && m_fragment->label_count() > 0; }

    // The caller's labels, comma-separated.
    void caller_labels() {
        if (!m_fragment) return;
        for (std::size_t i = 0; i < m_fragment->label_count(); ++i) {
            const metrics_label& l = m_fragment->labels()[i];
            if (i > 0) text(",");
            m_os.write(l.name.data(), static_cast<std::streamsize>(l.name.size()));
            text("=\"");
            escaped(l.value);
            text("\"");
        }
    }

    // A label value as both formats have it: backslash, double quote and
    // line feed escaped, every other byte as it is.
    void escaped(std::string_view value) {
        std::size_t from = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const char* escape = value[i] == '\\'   ? "\\\\"
                                 : value[i] == '"'  ? "\\\""
                                 : value[i] == '\n' ? "\\n"
                                                    : nullptr;
            if (!escape) continue;
            m_os.write(value.data() + from, static_cast<std::streamsize>(i - from));
            text(escape);
            from = i + 1;
        }
        m_os.write(value.data() + from, static_cast<std::streamsize>(value.size() - from));
    }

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
    const metrics_fragment* m_fragment;  // null: a whole page
};

}  // namespace metrics
}  // namespace internal

ZEL_INLINE const char* metrics_fragment::why_invalid() const noexcept {
    return internal::metrics::refused_label(m_labels, m_count).reason;
}

namespace internal {
namespace metrics {

inline void write(std::ostream& os, const provider_status& s, metrics_format format,
                  const metrics_fragment* fragment) {
    writer w(os, format, fragment);
    each_series(s, w);
    w.end();
}

}  // namespace metrics
}  // namespace internal

ZEL_INLINE void write_metrics(std::ostream& os, const provider_status& s, metrics_format format) {
    internal::metrics::write(os, s, format, nullptr);
}

ZEL_INLINE void write_metrics(std::ostream& os, const provider_status& s, metrics_format format,
                              const metrics_fragment& fragment) {
    const internal::metrics::label_refusal refused =
        internal::metrics::refused_label(fragment.labels(), fragment.label_count());
    if (refused.reason) {
        const std::string_view name = fragment.labels()[refused.at].name;
        internal::fail<std::invalid_argument>("zel::write_metrics: label \"" + std::string(name) +
                                              "\": " + refused.reason);
    }
    internal::metrics::write(os, s, format, &fragment);
}

}  // namespace zel
