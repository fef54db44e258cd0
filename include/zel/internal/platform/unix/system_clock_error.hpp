// The system clock's error against UTC on Linux, from the best source that
// answers: chrony's tracking report; else the hypervisor's page, whose
// marker also tells a disruption; else the kernel's maximum error, which a
// daemon keeps; else the bound the settings assume.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "../../clock_error/clock_error_reading.hpp"
#include "chrony_client.hpp"
#include "clock_error_sources.hpp"

namespace zel {
namespace internal {
namespace native {

inline clock_error_reading read_system_clock_error(const clock_error_request& q) noexcept {
    chrony_endpoint at;
    at.port = static_cast<std::uint16_t>(q.chrony_port);
    const clock_error_reading chrony = read_chrony_clock_error(at);
    if (chrony.has_bound()) return chrony;
    if (access(vmclock_device, R_OK) == 0) {
        const clock_error_reading vm =
            read_vmclock_clock_error(vmclock_device, q.has_marker, q.marker);
        if (vm.has_bound() || vm.status == clock_error_status::disrupted) return vm;
    }
    const clock_error_reading kernel = read_kernel_clock_error();
    if (kernel.has_bound()) return kernel;
    const clock_error_reading assumed = assumed_clock_error(q.assumed_seconds);
    return assumed.has_bound() ? assumed : unknown_clock_error(clock_error_source::none);
}

}  // namespace native
}  // namespace internal
}  // namespace zel
