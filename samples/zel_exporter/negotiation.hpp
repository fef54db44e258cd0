// Which text format a scraper asked for in its Accept header.
#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include <zel/openmetrics.hpp>

namespace zel_exporter {

// OpenMetrics when the header lists application/openmetrics-text with a
// quality above 0 (Prometheus sends it first), else the 0.0.4 text format
// that every scraper reads.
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
            bool refused = false;
            for (const char* p = range + length; p < end; ++p) {
                if (*p != ';') continue;
                ++p;
                while (p < end && *p == ' ') ++p;
                if (p + 1 < end && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
                    refused = std::strtod(p + 2, nullptr) <= 0.0;
                }
            }
            if (!refused) return zel::metrics_format::openmetrics;
        }
        range = *end ? end + 1 : end;
    }
    return zel::metrics_format::prometheus_text;
}

}  // namespace zel_exporter
