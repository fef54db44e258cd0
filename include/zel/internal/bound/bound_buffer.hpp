// The published bound terms: a sequence lock over a few atomic words that
// one writer fills and any number of readers copy, in this process or, on
// the host's page, in others. Every field has a fixed size, so that 32- and
// 64-bit processes read one layout.
//
// A reader takes the sequence, copies the words, reads the counter and
// takes the sequence again; an even sequence, the same both times, means
// that the copy is whole and was current when the counter was read. The
// ordering rides on the words (release stores, acquire loads), as in a
// calibration's slot: a reader that sees any word of a newer write sees
// the odd sequence that came before it. The
// counter is read after the copy and the check after the counter (as a
// calibration's reader does), so a reading is never evaluated with terms
// published after it was taken: with the writer's clamp (bound_terms.hpp),
// earliest then never goes back across threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "../publication/after_reading.hpp"
#include "../word_bits.hpp"
#include "bound_terms.hpp"

namespace zel {
namespace internal {

class bound_buffer {
public:
    bound_buffer() noexcept = default;
    bound_buffer(const bound_buffer&) = delete;
    bound_buffer& operator=(const bound_buffer&) = delete;

    // Writer only.
    void publish(const bound_terms& t) noexcept {
        const std::uint64_t s = m_sequence.load(std::memory_order_relaxed);
        m_sequence.store(s + 1, std::memory_order_relaxed);
        m_kind.store(static_cast<std::uint64_t>(t.status) | static_cast<std::uint64_t>(t.source)
                                                                << 8,
                     std::memory_order_release);
        m_counter.store(t.counter, std::memory_order_release);
        m_base.store(t.base_units, std::memory_order_release);
        m_lower.store(bits_of(t.lower), std::memory_order_release);
        m_upper.store(bits_of(t.upper), std::memory_order_release);
        m_lower_rate.store(bits_of(t.lower_rate), std::memory_order_release);
        m_upper_rate.store(bits_of(t.upper_rate), std::memory_order_release);
        m_holdover_after.store(t.holdover_after, std::memory_order_release);
        m_unknown_after.store(t.unknown_after, std::memory_order_release);
        m_source_age.store(bits_of(t.source_age), std::memory_order_release);
        m_sequence.store(s + 2, std::memory_order_release);
    }

    // Any thread: a whole copy, and in `now` a counter reading from
    // Clock::counter() taken while it was current. False after `attempts`
    // copies that a publication overlapped (a writer in another process
    // that stopped halfway): the terms are then unknown.
    template <class Clock>
    bool read_with_counter(bound_terms& t, std::int64_t& now, int attempts = 1000) const noexcept {
        for (int i = 0; i < attempts; ++i) {
            const std::uint64_t s = m_sequence.load(std::memory_order_acquire);
            if (s & 1u) continue;
            copy(t);
            now = Clock::counter();
            if (after_reading(m_sequence, now).load(std::memory_order_acquire) == s) return true;
        }
        t = bound_terms();
        now = Clock::counter();
        return false;
    }

    // Any thread: a copy without a counter reading.
    bound_terms read() const noexcept {
        bound_terms t;
        for (int i = 0; i < 1000; ++i) {
            const std::uint64_t s = m_sequence.load(std::memory_order_acquire);
            if (s & 1u) continue;
            copy(t);
            if (m_sequence.load(std::memory_order_acquire) == s) return t;
        }
        return bound_terms();
    }

    // Whether a query asked for the bound: until one does, the tuner
    // reads no source. Any process may set it; it is never cleared.
    bool wanted() const noexcept { return m_wanted.load(std::memory_order_relaxed) != 0; }
    void want() const noexcept {
        if (!wanted()) m_wanted.store(1, std::memory_order_relaxed);
    }

private:
    void copy(bound_terms& t) const noexcept {
        const std::uint64_t kind = m_kind.load(std::memory_order_acquire);
        t.status = static_cast<bound_status>(kind & 0xFFu);
        t.source = static_cast<bound_source>((kind >> 8) & 0xFFu);
        t.counter = m_counter.load(std::memory_order_acquire);
        t.base_units = m_base.load(std::memory_order_acquire);
        t.lower = double_of(m_lower.load(std::memory_order_acquire));
        t.upper = double_of(m_upper.load(std::memory_order_acquire));
        t.lower_rate = double_of(m_lower_rate.load(std::memory_order_acquire));
        t.upper_rate = double_of(m_upper_rate.load(std::memory_order_acquire));
        t.holdover_after = m_holdover_after.load(std::memory_order_acquire);
        t.unknown_after = m_unknown_after.load(std::memory_order_acquire);
        t.source_age = double_of(m_source_age.load(std::memory_order_acquire));
        // A status or source from a foreign or spoiled page gives nothing.
        if (!bound_status_name(t.status) || !bound_source_name(t.source)) {
            t.status = bound_status::unknown;
            t.source = bound_source::none;
        }
    }

    std::atomic<std::uint64_t> m_sequence{0};
    std::atomic<std::uint64_t> m_kind{0};
    std::atomic<std::int64_t> m_counter{0};
    std::atomic<std::uint64_t> m_base{0};
    std::atomic<std::uint64_t> m_lower{0};
    std::atomic<std::uint64_t> m_upper{0};
    std::atomic<std::uint64_t> m_lower_rate{0};
    std::atomic<std::uint64_t> m_upper_rate{0};
    std::atomic<std::int64_t> m_holdover_after{-1};
    std::atomic<std::int64_t> m_unknown_after{-1};
    std::atomic<std::uint64_t> m_source_age{0};
    mutable std::atomic<std::uint64_t> m_wanted{0};
};

}  // namespace internal
}  // namespace zel
