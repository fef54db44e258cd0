// The words in which the portable core and the platforms under it speak.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {
namespace internal {

// Thread priorities and process priority classes in Windows' numbers: zel's
// settings name them so on every platform.
constexpr int priority_idle = -15;
constexpr int priority_lowest = -2;
constexpr int priority_below_normal = -1;
constexpr int priority_normal = 0;
constexpr int priority_above_normal = 1;
constexpr int priority_highest = 2;
constexpr int priority_time_critical = 15;
constexpr std::uint32_t normal_priority_class = 0x20;
constexpr std::uint32_t realtime_priority_class = 0x100;

// How the system advances its file time at each tick of its clock.
struct time_adjustment {
    bool known;                // the system answered
    bool disabled;             // each tick adds `increment`, not `adjustment`
    std::uint32_t adjustment;  // 100 ns units added per tick while enabled
    std::uint32_t increment;   // 100 ns units between two ticks

    // The step of the file time at each tick.
    std::uint64_t step() const noexcept { return disabled ? increment : adjustment; }
};

// The system's precise time: a file time and the nanoseconds beyond its last
// 100 ns unit (0 where the system counts in whole units).
struct precise_instant {
    std::uint64_t file_time;
    std::uint32_t extra_ns;
};

// What woke the tuner thread, in the order in which it is handled when
// several are pending: a change of the system time comes first, then the
// quit, so that a time change queued before or after it is never lost and
// no timer can starve it; then the periodic check, then the round.
enum class tuner_event { time_changed, quit, check, round, timeout };

// Where a lock stands around a fork: a lock of the outer rank may be held
// while a registry's lock is made or taken, never the other way round.
enum class lock_rank { registry, outer };

// A wait with no event ends after this long, so that a check whose expiry
// got lost costs at most this.
constexpr int tuner_wait_ms = 200;

// What came of taking a mark that the system names after this process.
enum class mark_outcome {
    taken,           // this module holds it now
    held_elsewhere,  // another module of this process holds it
    unavailable      // the system would not make it (a sandbox, no descriptors)
};

// The name of such a mark, built without a library call that may lock or
// allocate: a DLL's initialiser, or a forked child, builds it.
struct mark_name {
    char text[96];
    std::size_t length;

    mark_name() noexcept : text(), length(0) {}

    mark_name& operator<<(const char* part) noexcept {
        while (*part && length + 1 < sizeof text) text[length++] = *part++;
        text[length] = 0;
        return *this;
    }

    mark_name& operator<<(std::uint64_t number) noexcept {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number);
        while (n && length + 1 < sizeof text) text[length++] = digits[--n];
        text[length] = 0;
        return *this;
    }
};

}  // namespace internal
}  // namespace zel
