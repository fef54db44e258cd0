// The published calibration: a double buffer of time_data that one writer
// fills and any number of readers copy, lock-free.
//
// Publication n fills buffer n % 2, which no reader is directed to, and then
// stores n, which directs readers to it. A reader takes the count, copies
// its buffer and takes the count again: the same count both times means that
// no publication came in between, so the copy is whole and was the current
// calibration all along. Between the two, a reader that wants the time reads
// the counter (ordered between the two): its reading is then converted with the
// calibration that was current at the instant it was taken. A reading taken
// before a publication is never converted with the newer calibration, nor
// one taken after it with the older one, however long the reader is held up
// anywhere.
//
// That alone still lets the time step back where a publication changes the
// rate: the new line may lie below the old one at the instant of the switch.
// publish_no_earlier lifts such a calibration, at that instant, to where the
// current one stands then.
#pragma once

#include <atomic>
#include <cstdint>

#include "after_reading.hpp"
#include "time_data.hpp"
#include "time_data_slot.hpp"

namespace zel {
namespace internal {

class calibration_buffer {
public:
    calibration_buffer() noexcept = default;
    calibration_buffer(const calibration_buffer&) = delete;
    calibration_buffer& operator=(const calibration_buffer&) = delete;

    // Any thread: a copy of the calibration current at some instant of the call.
    time_data& read(time_data& td) const noexcept {
        for (;;) {
            const std::uint32_t n = m_published.load(std::memory_order_acquire);
            m_time_data[n & 1u].load(td);
            if (m_published.load(std::memory_order_acquire) == n) return td;
        }
    }

    // Any thread: a counter reading from Clock::counter() and, in td, the
    // calibration that was current when it was taken. Clock::counter() must
    // be ordered after the loads before it; the check after it is ordered
    // by its address, which depends on the reading.
    template <class Clock>
    std::int64_t read_with_counter(time_data& td) const noexcept {
        for (;;) {
            const std::uint32_t n = m_published.load(std::memory_order_acquire);
            m_time_data[n & 1u].load(td);
            const std::int64_t counter = Clock::counter();
            if (published_after(counter).load(std::memory_order_acquire) == n) return counter;
        }
    }

    // A copy for a reader that must not trust the writer (memory another
    // process writes): false after `attempts` copies that a publication
    // overlapped.
    bool try_read(time_data& td, int attempts) const noexcept {
        for (int i = 0; i < attempts; ++i) {
            const std::uint32_t n = m_published.load(std::memory_order_acquire);
            m_time_data[n & 1u].load(td);
            if (m_published.load(std::memory_order_acquire) == n) return true;
        }
        return false;
    }

    // The writer's own view of what it last published.
    double frequency() const noexcept { return current().frequency(); }

    // Writer only: td becomes the calibration every reader sees from now on.
    const time_data& publish(const time_data& td) noexcept {
        const std::uint32_t n = m_published.load(std::memory_order_relaxed) + 1;
        m_time_data[n & 1u].store(td);
        m_published.store(n, std::memory_order_release);
        return td;
    }

    // Writer only: publishes td, and returns it as published: moved later by
    // whole 100 ns units where it
    // would show less than the current calibration at the counter read just
    // before the switch. Readers converting with the current calibration
    // read the counter before the switch, the ones with td after it; so, as
    // both lines rise, no reading is earlier than one taken before it. The
    // writer may have been held up for any time since it computed td. Only
    // if it is held up between this counter read and the switch, a few
    // instructions, do readers meanwhile see the current line run on, by
    // the difference of the two rates times that hold.
    template <class Clock>
    time_data publish_no_earlier(time_data td) noexcept {
        time_data shown;
        current().load(shown);
        const std::int64_t at = Clock::counter();
        std::uint64_t current_units = 0;
        std::uint64_t new_units = 0;
        if (file_time_at(shown, counter_value(at), &current_units) &&
            file_time_at(td, counter_value(at), &new_units) && new_units < current_units) {
            td.point.set_filetime(td.point.filetime() + (current_units - new_units));
        }
        publish(td);
        return td;
    }

private:
    // m_published, read only once `reading` is there (after_reading.hpp).
    const std::atomic<std::uint32_t>& published_after(std::int64_t reading) const noexcept {
        return after_reading(m_published, reading);
    }

    const time_data_slot& current() const noexcept {
        return m_time_data[m_published.load(std::memory_order_relaxed) & 1u];
    }

    // The first publication fills the second buffer; before it, readers copy
    // the first, all zero.
    time_data_slot m_time_data[2];
    std::atomic<std::uint32_t> m_published{0};
};

// The query path: the time now under the current calibration, read with
// Clock::counter(); false, with nothing stored, when it has no file time.
template <class Clock>
bool file_time_now(const calibration_buffer& calibration, std::uint64_t* p_units) noexcept {
    time_data td;
    const std::int64_t now = calibration.read_with_counter<Clock>(td);
    return file_time_at(td, counter_value(now), p_units);
}

}  // namespace internal
}  // namespace zel
