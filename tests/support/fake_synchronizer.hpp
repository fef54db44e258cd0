// The synchronizer on the simulated machine, and what its tests read of it
// through its public face.
#pragma once

#include <zel/internal/sync/synchronizer.hpp>
#include <zel/settings.hpp>

#include "fake_platform.hpp"

namespace zel_test {

using fake_synchronizer = zel::internal::basic_synchronizer<fake_platform>;

// The calibration a reader copies now.
template <class Sync>
zel::internal::time_data current(const Sync& sync) {
    zel::internal::time_data td;
    return sync.get_time_data(td);
}

// The drift a synchronizer works to: three quarters of the tolerance given,
// in seconds.
inline double working_tolerance(const zel::settings& s = zel::settings()) {
    return static_cast<double>(s.tolerance_in_ns()) * 1e-9 * 0.75;
}

}  // namespace zel_test
