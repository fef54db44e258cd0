// The published calibration: a double buffer of time_data that one writer
// fills and any number of readers copy, lock-free.
//
// The writer only ever fills the buffer that readers are not directed to,
// and then directs them to it with one atomic exchange. A copy can only be
// torn when a reader is held up across two publications; each buffer's
// version tells it so, and it copies again.
//
// Readers are directed by an index, not a pointer, and every member is a
// lock-free atomic of a fixed size: the buffer can live in memory that
// several processes map, each at an address of its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "time_data.hpp"
#include "time_data_slot.hpp"

namespace zel {
namespace internal {

class calibration_buffer {
public:
    calibration_buffer() noexcept : m_current(0) {}
    calibration_buffer(const calibration_buffer&) = delete;
    calibration_buffer& operator=(const calibration_buffer&) = delete;

    // Any thread: a copy of the calibration that was current when the copy
    // began.
    time_data& read(time_data& td) const noexcept {
        while (!current()->try_load(td)) {
        }
        return td;
    }

    // The writer's own view of what it last published.
    double frequency() const noexcept { return current()->frequency(); }

    // A copy for a reader that must not trust the writer (memory another
    // process writes): false after `attempts` torn copies.
    bool try_read(time_data& td, int attempts) const noexcept {
        for (int i = 0; i < attempts; ++i) {
            if (current()->try_load(td)) return true;
        }
        return false;
    }

    // Writer only: td becomes the calibration every reader sees from now on.
    // The exchange is a full barrier: the buffer's contents are visible
    // before the index of it. The buffer written is always the one readers
    // are not directed to, whatever a writer before this one got to do.
    void publish(const time_data& td) noexcept {
        const std::uint32_t next = (m_current.load(std::memory_order_relaxed) & 1u) ^ 1u;
        m_time_data[next].store(td);
        m_current.exchange(next, std::memory_order_seq_cst);
    }

private:
    const time_data_slot* current() const noexcept {
        // Acquire pairs with the exchange in publish. Masked, so that no
        // value in shared memory can direct a reader outside the buffer.
        return &m_time_data[m_current.load(std::memory_order_acquire) & 1u];
    }

    time_data_slot m_time_data[2];
    std::atomic<std::uint32_t> m_current;  // the buffer readers copy; the other is written next
};

}  // namespace internal
}  // namespace zel
