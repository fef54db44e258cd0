// What a source says of the system clock's error against UTC: a bound, how
// it was come by, and whether it may be trusted. No platform is seen here;
// the sources are decoded from bytes or values by the headers beside this one.
#pragma once

#include <cmath>
#include <cstdint>

namespace zel {
namespace internal {

enum class clock_error_status : std::uint8_t {
    // No bound: no source, a source that says it is not synchronised, or a
    // figure that could not be trusted.
    unknown = 0,
    // The source measured the clock, and the bound holds at the read.
    synchronised = 1,
    // The bound is a setting, not a measurement.
    assumed = 2,
    // The counter or the clock was disrupted (a virtual machine migrated):
    // no earlier calibration holds until the source has a fresh figure.
    disrupted = 3,
};

enum class clock_error_source : std::uint8_t {
    none = 0,
    chrony = 1,    // chrony's tracking report over its command port
    adjtimex = 2,  // the kernel's maxerror
    vmclock = 3,   // the hypervisor's page, /dev/vmclock0
    assumed = 4,   // a setting
};

struct clock_error_reading {
    clock_error_status status = clock_error_status::unknown;
    clock_error_source source = clock_error_source::none;
    // |UTC - system clock| at the instant of the read is at most this, while
    // the status is synchronised or assumed. Zero otherwise.
    double bound_seconds = 0;
    // The source's own estimate of UTC - system clock, inside the bound;
    // zero where the source gives none.
    double offset_seconds = 0;
    // How long before the read the source last measured; negative where the
    // source does not say. The bound already covers this age.
    double since_update_seconds = -1;
    // The vmclock page's marker, changed by the hypervisor on each disruption.
    std::uint64_t disruption_marker = 0;

    bool has_bound() const noexcept {
        return status == clock_error_status::synchronised || status == clock_error_status::assumed;
    }
};

// What the platform's reader of the system clock's error is told: where to
// ask, what to assume where nothing answers, and the hypervisor's marker
// last seen, so that a change of it reads as a disruption.
struct clock_error_request {
    int chrony_port = 323;
    double assumed_seconds = 0;
    bool has_marker = false;
    std::uint64_t marker = 0;
};

// A figure a bound may be built from: finite and not negative.
inline bool is_error_figure(double seconds) noexcept {
    return std::isfinite(seconds) && seconds >= 0;
}

inline clock_error_reading unknown_clock_error(clock_error_source source) noexcept {
    clock_error_reading r;
    r.source = source;
    return r;
}

// A bound that a setting gives, for systems whose time service says nothing
// a process can read. Zero, negative or not finite gives none.
inline clock_error_reading assumed_clock_error(double bound_seconds) noexcept {
    clock_error_reading r = unknown_clock_error(clock_error_source::assumed);
    if (is_error_figure(bound_seconds) && bound_seconds > 0) {
        r.status = clock_error_status::assumed;
        r.bound_seconds = bound_seconds;
    }
    return r;
}

}  // namespace internal
}  // namespace zel
