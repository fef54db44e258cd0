// zel's status as a prometheus-cpp Collectable, for a program that serves its
// own metrics with prometheus-cpp: register it once, and each scrape carries
// zel's series beside the program's.
//
//     auto zel_metrics = std::make_shared<zel::prometheus_collectable>();
//     exposer.RegisterCollectable(zel_metrics);  // beside the program's registry
//
// The series are those of <zel/openmetrics.hpp>, with the same names, types
// and help: counters are counters named with _total, zel_provider_info is a
// gauge of 1 (prometheus-cpp has no info type), the bound's state sets gauges
// of 0 or 1, the units are in the names.
// prometheus-cpp writes doubles in 16 digits, so the timestamps are exact to
// a microsecond or so there rather than to 100 ns.
//
// Only programs that use prometheus-cpp include this header (CMake: link
// zel::prometheus, which brings prometheus-cpp::core); zel itself never
// needs prometheus-cpp.
#pragma once

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/labels.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/failure.hpp"
#include "internal/metric_labels.hpp"
#include "internal/metric_series.hpp"
#include "status.hpp"
#include "time_provider.hpp"

namespace zel {

namespace internal {
namespace metrics {

// each_series()'s sink that builds prometheus-cpp's families.
class family_builder {
public:
    explicit family_builder(const std::vector<::prometheus::ClientMetric::Label>& labels)
        : m_labels(labels) {}

    void info(const family& f, const info_label* labels, std::size_t count) {
        ::prometheus::ClientMetric& m = add(f, "_info", ::prometheus::MetricType::Gauge);
        for (std::size_t i = 0; i < count; ++i)
            m.label.push_back({labels[i].name, labels[i].value});
        m.gauge.value = 1;
    }
    void gauge(const family& f, double value) {
        add(f, "", ::prometheus::MetricType::Gauge).gauge.value = value;
    }
    void counter(const family& f, std::uint64_t value) {
        add(f, "_total", ::prometheus::MetricType::Counter).counter.value =
            static_cast<double>(value);
    }
    // A gauge of 0 or 1 a state (prometheus-cpp has no state set), each
    // labelled by the family's name, as in the text formats.
    void state_set(const family& f, const char* const* states, std::size_t count,
                   std::size_t current) {
        ::prometheus::ClientMetric& first = add(f, "", ::prometheus::MetricType::Gauge);
        ::prometheus::MetricFamily& family = families.back();
        first.label.push_back({f.name, states[0]});
        first.gauge.value = current == 0 ? 1 : 0;
        for (std::size_t i = 1; i < count; ++i) {
            family.metric.emplace_back();
            family.metric.back().label = m_labels;
            family.metric.back().label.push_back({f.name, states[i]});
            family.metric.back().gauge.value = i == current ? 1 : 0;
        }
    }
    void timestamp(const family& f, std::uint64_t file_time) {
        // Whole seconds and the rest apart, so that only the sum rounds.
        const bool before_1970 = file_time < unix_epoch_file_time;
        const std::uint64_t units =
            before_1970 ? unix_epoch_file_time - file_time : file_time - unix_epoch_file_time;
        const double seconds =
            static_cast<double>(units / 10000000u) + static_cast<double>(units % 10000000u) / 1e7;
        gauge(f, before_1970 ? -seconds : seconds);
    }

    std::vector<::prometheus::MetricFamily> families;

private:
    ::prometheus::ClientMetric& add(const family& f, const char* suffix,
                                    ::prometheus::MetricType type) {
        ::prometheus::MetricFamily family;
        family.name = std::string(f.name) + suffix;
        family.help = f.help;
        family.type = type;
        family.metric.emplace_back();
        family.metric.back().label = m_labels;
        families.push_back(std::move(family));
        return families.back().metric.back();
    }

    const std::vector<::prometheus::ClientMetric::Label>& m_labels;
};

// `labels` as prometheus-cpp's samples carry them, refused as
// metrics_fragment::why_invalid() refuses them.
inline std::vector<::prometheus::ClientMetric::Label> checked_labels(
    const ::prometheus::Labels& labels, const char* caller) {
    std::vector<::prometheus::ClientMetric::Label> list;
    list.reserve(labels.size());
    for (const auto& label : labels) list.push_back({label.first, label.second});
    const label_refusal refused = refused_label(list.data(), list.size());
    if (refused.reason) {
        fail<std::invalid_argument>(std::string(caller) + ": label \"" + list[refused.at].name +
                                    "\": " + refused.reason);
    }
    return list;
}

inline std::vector<::prometheus::MetricFamily> families_of(
    const provider_status& s, const std::vector<::prometheus::ClientMetric::Label>& labels) {
    family_builder builder(labels);
    each_series(s, builder);
    return std::move(builder.families);
}

}  // namespace metrics
}  // namespace internal

// zel's series for `s`, each sample with `labels` (on zel_provider_info
// before zel's own). A label that metrics_fragment::why_invalid() would
// refuse throws std::invalid_argument, with the label's name.
inline std::vector<::prometheus::MetricFamily> prometheus_families(
    const provider_status& s, const ::prometheus::Labels& labels = {}) {
    return internal::metrics::families_of(
        s, internal::metrics::checked_labels(labels, "zel::prometheus_families"));
}

// time_provider::status() at each Collect(). Registering it does not make the
// provider: until the program makes it, zel_calibrated is 0.
class prometheus_collectable final : public ::prometheus::Collectable {
public:
    // The labels go on every sample; a refused one throws here, as
    // prometheus_families() has it.
    explicit prometheus_collectable(const ::prometheus::Labels& labels = {})
        : m_labels(internal::metrics::checked_labels(labels, "zel::prometheus_collectable")) {}

    std::vector<::prometheus::MetricFamily> Collect() const override {
        return internal::metrics::families_of(time_provider::status(), m_labels);
    }

private:
    const std::vector<::prometheus::ClientMetric::Label> m_labels;
};

}  // namespace zel
