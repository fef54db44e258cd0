// An observer that keeps every sample a synchronizer reports to it, for
// tests that look at what was reported (or that nothing was).
#pragma once

#include <vector>

#include <zel/statistics.hpp>

namespace zel_test {

template <class Sample>
struct sample_log {
    std::vector<Sample> samples;

    static void callback(Sample* sample, void* pv, int reason) {
        if (reason == zel::internal::cb_sample) {
            static_cast<sample_log*>(pv)->samples.push_back(*sample);
        }
    }
};

using sync_log = sample_log<zel::internal::sync_sample>;
using monitor_log = sample_log<zel::internal::monitor_sample>;

}  // namespace zel_test
