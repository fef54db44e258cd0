// The published bound terms: a double buffer of atomic words that one
// writer fills and any number of readers copy, in this process or, on the
// host's page, in others. Every field has a fixed size, so that 32- and
// 64-bit processes read one layout.
//
// As with the calibration (calibration.hpp): publication n fills slot n % 2,
// which no reader is directed to, and then stores n. A reader takes the
// count, copies its slot, reads the counter and takes the count again; the
// same count both times means that the copy is whole and was current when
// the counter was read. A writer held up halfway, or gone (a forked child,
// a publisher that died), never holds a reader up: the slot readers are
// directed to is whole. The counter is read after the copy and the check
// after the counter, so a reading is never evaluated with terms published
// after it was taken: with the writer's clamp (bound_terms.hpp), earliest
// then never goes back across threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "../publication/after_reading.hpp"
#include "../word_bits.hpp"
#include "bound_terms.hpp"

namespace zel {
namespace internal {

// One slot: every word an atomic, the ordering riding on the words
// (release stores, acquire loads), as in a calibration's slot.
class bound_slot {
public:
    void store(const bound_terms& t) noexcept {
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
    }

    void load(bound_terms& t) const noexcept {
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
    }

private:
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
};

class bound_buffer {
public:
    bound_buffer() noexcept = default;
    bound_buffer(const bound_buffer&) = delete;
    bound_buffer& operator=(const bound_buffer&) = delete;

    // Writer only.
    void publish(const bound_terms& t) noexcept {
        const std::uint64_t n = m_published.load(std::memory_order_relaxed) + 1;
        m_slots[n & 1u].store(t);
        m_published.store(n, std::memory_order_release);
    }

    // Any thread: a whole copy, and in `now` a counter reading from
    // Clock::counter() taken while it was current. False, with unknown
    // terms, after `attempts` copies that publications overlapped, which
    // only a page that another process spoils can make happen.
    template <class Clock>
    bool read_with_counter(bound_terms& t, std::int64_t& now, int attempts = 1000) const noexcept {
        for (int i = 0; i < attempts; ++i) {
            const std::uint64_t n = m_published.load(std::memory_order_acquire);
            m_slots[n & 1u].load(t);
            now = Clock::counter();
            if (after_reading(m_published, now).load(std::memory_order_acquire) == n) {
                return checked(t);
            }
        }
        t = bound_terms();
        return false;
    }

    // Any thread: a whole copy, without a counter reading.
    bound_terms read() const noexcept {
        bound_terms t;
        for (int i = 0; i < 1000; ++i) {
            const std::uint64_t n = m_published.load(std::memory_order_acquire);
            m_slots[n & 1u].load(t);
            if (m_published.load(std::memory_order_acquire) == n) {
                checked(t);
                return t;
            }
        }
        return bound_terms();
    }

private:
    // A status or source from a foreign or spoiled page gives nothing.
    static bool checked(bound_terms& t) noexcept {
        if (static_cast<unsigned>(t.status) <= static_cast<unsigned>(bound_status::assumed) &&
            static_cast<unsigned>(t.source) <= static_cast<unsigned>(bound_source::assumed)) {
            return true;
        }
        t = bound_terms();
        return false;
    }

    // The first publication fills the second slot; before it, readers copy
    // the first, which reads unknown.
    bound_slot m_slots[2];
    std::atomic<std::uint64_t> m_published{0};
};

}  // namespace internal
}  // namespace zel
