// The kernel's own view of the system clock's error: the figures that
// adjtimex(2) (modes 0, which changes nothing) returns, and the bound they
// give. A time daemon sets maxerror at each update; the kernel then grows it
// by 500 µs a second and stops at 16 s, where it also sets STA_UNSYNC.
#pragma once

#include <cstdint>

#include "clock_error_reading.hpp"

namespace zel {
namespace internal {

struct kernel_clock_figures {
    int state = 0;         // adjtimex's return: TIME_OK ... TIME_ERROR, or -1
    int status = 0;        // the STA_* bits
    long maxerror_us = 0;  // maximum error, microseconds
    long esterror_us = 0;  // estimated error, microseconds
    long offset = 0;       // the remaining correction, µs or ns with STA_NANO
    long freq = 0;         // frequency offset, ppm with a 16-bit fraction
};

namespace kernel_clock {
// Linux's values, which the decoding needs on any host.
constexpr int status_unsynchronised = 0x0040;  // STA_UNSYNC
constexpr int state_error = 5;                 // TIME_ERROR
constexpr long maxerror_cap_us = 16000000;     // NTP_PHASE_LIMIT
}  // namespace kernel_clock

inline clock_error_reading reading_from_kernel_clock(const kernel_clock_figures& k) noexcept {
    clock_error_reading r = unknown_clock_error(clock_error_source::adjtimex);
    if (k.state < 0 || k.state == kernel_clock::state_error) return r;
    if (k.status & kernel_clock::status_unsynchronised) return r;
    // systemd-timesyncd leaves maxerror at 0: that is no bound, not a perfect one.
    if (k.maxerror_us <= 0 || k.maxerror_us >= kernel_clock::maxerror_cap_us) return r;
    r.status = clock_error_status::synchronised;
    r.bound_seconds = static_cast<double>(k.maxerror_us) * 1e-6;
    return r;
}

}  // namespace internal
}  // namespace zel
