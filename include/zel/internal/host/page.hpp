// The page one host's processes share with settings::per_host: the
// calibration the one publisher keeps true, what a successor needs to carry
// on from it, the publisher's heartbeat, and a short ring of its recent
// reports.
//
// Every process maps the page at an address of its own, so it holds indices
// and values, never pointers; every field is a lock-free atomic of a fixed
// size, so that 32- and 64-bit processes read the same layout. A reader
// trusts nothing in it until check_page() has passed, and no loop that
// reads it is without a bound. A page is made once and never made again in
// place: a process that cannot carry on from it makes a new one, and the
// directory (directory.hpp) names whichever is current.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../../settings.hpp"
#include "../bound/bound_buffer.hpp"
#include "../platform/platform_types.hpp"
#include "../publication/calibration.hpp"
#include "../publication/sync_point.hpp"
#include "../publication/time_data.hpp"

namespace zel {
namespace internal {

constexpr std::uint64_t host_page_magic = 0x3365676170206c7aull;  // "zl page3"
constexpr std::uint32_t host_page_layout = 3;

enum host_page_state : std::uint32_t { page_unfinished = 0, page_ready = 1 };

enum host_record_kind : std::uint32_t { record_none = 0, record_sync = 1, record_monitor = 2 };

// One report, or the status figures: a sequence lock over a few words. The
// sequence is odd while the words are written.
struct host_record {
    static constexpr int words = 14;

    std::atomic<std::uint64_t> sequence;
    std::atomic<std::uint64_t> kind;
    std::atomic<std::uint64_t> word[words];

    // Writer only.
    void store(std::uint64_t number, std::uint64_t what,
               const std::uint64_t (&values)[words]) noexcept {
        sequence.store(2 * number + 1, std::memory_order_relaxed);
        kind.store(what, std::memory_order_release);
        for (int i = 0; i < words; ++i) word[i].store(values[i], std::memory_order_release);
        sequence.store(2 * number + 2, std::memory_order_release);
    }

    // False when record `number` is not (or no longer) there whole.
    bool load(std::uint64_t number, std::uint64_t* what,
              std::uint64_t (&values)[words]) const noexcept {
        if (sequence.load(std::memory_order_acquire) != 2 * number + 2) return false;
        *what = kind.load(std::memory_order_acquire);
        for (int i = 0; i < words; ++i) values[i] = word[i].load(std::memory_order_acquire);
        return sequence.load(std::memory_order_relaxed) == 2 * number + 2;
    }
};

constexpr int host_ring_size = 16;

struct host_page {
    std::atomic<std::uint64_t> magic;
    std::atomic<std::uint32_t> layout;
    std::atomic<std::uint32_t> size;
    std::atomic<std::uint64_t> settings_digest;
    std::atomic<std::uint32_t> state;
    std::atomic<std::uint32_t> counter_kind;
    std::atomic<std::int64_t> nominal_frequency;
    std::atomic<std::int64_t> accuracy_threshold;
    std::atomic<std::uint32_t> precise;
    std::atomic<std::uint32_t> publishers;  // how many have published into it
    std::atomic<std::uint64_t> publisher_pid;
    std::atomic<std::uint64_t> publisher_start;
    // The directory's number for this page.
    std::atomic<std::uint64_t> nonce;
    // The counter when the publisher's tuner last ran: it runs at least
    // every page_beat_seconds, so an older one means that it has stopped.
    std::atomic<std::int64_t> heartbeat;
    // What readers convert with, and the reference of the next round (its
    // point) for a successor.
    calibration_buffer calibration;
    calibration_buffer reference;
    // The error bound's terms, which the publisher reads for the host.
    bound_buffer bound;
    // The status figures, under the number `status_number`.
    std::atomic<std::uint64_t> status_number;
    host_record status;
    // Reports: record n is in slot n % host_ring_size; `records` counts
    // them, in its low 32 bits, which a waiter waits on.
    std::atomic<std::uint32_t> records;
    std::atomic<std::uint32_t> unused;
    host_record ring[host_ring_size];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the page needs 64-bit atomics");
static_assert(std::atomic<double>::is_always_lock_free, "the page needs 64-bit atomics");
static_assert(sizeof(host_page) == 2656, "32- and 64-bit processes share the layout");

// One member of the settings as a word of their digest. The mode counts
// as the one in force, whichever member gives it.
template <class Settings, class Member>
std::uint64_t digest_word(const Settings&, const Member& m) noexcept {
    return static_cast<std::uint64_t>(m);
}
template <class Settings>
std::uint64_t digest_word(const Settings&, const double& m) noexcept {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &m, sizeof bits);
    return bits;
}
template <class Settings>
std::uint64_t digest_word(const Settings& s, const tracking_mode&) noexcept {
    return static_cast<std::uint64_t>(s.tracking());
}
template <class Settings>
std::uint64_t digest_word(const Settings&, const mode_switch&) noexcept {
    return 0;
}

// The bound's settings, one word: every process of a page reads the same
// interval, so they must agree on what it assumes.
template <class Settings>
std::uint64_t digest_word(const Settings& s, const error_bound_settings& b) noexcept {
    std::uint64_t h = 0;
    for (const double d : {b.drift_ppm, b.stale_after_seconds, b.holdover_seconds,
                           b.assumed_seconds, static_cast<double>(b.chrony_port)}) {
        h = h * 0x100000001b3ull ^ digest_word(s, d);
    }
    return h;
}

// A digest of the settings, FNV-1a over every member: processes share a
// page only when theirs agree.
template <class Settings>
std::uint64_t settings_digest(const Settings& s) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    };
    mix(host_page_layout);
    s.for_each_member([&](const auto& member) { mix(digest_word(s, member)); });
    return h;
}

// What this process expects of a page, and the readings it checks it
// against.
struct page_expectation {
    std::uint64_t digest;
    std::uint64_t nonce;  // the directory's
    std::uint32_t counter_kind;
    double counter_rate;       // this machine's counter, counts per second, roughly
    std::int64_t counter_now;  // a reading of it
    std::uint64_t system_now;  // the system file time then
    bool check_publisher;      // false for the publisher itself
    bool (*publisher_alive)(std::uint64_t pid, std::uint64_t start);
};

// A rate this far from the machine's counter is no calibration of it (a
// slewing clock moves it by 1 % at the most).
constexpr double largest_rate_departure = 0.02;
// A page whose time is this far from the system clock is stale or foreign.
constexpr double largest_page_offset_seconds = 0.25;
// Torn copies a reader accepts before it gives up on a page.
constexpr int page_read_attempts = 1000;

inline bool near_rate(double rate, double expected) noexcept {
    // NaN fails both comparisons.
    return rate >= expected * (1.0 - largest_rate_departure) &&
           rate <= expected * (1.0 + largest_rate_departure);
}

// Null when the page can be used; else why not, in a few words. `mapped` is
// how many bytes of it this process could map.
inline const char* check_page(const host_page& page, std::size_t mapped,
                              const page_expectation& e) noexcept {
    if (mapped < sizeof(host_page)) return "the page is too small";
    if (page.magic.load(std::memory_order_acquire) != host_page_magic) return "wrong magic number";
    if (page.layout.load(std::memory_order_relaxed) != host_page_layout) return "another layout";
    if (page.size.load(std::memory_order_relaxed) != sizeof(host_page)) return "another size";
    if (page.settings_digest.load(std::memory_order_relaxed) != e.digest) {
        return "made with other settings";
    }
    if (page.nonce.load(std::memory_order_relaxed) != e.nonce) return "not the page its name gives";
    if (page.state.load(std::memory_order_acquire) != page_ready) return "not ready";
    if (page.counter_kind.load(std::memory_order_relaxed) != e.counter_kind) {
        return "made for another counter";
    }
    const std::int64_t nominal = page.nominal_frequency.load(std::memory_order_relaxed);
    if (!near_rate(static_cast<double>(nominal), e.counter_rate)) {
        return "a nominal rate that is not this counter's";
    }
    const std::int64_t threshold = page.accuracy_threshold.load(std::memory_order_relaxed);
    if (threshold < 0 || static_cast<double>(threshold) > e.counter_rate) {
        return "an accuracy threshold out of range";
    }
    if (page.precise.load(std::memory_order_relaxed) > 1) return "an unknown source";
    time_data td, ref;
    if (!page.calibration.try_read(td, page_read_attempts) ||
        !page.reference.try_read(ref, page_read_attempts)) {
        return "a calibration that never reads whole";
    }
    if (!near_rate(td.frequency, e.counter_rate) ||
        !(td.counts_per_100ns * 1e7 >= td.frequency * (1.0 - 1e-9) &&
          td.counts_per_100ns * 1e7 <= td.frequency * (1.0 + 1e-9))) {
        return "a rate outside this counter's range";
    }
    std::uint64_t shown = 0;
    if (!file_time_at(td, counter_value(e.counter_now), &shown)) return "a time that is none";
    const double offset = shown >= e.system_now ? static_cast<double>(shown - e.system_now)
                                                : static_cast<double>(e.system_now - shown);
    if (offset > largest_page_offset_seconds * 1e7) return "a time far from the system clock";
    // The reference is the last sync point taken: never ahead of the time.
    if (ref.point.filetime() >
        e.system_now + static_cast<std::uint64_t>(largest_page_offset_seconds * 1e7)) {
        return "a reference sync point ahead of the time";
    }
    if (e.check_publisher &&
        !e.publisher_alive(page.publisher_pid.load(std::memory_order_relaxed),
                           page.publisher_start.load(std::memory_order_relaxed))) {
        return "a publisher that no longer exists";
    }
    return nullptr;
}

// The publisher's tuner stamps the heartbeat each time its loop runs, which
// is at least every tuner_wait_ms and, with the precise settings, at every
// round, 0.1 s apart, and at every attempt of a measurement that polls for
// a tick edge. A heartbeat older than the stale limit means that the
// publisher has stopped (a debugger, SIGSTOP, a hung or starved tuner): its
// last line runs on unchecked. With the precise settings it may leave the
// tolerance within a second, so followers look ten times a second and
// answer from a calibration of their own until it beats again; over tick
// edges the tolerance is a microsecond or more, a second is soon enough, and
// they look four times a second.
constexpr double precise_page_stale_seconds = 0.3;
constexpr double tick_page_stale_seconds = 1.0;

inline double page_stale_seconds(const host_page& page) noexcept {
    return page.precise.load(std::memory_order_relaxed) == 1 ? precise_page_stale_seconds
                                                             : tick_page_stale_seconds;
}

// How often a follower looks: each look is a wake-up of its own.
inline int page_watch_ms(const host_page& page) noexcept {
    return page.precise.load(std::memory_order_relaxed) == 1 ? 100 : 250;
}

// Whether the page's publisher beat within its stale limit of `now`, a
// reading of the counter whose nominal rate the page gives.
inline bool page_is_fresh(const host_page& page, std::int64_t now) noexcept {
    const double rate = static_cast<double>(page.nominal_frequency.load(std::memory_order_relaxed));
    const std::int64_t beat = page.heartbeat.load(std::memory_order_acquire);
    // A beat after `now` was stamped by a processor that read the counter
    // later than this one did: fresh.
    return rate > 0.0 && static_cast<double>(now - beat) <= page_stale_seconds(page) * rate;
}

// How far a calibration reads from the system's precise time at one reading
// of both, in nanoseconds: what a reader converting the reading's counter
// is shown, less the precise time (positive: the calibration is ahead).
// False when the calibration gives no time there.
inline bool shown_minus_system_ns(const time_data& td, std::int64_t counter,
                                  const precise_instant& system, double* ns) noexcept {
    std::uint64_t shown = 0;
    if (!file_time_at(td, counter_value(counter), &shown)) return false;
    const auto units = static_cast<std::int64_t>(shown - system.file_time);
    *ns = static_cast<double>(units) * 100.0 - static_cast<double>(system.extra_ns);
    return true;
}

}  // namespace internal
}  // namespace zel
