// One buffer of the calibration's double buffer.
//
// Every field is an atomic, so that a copy taken while the writer rewrites
// the buffer is free of data races in the C++ memory model; the buffer's
// owner (calibration_buffer) tells a reader when its copy may be torn. The
// ordering rides on the fields themselves (release stores, acquire loads)
// rather than on fences, which ThreadSanitizer cannot follow: a reader that
// sees any field of a newer write is then bound to see the publication
// count that came before it. On x86 each of these accesses is an ordinary
// load or store.
#pragma once

#include <atomic>
#include <cstdint>

#include "time_data.hpp"

namespace zel {
namespace internal {

class time_data_slot {
public:
    time_data_slot() noexcept = default;
    time_data_slot(const time_data_slot&) = delete;
    time_data_slot& operator=(const time_data_slot&) = delete;

    // Writer only.
    void store(const time_data& td) noexcept {
        m_counter.store(td.point.counter(), std::memory_order_release);
        m_filetime.store(td.point.filetime(), std::memory_order_release);
        m_accuracy.store(td.point.accuracy(), std::memory_order_release);
        m_tick_increment.store(td.point.tick_increment(), std::memory_order_release);
        m_frequency.store(td.frequency, std::memory_order_release);
        m_counts_per_100ns.store(td.counts_per_100ns, std::memory_order_release);
    }

    // Any thread; whole unless the writer rewrote the slot meanwhile.
    void load(time_data& td) const noexcept {
        const std::int64_t counter = m_counter.load(std::memory_order_acquire);
        const std::uint64_t filetime = m_filetime.load(std::memory_order_acquire);
        const std::int64_t accuracy = m_accuracy.load(std::memory_order_acquire);
        const std::uint64_t tick_increment = m_tick_increment.load(std::memory_order_acquire);
        td.frequency = m_frequency.load(std::memory_order_acquire);
        td.counts_per_100ns = m_counts_per_100ns.load(std::memory_order_acquire);
        td.point = sync_point(counter, filetime, accuracy, tick_increment);
    }

    // Writer only: its own last write, read in place.
    double frequency() const noexcept { return m_frequency.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> m_counter{0};
    std::atomic<std::uint64_t> m_filetime{0};
    std::atomic<std::int64_t> m_accuracy{0};
    std::atomic<std::uint64_t> m_tick_increment{0};
    std::atomic<double> m_frequency{0.0};
    std::atomic<double> m_counts_per_100ns{0.0};
};

}  // namespace internal
}  // namespace zel
