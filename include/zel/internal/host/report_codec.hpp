// The publisher's reports as the words of a record in the page's ring, and
// back: every process that shares the page hands them to its observers.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "../../statistics.hpp"
#include "../publication/status_board.hpp"
#include "../word_bits.hpp"
#include "page.hpp"

namespace zel {
namespace internal {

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

inline std::uint64_t word_of(double x) noexcept {
    return bits_of(x);
}
inline std::uint64_t word_of(std::uint64_t x) noexcept {
    return x;
}
inline std::uint64_t word_of(std::int32_t x) noexcept {
    return static_cast<std::uint32_t>(x);
}

inline void from_word(std::uint64_t w, double& x) noexcept {
    x = double_of(w);
}
inline void from_word(std::uint64_t w, std::uint64_t& x) noexcept {
    x = w;
}
inline void from_word(std::uint64_t w, std::int32_t& x) noexcept {
    x = static_cast<std::int32_t>(static_cast<std::uint32_t>(w));
}

// The words of a record, from the walk of a field list: the real numbers
// first and then the whole ones, each in the list's order, the rest 0.
// Calls f(word index, value) for each.
template <class Walk, class F>
void for_each_word(Walk walk, F&& f) {
    std::size_t i = 0;
    walk([&](auto& value) {
        if constexpr (std::is_floating_point<std::decay_t<decltype(value)>>::value) f(i++, value);
    });
    walk([&](auto& value) {
        if constexpr (!std::is_floating_point<std::decay_t<decltype(value)>>::value) f(i++, value);
    });
}

template <class Walk>
void encode_words(Walk walk, std::uint64_t (&w)[host_record::words]) noexcept {
    for (std::uint64_t& word : w) word = 0;
    for_each_word(walk, [&w](std::size_t i, const auto& value) { w[i] = word_of(value); });
}

template <class Walk>
void decode_words(Walk walk, const std::uint64_t (&w)[host_record::words]) noexcept {
    for_each_word(walk, [&w](std::size_t i, auto& value) { from_word(w[i], value); });
}

static_assert(sizeof(round_fields) / sizeof(round_fields[0]) <= host_record::words,
              "a round record fits");
static_assert(status_figure_count <= host_record::words, "the figures fit");

template <class Figures>
auto round_walk(Figures& figures) noexcept {
    return [&figures](auto&& f) {
        for_each_round_field(figures, [&f](auto& value, const round_field&) { f(value); });
    };
}

template <class Figures>
auto status_walk(Figures& figures) noexcept {
    return [&figures](auto&& f) { for_each_status_figure(figures, f); };
}

inline void encode(const monitor_sample& m, std::uint64_t (&w)[host_record::words]) noexcept {
    encode_words(round_walk(m), w);
}

inline void encode(const status_figures& f, std::uint64_t (&w)[host_record::words]) noexcept {
    encode_words(status_walk(f), w);
}

inline status_figures figures_of(const std::uint64_t (&w)[host_record::words]) noexcept {
    status_figures f;
    decode_words(status_walk(f), w);
    return f;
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
        round_figures r;
        decode_words(round_walk(r), w);
        reporter::monitor(to, monitor_sample(r));
    }
}

}  // namespace internal
}  // namespace zel
