// The published calibration: a double buffer of time_data that one writer
// fills and any number of readers copy, lock-free.
//
// The writer only ever fills the buffer that readers are not directed to,
// and then directs them to it with one atomic exchange. A copy can only be
// torn when a reader is held up across two publications; each buffer's
// version tells it so, and it copies again.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

#include "time_data.hpp"
#include "time_data_slot.hpp"

namespace zel {
namespace internal {

class calibration_buffer {
public:
    calibration_buffer() noexcept : m_selector(0), m_ptd(&m_time_data[0]) {}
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

    // Writer only: td becomes the calibration every reader sees from now on.
    // The exchange is a full barrier: the buffer's contents are visible
    // before the pointer to it.
    void publish(const time_data& td) noexcept {
        time_data_slot* p = m_selector == 1 ? &m_time_data[0] : &m_time_data[1];
        p->store(td);
        m_ptd.exchange(p, std::memory_order_seq_cst);
        m_selector = m_selector == 0 ? 1 : 0;
    }

private:
    const time_data_slot* current() const noexcept {
        // Acquire pairs with the exchange in publish.
        const time_data_slot* ptd = m_ptd.load(std::memory_order_acquire);
        assert(0 != ptd);
        return ptd;
    }

    time_data_slot m_time_data[2];
    std::int32_t m_selector;  // 0: the next publication fills the second buffer
    std::atomic<time_data_slot*> m_ptd;
};

}  // namespace internal
}  // namespace zel
