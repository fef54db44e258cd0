// Opens the synchronizer's internals to its tests.
#pragma once

#include <zel/internal/sync/synchronizer.hpp>
#include <zel/settings.hpp>

#include "fake_platform.hpp"

namespace zel_test {

template <class Platform = fake_platform>
struct synchronizer_probe : zel::internal::basic_synchronizer<Platform> {
    using base = zel::internal::basic_synchronizer<Platform>;

    // The time provider's settings unless a test says otherwise.
    explicit synchronizer_probe(const zel::settings& s = zel::settings()) : base(s) {}

    using base::check_messages;
    using base::check_system_time;
    using base::corrected_frequency;
    using base::m_accuracy_threshold;
    using base::m_affinity_mask;
    using base::m_filter;
    using base::m_max_interval;
    using base::m_min_interval;
    using base::m_min_rate_error;
    using base::m_sync_point;
    using base::m_tolerance;
    using base::m_upkeep;
    using base::on_check_timer;
    using base::out_of_tolerance;
    using base::rate_correction;
    using base::take_sync_point;
    using base::tune;
    using base::tuner_loop;

    zel::internal::time_data current() const {
        zel::internal::time_data td;
        return this->get_time_data(td);
    }
};

}  // namespace zel_test
