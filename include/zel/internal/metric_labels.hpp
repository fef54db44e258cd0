// Whether labels a caller gives zel's series would make a page that scrapers
// read: names as both text formats allow them, none twice, none of
// zel_provider_info's own nor a state set's, and values in UTF-8 (which is
// escaped as written).
#pragma once

#include <cstddef>
#include <string_view>

#include "metric_series.hpp"

namespace zel {
namespace internal {
namespace metrics {

struct label_refusal {
    const char* reason = nullptr;  // null: every label is fine
    std::size_t at = 0;            // which label is refused
};

inline bool is_label_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
inline bool is_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        }
        i += length;
    }
    return true;
}

// The first label of `labels` that is refused, and why. Label is anything
// with a name and a value that convert to std::string_view.
template <class Label>
label_refusal refused_label(const Label* labels, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view name = labels[i].name;
        if (!is_label_name(name)) {
            return {
                "a label name is letters, digits and underscores, and does not begin with a "
                "digit",
                i};
        }
        if (name.size() >= 2 && name[0] == '_' && name[1] == '_') {
            return {"label names that begin with __ are Prometheus's own", i};
        }
        for (const char* own : info_label_names) {
            if (name == own) return {"zel_provider_info has a label of that name itself", i};
        }
        for (const char* own : state_set_label_names) {
            if (name == own) return {"a state set of zel's is labelled by that name", i};
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (std::string_view(labels[j].name) == name) {
                return {"a label name may be given once", i};
            }
        }
        if (!is_utf8(labels[i].value)) return {"a label value must be UTF-8", i};
    }
    return {};
}

}  // namespace metrics
}  // namespace internal
}  // namespace zel
