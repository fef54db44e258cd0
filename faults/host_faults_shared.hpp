// What children and the harness share: a memory file of slots, one a
// child, where each child's readings and phases are kept.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zel/status.hpp>

#include "host_faults_clocks.hpp"

namespace host_faults {

// ---- What children and the harness share ----

constexpr int most_slots = 4;
constexpr int most_phases = 6;
constexpr std::size_t text_size = 200;

// Readings of one thread, in order.
struct error_tally {
    std::int64_t samples;    // readings within widest_bracket_ns
    std::int64_t worst_ns;   // their largest |error|
    std::int64_t surest_ns;  // and the most that is certain of it, beyond the bracket
    std::int64_t steps_back;
    std::int64_t largest_back_ns;
    std::uint64_t last_units;
    double worst_at;  // seconds into the phase or window, as `at` gives them

    void add(const reading& r, double at = 0.0) {
        if (last_units != 0 && r.units < last_units) {
            ++steps_back;
            largest_back_ns =
                std::max(largest_back_ns, static_cast<std::int64_t>(last_units - r.units) * 100);
        }
        last_units = r.units;
        if (2 * r.half_bracket_ns > widest_bracket_ns) return;
        ++samples;
        if (std::abs(r.error_ns) > worst_ns) {
            worst_ns = std::abs(r.error_ns);
            worst_at = at;
        }
        surest_ns = std::max(surest_ns, std::abs(r.error_ns) - r.half_bracket_ns);
    }
};

struct phase_record {
    error_tally readings;
    error_tally back_to_back;  // another thread's, without brackets
    bool status_seen;
    int first_role, role;  // the role at the phase's start, and the last one seen
    char reason[text_size];
    std::uint64_t rounds_first, rounds_last, rounds_least, syncs_last;
};

struct slot {
    std::atomic<int> state;  // ready, threw or could not prepare
    std::atomic<int> stop;
    double instance_ms;
    char threw[text_size];
    bool per_host_after;
    double shim_offset_ns;  // NaN without the shim
    int descriptors_left;
    // The first `window` seconds after instance() returned.
    error_tally window;
    double last_far_ms;  // the last reading more than far_ns off, ms in; below 0: none
    phase_record phase[most_phases];
    double child_callbacks_per_second;
    double own_callbacks_per_second;
};

enum slot_state { starting = 0, ready = 1, threw = 2, unprepared = 3 };

struct shared_area {
    std::atomic<int> phase;
    slot slots[most_slots];
};

inline shared_area* area = nullptr;
inline int area_fd = -1;
constexpr const char* area_fd_variable = "ZEL_HOST_FAULTS_AREA_FD";

inline bool map_area(int fd) {
    void* p = mmap(nullptr, sizeof(shared_area), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    area = static_cast<shared_area*>(p);
    area_fd = fd;
    return true;
}

// A memory file, not an anonymous mapping: a child that execs (under the
// shim) maps it again from the descriptor it inherits.
inline bool make_area() {
    const int fd = memfd_create("zel_host_faults", 0);
    if (fd < 0 || ftruncate(fd, sizeof(shared_area)) != 0) return false;
    return map_area(fd);
}

inline void clear_area() {
    std::memset(static_cast<void*>(area), 0, sizeof *area);
    for (slot& s : area->slots) {
        s.shim_offset_ns = NAN;
        s.last_far_ms = -1.0;
        for (phase_record& p : s.phase) p.rounds_least = UINT64_MAX;
    }
}

inline void copy_text(char (&to)[text_size], const char* from) {
    std::snprintf(to, sizeof to, "%s", from ? from : "");
}

}  // namespace host_faults
