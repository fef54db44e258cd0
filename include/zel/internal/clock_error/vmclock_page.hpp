// The page a hypervisor shares as /dev/vmclock0, in the layout of Linux's
// include/uapi/linux/vmclock-abi.h (little-endian). The page relates the
// processor's counter to UTC with error bounds, and carries a marker that the
// hypervisor changes whenever the counter is disrupted (a live migration):
// any calibration of the counter made before is void then.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clock_error_reading.hpp"
#include "wire_bytes.hpp"

namespace zel {
namespace internal {
namespace vmclock {

constexpr std::uint32_t magic = 0x4b4c4356;  // "VCLK"
constexpr std::uint16_t version = 1;
constexpr std::size_t abi_size = 104;  // up to time_maxerror_nanosec

// Field offsets in the page.
constexpr std::size_t at_magic = 0, at_size = 4, at_version = 8, at_counter_id = 10,
                      at_time_type = 11, at_seq_count = 12, at_disruption_marker = 16,
                      at_flags = 24, at_clock_status = 34, at_counter_period_shift = 39,
                      at_counter_value = 40, at_counter_period = 48, at_time_sec = 72,
                      at_time_frac_sec = 80, at_time_esterror_ns = 88, at_time_maxerror_ns = 96;

constexpr std::uint8_t time_utc = 0;
constexpr std::uint8_t status_synchronised = 2;
constexpr std::uint64_t flag_time_esterror_valid = 1u << 5;
constexpr std::uint64_t flag_time_maxerror_valid = 1u << 6;

struct snapshot {
    std::uint32_t seq_count = 0;
    std::uint64_t disruption_marker = 0;
    std::uint64_t flags = 0;
    std::uint8_t counter_id = 0;
    std::uint8_t time_type = 0;
    std::uint8_t clock_status = 0;
    std::uint8_t counter_period_shift = 0;
    std::uint64_t counter_value = 0;
    std::uint64_t counter_period_frac_sec = 0;
    std::uint64_t time_sec = 0;
    std::uint64_t time_frac_sec = 0;
    std::uint64_t time_esterror_ns = 0;
    std::uint64_t time_maxerror_ns = 0;
};

enum class page_fault : std::uint8_t {
    none = 0,
    truncated,  // shorter than the fields read, or saying it is
    wrong_magic,
    wrong_version,
    torn,  // being updated, or changed while it was copied
};

// Copies the fields out of bytes that are the page, or a copy of it. The
// copy is consistent when seq_count was even and the same before and after;
// a live page is read by read_page below, which retries.
inline page_fault decode_page(const unsigned char* page, std::size_t size, snapshot& out) noexcept {
    if (page == nullptr || size < abi_size) return page_fault::truncated;
    if (wire::load_le<4>(page + at_magic) != magic) return page_fault::wrong_magic;
    // The region the page says it has must hold the fields read here.
    if (wire::load_le<4>(page + at_size) < abi_size) return page_fault::truncated;
    if (wire::load_le<2>(page + at_version) != version) return page_fault::wrong_version;
    snapshot s;
    s.seq_count = static_cast<std::uint32_t>(wire::load_le<4>(page + at_seq_count));
    if (s.seq_count & 1u) return page_fault::torn;
    s.counter_id = page[at_counter_id];
    s.time_type = page[at_time_type];
    s.disruption_marker = wire::load_le<8>(page + at_disruption_marker);
    s.flags = wire::load_le<8>(page + at_flags);
    s.clock_status = page[at_clock_status];
    s.counter_period_shift = page[at_counter_period_shift];
    s.counter_value = wire::load_le<8>(page + at_counter_value);
    s.counter_period_frac_sec = wire::load_le<8>(page + at_counter_period);
    s.time_sec = wire::load_le<8>(page + at_time_sec);
    s.time_frac_sec = wire::load_le<8>(page + at_time_frac_sec);
    s.time_esterror_ns = wire::load_le<8>(page + at_time_esterror_ns);
    s.time_maxerror_ns = wire::load_le<8>(page + at_time_maxerror_ns);
    out = s;
    return page_fault::none;
}

// Reads a page that may change under the reader: copy_page(buffer) copies it
// (from memory or with pread) and returns the bytes copied. A copy counts
// when seq_count read the same, and even, before and after it.
template <class CopyPage>
inline page_fault read_page(CopyPage&& copy_page, unsigned char* buffer, std::size_t capacity,
                            snapshot& out, int attempts = 8) {
    page_fault fault = page_fault::torn;
    for (int i = 0; i < attempts; ++i) {
        const std::size_t size = copy_page(buffer, capacity);
        fault = decode_page(buffer, size, out);
        if (fault != page_fault::none && fault != page_fault::torn) return fault;
        if (fault == page_fault::none) {
            // The seq_count again, after the fields: unchanged, or torn.
            unsigned char again[at_seq_count + 4];
            if (copy_page(again, sizeof again) < sizeof again) return page_fault::truncated;
            if (wire::load_le<4>(again + at_seq_count) == out.seq_count) return fault;
            fault = page_fault::torn;
        }
    }
    return fault;
}

// What the page says of the error of the time it gives: that is the
// hypervisor's line from the counter to UTC, which bounds the system clock
// where the guest's clock follows that line; a reader that compares the two
// adds their difference.
// known_marker is the disruption marker of the last reading (has_known_marker
// false before the first): a changed marker reads as disrupted.
inline clock_error_reading reading_from_page(const snapshot& s, bool has_known_marker,
                                             std::uint64_t known_marker) noexcept {
    clock_error_reading r = unknown_clock_error(clock_error_source::vmclock);
    r.disruption_marker = s.disruption_marker;
    if (has_known_marker && s.disruption_marker != known_marker) {
        r.status = clock_error_status::disrupted;
        return r;
    }
    if (s.time_type != time_utc || s.clock_status != status_synchronised ||
        !(s.flags & flag_time_maxerror_valid))
        return r;
    // A bound of 2^63 ns or more says nothing.
    if (s.time_maxerror_ns >= (1ull << 63)) return r;
    r.status = clock_error_status::synchronised;
    r.bound_seconds = static_cast<double>(s.time_maxerror_ns) * 1e-9;
    return r;
}

}  // namespace vmclock
}  // namespace internal
}  // namespace zel
