// The time with its error bound: an interval that holds true UTC.
//
//     zel::time_bound b;
//     if (zel::time_provider::instance().get_time_bound(&b))
//         ;  // UTC now lies in [b.earliest, b.latest]
//
// The half-width adds the system clock's error against UTC, as its time
// daemon or the hypervisor reports it (docs/clock-error.md says how each is
// read), to zel's own error against the system clock, and grows by the
// drift the settings assume for as long as no fresh figure comes. The first
// call asks the tuner to read the daemon; until its first reading the
// status is unknown. zel/commit_wait.hpp has after(), before() and a wait.
#pragma once

#include <cstdint>

#include "internal/platform/records.hpp"

namespace zel {

enum class bound_status : int {
    // No interval: no source gives a bound, the last one is too old, or
    // nobody asked yet.
    unknown = 0,
    // The interval holds: a source measured the clock recently.
    synchronised = 1,
    // The source's figure is stale (the daemon lost its reference, or the
    // tuner has not read it lately), but the interval still holds, since it
    // grows at the assumed drift.
    holdover = 2,
    // No interval: the system clock was set, or the counter jumped (a
    // virtual machine moved), and no figure has come from the source since.
    disrupted = 3,
    // The interval holds if the bound the settings assume does: no source
    // this process can read gives one (Windows).
    assumed = 4,
};

// The status's name, as metrics show it; null for a value that names none.
constexpr const char* bound_status_name(bound_status s) noexcept {
    switch (s) {
        case bound_status::unknown:
            return "unknown";
        case bound_status::synchronised:
            return "synchronised";
        case bound_status::holdover:
            return "holdover";
        case bound_status::disrupted:
            return "disrupted";
        case bound_status::assumed:
            return "assumed";
    }
    return nullptr;
}

// An interval is given in these statuses.
constexpr bool bound_holds(bound_status s) noexcept {
    return s == bound_status::synchronised || s == bound_status::holdover ||
           s == bound_status::assumed;
}

// Where the system clock's error against UTC comes from.
enum class bound_source : int {
    none = 0,
    chrony = 1,    // chrony's tracking report, over its command port
    adjtimex = 2,  // the kernel's maximum error, which a daemon keeps
    vmclock = 3,   // the hypervisor's page, /dev/vmclock0
    assumed = 4,   // error_bound_settings::assumed_seconds
};

constexpr const char* bound_source_name(bound_source s) noexcept {
    switch (s) {
        case bound_source::none:
            return "none";
        case bound_source::chrony:
            return "chrony";
        case bound_source::adjtimex:
            return "adjtimex";
        case bound_source::vmclock:
            return "vmclock";
        case bound_source::assumed:
            return "assumed";
    }
    return nullptr;
}

// An instant's interval, as file times: UTC at the instant of the query is
// at least `earliest` and at most `latest`, while the status holds. Both
// are zero in the statuses that give none.
struct time_bound {
    bound_status status = bound_status::unknown;
    FILETIME earliest = {0, 0};
    FILETIME latest = {0, 0};
};

}  // namespace zel
