// Which text format a scraper asked for in its Accept header.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>

#include <strings.h>

#include <zel/openmetrics.hpp>

namespace zel_exporter {

// The weight a q parameter's value gives, from 0 to 1; negative where the
// value is no weight at all (NaN, inf, -1, 2, 1e0, garbage): digits with
// an optional point and more digits, trailing spaces allowed.
inline double q_value(const char* text, const char* end) {
    while (end > text && (end[-1] == ' ' || end[-1] == '\t')) --end;
    const auto digit = [&text, end] {
        return text < end && std::isdigit(static_cast<unsigned char>(*text));
    };
    if (!digit()) return -1;
    double value = 0;
    while (digit() && value <= 1) value = 10 * value + (*text++ - '0');
    if (text < end && *text == '.') {
        ++text;
        for (double scale = 0.1; digit(); scale /= 10) value += scale * (*text++ - '0');
    }
    return text == end && value <= 1 ? value : -1;
}

// OpenMetrics when the header lists application/openmetrics-text with a
// quality above 0 (Prometheus sends it first), else the 0.0.4 text format
// that every scraper reads. A range whose quality is no number from 0 to 1
// is passed over, not taken as a preference.
inline zel::metrics_format negotiate(const char* accept) {
    static const char media[] = "application/openmetrics-text";
    for (const char* range = accept; range && *range;) {
        const char* end = std::strchr(range, ',');
        if (!end) end = range + std::strlen(range);
        while (range < end && std::isspace(static_cast<unsigned char>(*range))) ++range;
        const std::size_t length = sizeof media - 1;
        if (static_cast<std::size_t>(end - range) >= length &&
            strncasecmp(range, media, length) == 0 &&
            (range + length == end || range[length] == ';' || range[length] == ' ')) {
            // Parameters follow; q=0 refuses the type.
            double quality = 1;
            for (const char* p = range + length; p < end; ++p) {
                if (*p != ';') continue;
                ++p;
                while (p < end && *p == ' ') ++p;
                if (p + 1 < end && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
                    const char* value_end = std::find(p + 2, end, ';');
                    quality = q_value(p + 2, value_end);
                }
            }
            if (quality > 0) return zel::metrics_format::openmetrics;
        }
        range = *end ? end + 1 : end;
    }
    return zel::metrics_format::prometheus_text;
}

}  // namespace zel_exporter
