// Which calibration a provider's queries convert with.
//
// Nearly always one for the provider's life. A process that follows its
// host's page converts with the page's; when the page's publisher has gone
// quiet, it answers from a calibration of its own meanwhile, and goes back
// once the publisher runs again. The switch is made where both give the
// same time or the new one a later one, so that no reading steps back.
//
// Algorithm: a query takes the route, copies that calibration and reads the
// counter as calibration_buffer::read_with_counter does, and then takes the
// route again. Its last load of the publication count is an acquire, so this
// second load cannot be made before the counter was read: a reading is
// converted along the route that was in force when it was taken, however
// long the reader was held up, as a publication's reasoning has it.
#pragma once

#include <atomic>
#include <cstdint>

#include "../../counter_value.hpp"
#include "../bound/bound_buffer.hpp"
#include "calibration.hpp"
#include "time_data.hpp"

namespace zel {
namespace internal {

class calibration_route {
public:
    calibration_route() noexcept = default;
    calibration_route(const calibration_route&) = delete;
    calibration_route& operator=(const calibration_route&) = delete;

    // The calibration every query converts with from now on.
    void set(const calibration_buffer& calibration) noexcept {
        m_calibration.store(&calibration, std::memory_order_release);
    }

    // Any thread.
    const calibration_buffer& get() const noexcept {
        return *m_calibration.load(std::memory_order_acquire);
    }

    // The error bound's terms that queries read from now on.
    void set_bound(const bound_buffer& bound) noexcept {
        m_bound.store(&bound, std::memory_order_release);
    }
    const bound_buffer* bound() const noexcept { return m_bound.load(std::memory_order_acquire); }

    // Whether a query of this process asked for the bound: until one does,
    // no tuner reads a source for it. Set once, never cleared; a plain
    // load after the first, so that queries on many threads share the
    // line.
    void ask_bound() const noexcept {
        if (!bound_asked()) m_bound_asked.store(true, std::memory_order_relaxed);
    }
    bool bound_asked() const noexcept { return m_bound_asked.load(std::memory_order_relaxed); }

    bool is(const calibration_buffer& calibration) const noexcept {
        return m_calibration.load(std::memory_order_acquire) == &calibration;
    }

    // Any thread: a copy of the calibration in force at some instant of the call.
    time_data& read(time_data& td) const noexcept { return get().read(td); }

    // The query path: the time now along the route; false, with nothing
    // stored, when it has no file time.
    template <class Clock>
    bool file_time_now(std::uint64_t* p_units) const noexcept {
        for (;;) {
            const calibration_buffer* calibration = m_calibration.load(std::memory_order_acquire);
            time_data td;
            const std::int64_t now = calibration->read_with_counter<Clock>(td);
            if (m_calibration.load(std::memory_order_relaxed) == calibration) {
                return file_time_at(td, counter_value(now), p_units);
            }
        }
    }

private:
    std::atomic<const calibration_buffer*> m_calibration{nullptr};
    std::atomic<const bound_buffer*> m_bound{nullptr};
    mutable std::atomic<bool> m_bound_asked{false};
};

}  // namespace internal
}  // namespace zel
