// zel_accuracy --settings: the provider's settings the harness knows by name,
// given to the provider before its first instance(), and printed as in force.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include <zel/settings.hpp>
#include <zel/time_provider.hpp>

namespace accuracy {

// The precise tracking before sync points against the precise time, the
// fitted rate and continuous correction: a tight tolerance, and the
// reference stepping to each fresh sync point.
inline zel::settings stepping_precise() {
    zel::settings s;
    s.tolerance_us = 1;
    s.min_rate_error = 5e-9;
    return s;
}

inline zel::settings default_settings() {
    return zel::settings{};
}

struct named_settings {
    const char* name;
    zel::settings (*make)();
};

const named_settings settings_table[] = {
    {"default", default_settings},
    {"precise", zel::settings::precise},
    {"continuous-ticks", zel::settings::continuous_ticks},
    {"stepping-precise", stepping_precise},
};

inline const named_settings* find_settings(const std::string& name) {
    for (const named_settings& known : settings_table) {
        if (name == known.name) return &known;
    }
    return nullptr;
}

// Gives the provider the named settings; must run before the first
// instance(). False, with the reason, when they are refused.
inline bool configure_provider(const std::string& name, int max_interval_ms, std::string& why) {
    const named_settings* chosen = find_settings(name);
    if (!chosen) {
        why = "unknown";
        return false;
    }
    try {
        zel::settings s = chosen->make();
        if (max_interval_ms > 0) s.max_interval_ms = max_interval_ms;
        zel::time_provider::configure(s);
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    return true;
}

inline const char* source_name(zel::sync_source source) {
    switch (source) {
        case zel::sync_source::tick_edges:
            return "tick_edges";
        case zel::sync_source::precise_time:
            return "precise_time";
    }
    return "?";
}

inline void print_settings(const std::string& name, const zel::settings& s) {
    std::printf("provider settings: %s\n", name.c_str());
    std::printf(
        "  tolerance_us %d, tolerance_ns %d (%lld ns in force), min_rate_error %g,\n"
        "  source %s, continuous %s, fitted_rate %s,\n"
        "  intervals %d..%d ms, sync_priority %d, affinity_mask 0x%llx\n",
        s.tolerance_us, s.tolerance_ns, s.tolerance_in_ns(), s.min_rate_error,
        source_name(s.source), s.tracking() == zel::tracking_mode::continuous ? "on" : "off",
        s.fitted_rate ? "on" : "off", s.min_interval_ms, s.max_interval_ms, s.sync_priority,
        static_cast<unsigned long long>(s.affinity_mask));
}

}  // namespace accuracy
