// The publisher's reports as the words of a record in the page's ring, and
// back: every process that shares the page hands them to its observers.
#pragma once

#include <cstdint>
#include <cstring>

#include "../../statistics.hpp"
#include "../publication/status_board.hpp"
#include "page.hpp"

namespace zel {
namespace internal {

inline std::uint64_t bits_of(double x) noexcept {
    std::uint64_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double double_of(std::uint64_t b) noexcept {
    double x = 0;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

inline void encode(const sync_sample& sample, std::uint64_t (&w)[host_record::words]) noexcept {
    const sync_point& p = sample.point;
    const std::uint64_t words[] = {static_cast<std::uint32_t>(sample.inner_loops),
                                   static_cast<std::uint32_t>(sample.outer_loops),
                                   static_cast<std::uint64_t>(p.counter()),
                                   p.filetime(),
                                   static_cast<std::uint64_t>(p.accuracy()),
                                   p.tick_increment()};
    static_assert(sizeof words / sizeof words[0] <= host_record::words, "a sync record fits");
    for (std::uint64_t& word : w) word = 0;
    for (std::size_t i = 0; i < sizeof words / sizeof words[0]; ++i) w[i] = words[i];
}

inline void encode(const monitor_sample& m, std::uint64_t (&w)[host_record::words]) noexcept {
    const std::uint64_t words[] = {bits_of(m.elapsed),
                                   bits_of(m.filtered_diff),
                                   bits_of(m.raw_diff),
                                   bits_of(m.error),
                                   bits_of(m.frequency),
                                   bits_of(m.filtered_next),
                                   bits_of(m.raw_next),
                                   bits_of(m.offset),
                                   bits_of(m.residual),
                                   bits_of(m.fitted_frequency),
                                   bits_of(m.span),
                                   bits_of(m.next_round),
                                   static_cast<std::uint64_t>(m.stepped)};
    static_assert(sizeof words / sizeof words[0] <= host_record::words, "a round record fits");
    for (std::uint64_t& word : w) word = 0;
    for (std::size_t i = 0; i < sizeof words / sizeof words[0]; ++i) w[i] = words[i];
}

inline void encode(const status_figures& f, std::uint64_t (&w)[host_record::words]) noexcept {
    const std::uint64_t words[] = {bits_of(f.drift), bits_of(f.accuracy), f.last_sync,
                                   f.last_round,     f.sync_points,       f.rounds,
                                   f.failed_rounds,  f.steps_seen};
    static_assert(sizeof words / sizeof words[0] <= host_record::words, "the figures fit");
    for (std::uint64_t& word : w) word = 0;
    for (std::size_t i = 0; i < sizeof words / sizeof words[0]; ++i) w[i] = words[i];
}

inline status_figures figures_of(const std::uint64_t (&w)[host_record::words]) noexcept {
    return status_figures{double_of(w[0]), double_of(w[1]), w[2], w[3], w[4], w[5], w[6], w[7]};
}

// A record's report, to this process's observers.
inline void deliver(statistics& to, std::uint64_t kind,
                    const std::uint64_t (&w)[host_record::words]) {
    if (kind == record_sync) {
        reporter::sync(to, static_cast<int>(static_cast<std::int32_t>(w[0])),
                       static_cast<int>(static_cast<std::int32_t>(w[1])),
                       sync_point(static_cast<std::int64_t>(w[2]), w[3],
                                  static_cast<std::int64_t>(w[4]), w[5]));
    } else if (kind == record_monitor) {
        monitor_sample m(double_of(w[0]), double_of(w[1]), double_of(w[2]), double_of(w[3]),
                         double_of(w[4]), double_of(w[5]), double_of(w[6]), w[12] != 0);
        m.offset = double_of(w[7]);
        m.residual = double_of(w[8]);
        m.fitted_frequency = double_of(w[9]);
        m.span = double_of(w[10]);
        m.next_round = double_of(w[11]);
        reporter::monitor(to, m);
    }
}

}  // namespace internal
}  // namespace zel
